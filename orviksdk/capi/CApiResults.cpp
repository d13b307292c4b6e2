// The C functions of result objects and of the lists of ovk_preadv.
#include <new>

#include "orviksdk/core/Handles.h"

namespace {

// Empty text is reported as null, so a C caller makes one test for a field that is unknown or
// absent.
const char* TextOrNull(const std::string& text) {
  return text.empty() ? nullptr : text.c_str();
}

}  // namespace

extern "C" {

const char* ovk_getFileStatusPath(const ovk_file_status_t* status) {
  return status != nullptr ? TextOrNull(status->path) : nullptr;
}

const char* ovk_getFileStatusUser(const ovk_file_status_t* status) {
  return status != nullptr ? TextOrNull(status->user) : nullptr;
}

const char* ovk_getFileStatusGroup(const ovk_file_status_t* status) {
  return status != nullptr ? TextOrNull(status->group) : nullptr;
}

int32_t ovk_getFileStatusType(const ovk_file_status_t* status) {
  // A null status reads as one whose type is unknown.
  return status != nullptr ? status->type : OVK_TYPE_UNKNOWN;
}

int32_t ovk_getFileStatusPerm(const ovk_file_status_t* status) {
  // -1 is the value EntryStatus itself uses for an unknown perm, size, mtime or atime, so a null
  // status reads like a status with all of these unknown.
  return status != nullptr ? status->perm : -1;
}

int64_t ovk_getFileStatusSize(const ovk_file_status_t* status) {
  return status != nullptr ? status->size : -1;
}

int64_t ovk_getFileStatusMtime(const ovk_file_status_t* status) {
  return status != nullptr ? status->mtime : -1;
}

int64_t ovk_getFileStatusAtime(const ovk_file_status_t* status) {
  return status != nullptr ? status->atime : -1;
}

const char* ovk_getFileStatusEtag(const ovk_file_status_t* status) {
  return status != nullptr ? TextOrNull(status->etag) : nullptr;
}

const char* ovk_getFileStatusContentType(const ovk_file_status_t* status) {
  return status != nullptr ? TextOrNull(status->contentType) : nullptr;
}

const char* ovk_getFileStatusVersionId(const ovk_file_status_t* status) {
  return status != nullptr ? TextOrNull(status->versionId) : nullptr;
}

bool ovk_getFileStatusIsLatest(const ovk_file_status_t* status) {
  // A null status reports true, matching the default of EntryStatus::latest, which is false only
  // in listings of versions.
  return status == nullptr || status->latest;
}

int32_t ovk_getFileStatusMetadataCount(const ovk_file_status_t* status) {
  return status != nullptr ? static_cast<int32_t>(status->metadata.size()) : 0;
}

const char* ovk_getFileStatusMetadataName(const ovk_file_status_t* status, int32_t index) {
  // The negative test comes before the cast, where -1 would become a huge size_t; unlike
  // TextOrNull, an empty name or value comes back as an empty string, and null means only a bad
  // status or index.
  if (status == nullptr || index < 0 ||
      static_cast<size_t>(index) >= status->metadata.size()) {
    return nullptr;
  }
  return status->metadata[static_cast<size_t>(index)].first.c_str();
}

const char* ovk_getFileStatusMetadataValue(const ovk_file_status_t* status, int32_t index) {
  if (status == nullptr || index < 0 ||
      static_cast<size_t>(index) >= status->metadata.size()) {
    return nullptr;
  }
  return status->metadata[static_cast<size_t>(index)].second.c_str();
}

void ovk_freeFileStatus(ovk_file_status_t* status) { delete status; }

int64_t ovk_getListDirResultSize(const ovk_list_dir_result_t* list) {
  return list != nullptr ? static_cast<int64_t>(list->entries.size()) : 0;
}

const ovk_file_status_t* ovk_getListDirFileStatus(const ovk_list_dir_result_t* list,
                                                  int64_t index) {
  // Negative indexes are refused before the cast to uint64_t, which would turn them into very
  // large values.
  if (list == nullptr || index < 0 || static_cast<uint64_t>(index) >= list->entries.size()) {
    return nullptr;
  }
  // The returned status is an element of the list, so it is freed together with the list by
  // ovk_freeListDirResult and not on its own.
  return &list->entries[static_cast<size_t>(index)];
}

bool ovk_isListDirResultTruncated(const ovk_list_dir_result_t* list) {
  // A null list reads as complete, not truncated.
  return list != nullptr && list->truncated;
}

const char* ovk_getListDirResultNextMarker(const ovk_list_dir_result_t* list) {
  return list != nullptr ? TextOrNull(list->nextMarker) : nullptr;
}

void ovk_freeListDirResult(ovk_list_dir_result_t* list) { delete list; }

int64_t ovk_getContentSummaryFileSize(const ovk_content_summary_t* summary) {
  // A null summary reads as all counts zero.
  return summary != nullptr ? summary->fileSize : 0;
}

int64_t ovk_getContentSummaryFileCount(const ovk_content_summary_t* summary) {
  return summary != nullptr ? summary->fileCount : 0;
}

int64_t ovk_getContentSummaryDirectoryCount(const ovk_content_summary_t* summary) {
  return summary != nullptr ? summary->directoryCount : 0;
}

void ovk_freeContentSummary(ovk_content_summary_t* summary) { delete summary; }

ovk_longs_t* ovk_createLongs(void) { return new (std::nothrow) ovk_longs_t; }

void ovk_appendLong(ovk_longs_t* list, int64_t value) {
  if (list == nullptr) return;
  try {
    // push_back can throw std::bad_alloc, and no exception may leave an extern "C" function.
    list->values.push_back(value);
  } catch (...) {
    // Out of memory: the list stays shorter, which ovk_preadv then refuses.
  }
}

void ovk_freeLongs(ovk_longs_t* list) { delete list; }

ovk_file_buffers_t* ovk_createFileBuffers(void) {
  return new (std::nothrow) ovk_file_buffers_t;
}

void ovk_appendFileBuffer(ovk_file_buffers_t* list, char* buffer) {
  if (list == nullptr) return;
  try {
    list->buffers.push_back(buffer);
  } catch (...) {
    // Out of memory: the list stays shorter, which ovk_preadv then refuses.
  }
}

int64_t ovk_getFileBuffersSize(const ovk_file_buffers_t* list) {
  // Lets the caller check that every append took before calling ovk_preadv.
  return list != nullptr ? static_cast<int64_t>(list->buffers.size()) : 0;
}

void ovk_freeFileBuffers(ovk_file_buffers_t* list) { delete list; }

}  // extern "C"

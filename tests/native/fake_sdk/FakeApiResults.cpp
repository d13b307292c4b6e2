// The fake's accessors of result objects and its lists for scatter reads.
#include "tests/native/fake_sdk/FakeApi.h"

using namespace ovkfake;

namespace {

// Records function's call on handle, as every accessor does, and returns
// the object of kind behind it, or null after a fault. The caller holds
// the lock.
template <typename T>
T* recordUse(State& state, const void* handle, Kind kind,
             const char* function) {
  // The call is logged before the handle is checked, so a fault still leaves its line in the log.
  state.record(line(function, state.render(handle, kind)));
  return state.use<T>(handle, kind, function);
}

// One field of the object behind handle, read under the lock after the
// call is recorded; missing is the answer after a fault.
template <typename T, typename V>
V fieldOf(const void* handle, Kind kind, const char* function, V T::*field,
          V missing) {
  // For ovk_isListDirResultTruncated this reads Listing::truncated, or gives false when the handle
  // faults.
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  const T* object = recordUse<T>(state, handle, kind, function);
  return object != nullptr ? object->*field : missing;
}

// The text of an optional field: null when unset. It stays valid as long
// as its object does.
const char* text(const std::optional<std::string>& value) {
  // The pointer points into the field's own string, so no copy is made and it lasts as long as the
  // object holding it.
  return value ? value->c_str() : nullptr;
}

// A text field of a status: null when unset or after a fault.
const char* statusText(const ovk_file_status_t* status, const char* function,
                       std::optional<std::string> FileStatusSpec::*field) {
  // Path, user, group, etag, content type and version id are all read here.
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  const FileStatus* s =
      recordUse<FileStatus>(state, status, Kind::kStatus, function);
  return s != nullptr ? text(s->spec.*field) : nullptr;
}

// A numeric field of a status; missing after a fault.
template <typename V>
V statusField(const ovk_file_status_t* status, const char* function,
              V FileStatusSpec::*field, V missing) {
  // The value used when the handle faults is chosen per accessor: 0 for type, -1 for perm, size,
  // mtime and atime, and true for the latest flag.
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  const FileStatus* s =
      recordUse<FileStatus>(state, status, Kind::kStatus, function);
  return s != nullptr ? s->spec.*field : missing;
}

// Records function's call on handle and releases it.
void recordRelease(const void* handle, Kind kind, const char* function) {
  // Recording comes before release, so the log line renders the handle while it is still held.
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line(function, state.render(handle, kind)));
  state.release(handle, kind, function);
}

}  // namespace

extern "C" {

const char* ovk_getFileStatusPath(const ovk_file_status_t* status) {
  return statusText(status, "ovk_getFileStatusPath", &FileStatusSpec::path);
}

const char* ovk_getFileStatusUser(const ovk_file_status_t* status) {
  return statusText(status, "ovk_getFileStatusUser", &FileStatusSpec::user);
}

const char* ovk_getFileStatusGroup(const ovk_file_status_t* status) {
  return statusText(status, "ovk_getFileStatusGroup", &FileStatusSpec::group);
}

int32_t ovk_getFileStatusType(const ovk_file_status_t* status) {
  return statusField<int32_t>(status, "ovk_getFileStatusType",
                              &FileStatusSpec::type, 0);
}

int32_t ovk_getFileStatusPerm(const ovk_file_status_t* status) {
  return statusField<int32_t>(status, "ovk_getFileStatusPerm",
                              &FileStatusSpec::perm, -1);
}

int64_t ovk_getFileStatusSize(const ovk_file_status_t* status) {
  return statusField<int64_t>(status, "ovk_getFileStatusSize",
                              &FileStatusSpec::size, -1);
}

int64_t ovk_getFileStatusMtime(const ovk_file_status_t* status) {
  return statusField<int64_t>(status, "ovk_getFileStatusMtime",
                              &FileStatusSpec::mtime, -1);
}

int64_t ovk_getFileStatusAtime(const ovk_file_status_t* status) {
  return statusField<int64_t>(status, "ovk_getFileStatusAtime",
                              &FileStatusSpec::atime, -1);
}

const char* ovk_getFileStatusEtag(const ovk_file_status_t* status) {
  return statusText(status, "ovk_getFileStatusEtag", &FileStatusSpec::etag);
}

const char* ovk_getFileStatusContentType(const ovk_file_status_t* status) {
  return statusText(status, "ovk_getFileStatusContentType", &FileStatusSpec::content_type);
}

const char* ovk_getFileStatusVersionId(const ovk_file_status_t* status) {
  return statusText(status, "ovk_getFileStatusVersionId", &FileStatusSpec::version_id);
}

bool ovk_getFileStatusIsLatest(const ovk_file_status_t* status) {
  return statusField<bool>(status, "ovk_getFileStatusIsLatest", &FileStatusSpec::latest, true);
}

int32_t ovk_getFileStatusMetadataCount(const ovk_file_status_t* status) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  const FileStatus* s =
      recordUse<FileStatus>(state, status, Kind::kStatus, "ovk_getFileStatusMetadataCount");
  // An unusable status reports a metadata count of 0.
  return s != nullptr ? static_cast<int32_t>(s->spec.metadata.size()) : 0;
}

// One name (first) or value (second) of a status's metadata; NULL out of
// range, as the SDK answers.
const char* metadataText(const ovk_file_status_t* status, int32_t index, bool value,
                         const char* function) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  const FileStatus* s = recordUse<FileStatus>(state, status, Kind::kStatus, function);
  // An index out of range gives NULL without a fault: with two entries, index 2 or -1 both answer
  // NULL. ovk_getListDirFileStatus faults in the same case.
  if (s == nullptr || index < 0 || static_cast<size_t>(index) >= s->spec.metadata.size()) {
    return nullptr;
  }
  const auto& entry = s->spec.metadata[static_cast<size_t>(index)];
  // Names and values point into the status's metadata and last as long as the status does.
  return value ? entry.second.c_str() : entry.first.c_str();
}

const char* ovk_getFileStatusMetadataName(const ovk_file_status_t* status, int32_t index) {
  return metadataText(status, index, false, "ovk_getFileStatusMetadataName");
}

const char* ovk_getFileStatusMetadataValue(const ovk_file_status_t* status, int32_t index) {
  return metadataText(status, index, true, "ovk_getFileStatusMetadataValue");
}

void ovk_freeFileStatus(ovk_file_status_t* status) {
  recordRelease(status, Kind::kStatus, "ovk_freeFileStatus");
}

int64_t ovk_getListDirResultSize(const ovk_list_dir_result_t* list) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  const Listing* l = recordUse<Listing>(state, list, Kind::kListing,
                                        "ovk_getListDirResultSize");
  // An unusable listing reports 0 entries.
  return l != nullptr ? static_cast<int64_t>(l->entries.size()) : 0;
}

const ovk_file_status_t* ovk_getListDirFileStatus(
    const ovk_list_dir_result_t* list, int64_t index) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  // The index goes into the log line along with the handle.
  state.record(line("ovk_getListDirFileStatus",
                    state.render(list, Kind::kListing), index));
  const Listing* l =
      state.use<Listing>(list, Kind::kListing, "ovk_getListDirFileStatus");
  if (l == nullptr) return nullptr;
  // With three entries, indexes 0 to 2 give an entry, while 3 is a fault and gives NULL.
  if (index < 0 || index >= static_cast<int64_t>(l->entries.size())) {
    state.fault("ovk_getListDirFileStatus: index " + std::to_string(index) +
                " out of range");
    return nullptr;
  }
  // The entry stays owned by the listing's vector; a scripted null entry comes back as NULL
  // without a fault.
  return as<const ovk_file_status_t>(
      const_cast<FileStatus*>(l->entries[static_cast<size_t>(index)].get()));
}

bool ovk_isListDirResultTruncated(const ovk_list_dir_result_t* list) {
  return fieldOf(list, Kind::kListing, "ovk_isListDirResultTruncated",
                 &Listing::truncated, false);
}

const char* ovk_getListDirResultNextMarker(const ovk_list_dir_result_t* list) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  const Listing* l = recordUse<Listing>(state, list, Kind::kListing,
                                        "ovk_getListDirResultNextMarker");
  // NULL is returned when the listing has no marker or the handle is unusable.
  return l != nullptr ? text(l->marker) : nullptr;
}

void ovk_freeListDirResult(ovk_list_dir_result_t* list) {
  recordRelease(list, Kind::kListing, "ovk_freeListDirResult");
}

int64_t ovk_getContentSummaryFileSize(const ovk_content_summary_t* summary) {
  // Each summary accessor answers -1 after a fault.
  return fieldOf(summary, Kind::kSummary, "ovk_getContentSummaryFileSize",
                 &Summary::file_size, int64_t{-1});
}

int64_t ovk_getContentSummaryFileCount(const ovk_content_summary_t* summary) {
  return fieldOf(summary, Kind::kSummary, "ovk_getContentSummaryFileCount",
                 &Summary::file_count, int64_t{-1});
}

int64_t ovk_getContentSummaryDirectoryCount(
    const ovk_content_summary_t* summary) {
  return fieldOf(summary, Kind::kSummary, "ovk_getContentSummaryDirectoryCount",
                 &Summary::directory_count, int64_t{-1});
}

void ovk_freeContentSummary(ovk_content_summary_t* summary) {
  recordRelease(summary, Kind::kSummary, "ovk_freeContentSummary");
}

ovk_longs_t* ovk_createLongs(void) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_createLongs"));
  // Longs lists are only built here; no accessor in this file reads their values back.
  return as<ovk_longs_t>(state.make<Longs>());
}

void ovk_appendLong(ovk_longs_t* list, int64_t value) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(
      line("ovk_appendLong", state.render(list, Kind::kLongs), value));
  // A value is appended only when the handle is usable, but the log line carries it either way.
  if (Longs* l = state.use<Longs>(list, Kind::kLongs, "ovk_appendLong")) {
    l->values.push_back(value);
  }
}

void ovk_freeLongs(ovk_longs_t* list) {
  recordRelease(list, Kind::kLongs, "ovk_freeLongs");
}

ovk_file_buffers_t* ovk_createFileBuffers(void) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_createFileBuffers"));
  return as<ovk_file_buffers_t>(state.make<Buffers>());
}

void ovk_appendFileBuffer(ovk_file_buffers_t* list, char* buffer) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(
      line("ovk_appendFileBuffer", state.render(list, Kind::kBuffers)));
  if (Buffers* l =
          state.use<Buffers>(list, Kind::kBuffers, "ovk_appendFileBuffer")) {
    // Only the list handle goes into the log. The buffer pointer is stored as given, and its bytes
    // are neither read nor copied.
    l->buffers.push_back(buffer);
  }
}

int64_t ovk_getFileBuffersSize(const ovk_file_buffers_t* list) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  const Buffers* l = recordUse<Buffers>(state, list, Kind::kBuffers,
                                        "ovk_getFileBuffersSize");
  // An unusable list reports size 0.
  return l != nullptr ? static_cast<int64_t>(l->buffers.size()) : 0;
}

void ovk_freeFileBuffers(ovk_file_buffers_t* list) {
  recordRelease(list, Kind::kBuffers, "ovk_freeFileBuffers");
}

}  // extern "C"

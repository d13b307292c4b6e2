/*
 * Wraps the SDK's list of reads: add appends to it, and size, data and failedIndex read results
 * back from it. OvkFileSystem::readMany runs the whole list in one ovk_readMany call on the store
 * and maps the outcome to an OvkStatus.
 */
#include "client/OrvikReadBatch.h"

#include "client/OvkFileSystem.h"
#include "client/OvkMessages.h"
#include "client/OvkSdkCall.h"

OrvikReadBatch::OrvikReadBatch() : reads_(ovk_createReads()) {}

OrvikReadBatch::~OrvikReadBatch() { ovk_freeReads(reads_); }

void OrvikReadBatch::add(const std::string& path, int64_t offset, int64_t length) {
  ovk_appendRead(reads_, path.c_str(), offset, length);
}

size_t OrvikReadBatch::size() const {
  return static_cast<size_t>(ovk_getReadsSize(reads_));
}

std::string_view OrvikReadBatch::data(size_t index) const {
  int64_t length = 0;
  const char* bytes = ovk_getReadData(reads_, static_cast<int64_t>(index), &length);
  // A null pointer from the SDK gives an empty view rather than one built on null.
  if (bytes == nullptr) return {};
  return std::string_view(bytes, static_cast<size_t>(length));
}

int64_t OrvikReadBatch::failedIndex() const { return ovk_getReadsFailedIndex(reads_); }

OvkStatus OvkFileSystem::readMany(OrvikReadBatch* batch) {
  auto [store, status] = GetOvkStore("");
  if (!status.ok()) return status;
  // A list the SDK could not allocate is reported as out of memory before any SDK call is made.
  if (!batch->valid()) return OvkStatus::IOError(ovk_messages::kReadManyFailed, "out of memory");
  const SdkOutcome outcome = callOnStore(store, [&](ovk_handle_ctx_t* ctx) {
                                return ovk_readMany(ctx, batch->reads_, nullptr);
                              }).outcome;
  return sdkStatus(outcome, ovk_messages::kReadManyFailed);
}

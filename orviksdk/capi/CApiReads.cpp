// The C functions of batch reads.
#include <new>

#include "orviksdk/capi/CApi.h"
#include "orviksdk/core/ReadMany.h"

extern "C" {

// nothrow new returns null instead of throwing, and every accessor below treats a null reads as an
// empty batch.
ovk_reads_t* ovk_createReads(void) { return new (std::nothrow) ovk_reads_t(); }

void ovk_appendRead(ovk_reads_t* reads, const char* path, int64_t offset, int64_t length) {
  if (reads == nullptr) return;
  ovk::Guard([&] {
    // Paths and reads are two vectors filled in step, so entry i of each describes the same read;
    // a null path is kept as the empty string.
    reads->paths.emplace_back(path != nullptr ? path : "");
    ovk::FileRead read;
    read.offset = offset;
    read.length = length;
    reads->reads.push_back(std::move(read));
    return ovk::Error();
  });
}

bool ovk_readMany(ovk_handle_ctx_t* ctx, ovk_reads_t* reads, ovk_options_t*) {
  return ovk::WithStore(ctx, "readMany",
                        [&](ovk::StoreCore& core) { return ovk::ops::ReadMany(core, reads); });
}

int64_t ovk_getReadsSize(const ovk_reads_t* reads) {
  return reads == nullptr ? 0 : static_cast<int64_t>(reads->reads.size());
}

const char* ovk_getReadData(const ovk_reads_t* reads, int64_t index, int64_t* length) {
  // Set to 0 first, so every refusal below leaves 0 in *length; on success the pointer is into the
  // entry's own data vector, and reads owns those bytes.
  if (length != nullptr) *length = 0;
  if (reads == nullptr || index < 0 || index >= static_cast<int64_t>(reads->reads.size())) {
    return nullptr;
  }
  const std::vector<char>& data = reads->reads[static_cast<size_t>(index)].data;
  if (length != nullptr) *length = static_cast<int64_t>(data.size());
  return data.data();
}

int64_t ovk_getReadsFailedIndex(const ovk_reads_t* reads) {
  // -1 stands for no reads handle at all.
  return reads == nullptr ? -1 : reads->failed;
}

void ovk_freeReads(ovk_reads_t* reads) { delete reads; }

}  // extern "C"

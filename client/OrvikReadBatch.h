// OrvikReadBatch: a list of file reads that OvkFileSystem::readMany makes
// in one SDK call (ovk_readMany), and afterwards the bytes each one read.
//
// Owns the SDK's list. Not thread-safe: one thread fills it, runs it and
// reads its results.
#ifndef CLIENT_ORVIKREADBATCH_H_
#define CLIENT_ORVIKREADBATCH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orviksdk/ovk_sdk.h"

class OrvikReadBatch {
 public:
  OrvikReadBatch();
  ~OrvikReadBatch();
  OrvikReadBatch(const OrvikReadBatch&) = delete;
  OrvikReadBatch& operator=(const OrvikReadBatch&) = delete;

  // False when the SDK had no memory for the list.
  bool valid() const { return reads_ != nullptr; }
  // `length` bytes of `path` from `offset`, or with length -1 the rest of
  // the file from there.
  void add(const std::string& path, int64_t offset, int64_t length);
  size_t size() const;
  // The bytes of read `index`, once readMany succeeded; borrowed from the
  // batch.
  std::string_view data(size_t index) const;
  // The read that failed the last readMany, -1 if none did.
  int64_t failedIndex() const;

 private:
  friend class OvkFileSystem;
  ovk_reads_t* reads_;
};

#endif  // CLIENT_ORVIKREADBATCH_H_

// PartBufferCache: part buffers that the writers of one quoll:// store hand
// on to each other.
//
// A fresh buffer of a part's size costs a page fault and the kernel's
// zeroing for every page of it, and is unmapped again when the writer that
// filled it closes: uploading one file after another, that was close to
// half of the client's CPU time. Released buffers are kept here for the
// next writer instead, up to a fixed number (as many as one writer holds at
// once) of at most the store's part size: the larger parts of a very long
// upload are let go, so the memory kept idle stays bounded by the store's
// options.
//
// Thread-safe and fork-safe: a child keeps the buffers kept at the fork.
#ifndef ORVIKSDK_QUOLL_PARTBUFFERCACHE_H_
#define ORVIKSDK_QUOLL_PARTBUFFERCACHE_H_

#include <cstddef>
#include <vector>

#include "orviksdk/core/ForkSafety.h"

namespace ovk::quoll {

class PartBufferCache {
 public:
  PartBufferCache(size_t maxBuffers, size_t maxBufferBytes)
      : maxBuffers_(maxBuffers), maxBufferBytes_(maxBufferBytes) {}
  PartBufferCache(const PartBufferCache&) = delete;
  PartBufferCache& operator=(const PartBufferCache&) = delete;

  // An empty buffer with room for `bytes`: a kept one if one is big enough.
  std::vector<char> take(size_t bytes);
  // Keeps `buffer` for a later take(), or frees it when enough are kept or
  // it is larger than maxBufferBytes.
  void giveBack(std::vector<char> buffer);

 private:
  const size_t maxBuffers_;
  const size_t maxBufferBytes_;
  LeafMutex mu_;
  std::vector<std::vector<char>> kept_;  // guarded by mu_
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_PARTBUFFERCACHE_H_

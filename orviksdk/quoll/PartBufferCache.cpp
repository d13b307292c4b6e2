/*
 * Keeps up to maxBuffers_ cleared vectors for reuse by upload parts. take returns the most
 * recently returned buffer that is big enough, or else a new one with that much reserved.
 */
#include "orviksdk/quoll/PartBufferCache.h"

#include <utility>

namespace ovk::quoll {

std::vector<char> PartBufferCache::take(size_t bytes) {
  {
    std::lock_guard<LeafMutex> lock(mu_);
    // std::next(it).base() converts the reverse iterator into the forward iterator of the same
    // element for erase.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->capacity() >= bytes) {
        std::vector<char> buffer = std::move(*it);
        kept_.erase(std::next(it).base());
        return buffer;
      }
    }
  }
  std::vector<char> buffer;
  buffer.reserve(bytes);
  return buffer;
}

void PartBufferCache::giveBack(std::vector<char> buffer) {
  // Empty buffers and buffers larger than maxBufferBytes_ are not kept.
  if (buffer.capacity() == 0 || buffer.capacity() > maxBufferBytes_) return;
  buffer.clear();
  std::lock_guard<LeafMutex> lock(mu_);
  // A full cache lets the buffer go when this function returns.
  if (kept_.size() < maxBuffers_) kept_.push_back(std::move(buffer));
}

}  // namespace ovk::quoll

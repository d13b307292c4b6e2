#include "client/OrvikReader.h"

#include <algorithm>
#include <utility>

#include "client/OvkAsyncSubmit.h"
#include "client/OvkMessages.h"
#include "client/OvkSdkCall.h"
#include "client/OvkStreamCalls.h"

namespace {

// The SDK never answers a non-zero request with 0 bytes; one that keeps
// doing so is broken, and the read fails with the short-read message
// instead of spinning for ever.
constexpr int kMaxEmptyReads = 1000;


// One sequential or positional read of n bytes into scratch, over borrowed
// handles; shared by the blocking forms and the asynchronous callbacks.
struct ReadRequest {
  ovk_store_t* store;
  ovk_io_context_t* stream;
  const std::string& name;
  bool positional;
  int64_t offset;  // positional reads only
  uint64_t n;
  char* scratch;
};

OvkStatus readFailure(const ReadRequest& request, uint64_t got,
                      uint64_t remaining, int64_t last,
                      const SdkOutcome& outcome) {
  if (request.positional) {
    return ovk_messages::preadFailed(outcome, request.name,
                                     request.offset + static_cast<int64_t>(got), remaining, last);
  }
  return ovk_messages::readFailed(outcome, request.name, remaining, last);
}

// Reads until n bytes are in scratch or the file ends. When first is set,
// the SDK has already made the first iteration (an asynchronous read) and
// returned it. After an SDK error *out is left as it was.
OvkStatus runReadLoop(const ReadRequest& request, const int64_t* first,
                      std::string_view* out) {
  uint64_t got = 0;
  int64_t last = first != nullptr ? *first : 0;
  bool have_result = first != nullptr;
  int empty_reads = 0;
  for (;;) {
    if (!have_result) {
      uint64_t remaining = request.n - got;
      auto answer = callOnStream(request.store, request.stream, [&](ovk_handle_ctx_t* ctx) {
        return request.positional
                   ? ovk_pread(ctx, request.scratch + got, remaining,
                               request.offset + static_cast<int64_t>(got), nullptr)
                   : ovk_read(ctx, request.scratch + got, remaining, nullptr);
      });
      last = answer.value;
      if (!answer.outcome.ok()) {
        return readFailure(request, got, remaining, last, answer.outcome);
      }
    }
    have_result = false;
    if (last < 0) break;
    if (last > 0) {
      // A count beyond the request is not believed: the view never claims
      // more than the caller's buffer holds.
      got += std::min(static_cast<uint64_t>(last), request.n - got);
      empty_reads = 0;
    } else {
      ++empty_reads;
    }
    if (got >= request.n || empty_reads >= kMaxEmptyReads) break;
  }
  *out = std::string_view(request.scratch, got);
  if (got >= request.n) return OvkStatus();
  if (last == -1) {
    return ovk_messages::endOfFile(got, request.n);
  }
  return ovk_messages::readStalled(request.name, request.n, got, last);
}

// Callback contexts: made by the asynchronous forms, owned by the SDK until
// the callback runs, then destroyed by the callback first of all.

struct ReadContext {
  ovk_store_t* store;
  ovk_io_context_t* stream;
  std::string name;
  bool positional;
  int64_t offset;
  uint64_t n;
  std::string_view* out;
  char* scratch;
  OvkStatusCallback done;
};

struct PreadvContext {
  std::string name;
  ovk_longs_t* lengths;
  ovk_longs_t* offsets;
  ovk_file_buffers_t* buffers;
  OvkStatusCallback done;
};

// Finishes an asynchronous read whose first iteration returned value: the
// remaining iterations run here, blocking, on the SDK's callback thread.
void finishReadAsync(ovk_handle_ctx_t* ctx, int64_t value, void* context) {
  ReadContext c = takeContext<ReadContext>(context);
  SdkOutcome outcome = takeOutcome(ctx);
  ReadRequest request{c.store,  c.stream, c.name,   c.positional,
                      c.offset, c.n,      c.scratch};
  OvkStatus status;
  if (!outcome.ok()) {
    // The SDK's iteration asked for all n bytes at the start, so it reports
    // as a blocking iteration that had value bytes behind it would.
    status = readFailure(request, static_cast<uint64_t>(value),
                         c.n - static_cast<uint64_t>(value), value, outcome);
  } else {
    status = runReadLoop(request, &value, c.out);
  }
  if (c.done) c.done(std::move(status));
}

void readCallback(ovk_handle_ctx_t* ctx, int64_t value, void* context) {
  finishReadAsync(ctx, value, context);
}

void preadCallback(ovk_handle_ctx_t* ctx, int64_t value, void* context) {
  finishReadAsync(ctx, value, context);
}

void preadvCallback(ovk_handle_ctx_t* ctx, int64_t /*value*/, void* context) {
  PreadvContext c = takeContext<PreadvContext>(context);
  SdkOutcome outcome = takeOutcome(ctx);
  // The count is read before the list it comes from is freed.
  int64_t ranges = ovk_getFileBuffersSize(c.buffers);
  ovk_freeFileBuffers(c.buffers);
  ovk_freeLongs(c.lengths);
  ovk_freeLongs(c.offsets);
  OvkStatus status;
  if (!outcome.ok()) {
    status = ovk_messages::preadvFailed(outcome, c.name, ranges);
  }
  if (c.done) c.done(std::move(status));
}

}  // namespace

OrvikReader::~OrvikReader() { releaseStream(store_, stream_, closed_); }

bool OrvikReader::closed() const { return closed_.load(); }

OvkStatus OrvikReader::name(std::string_view* out) const {
  *out = name_;
  return OvkStatus();
}

OvkStatus OrvikReader::read(uint64_t n, std::string_view* out,
                            char* scratch) {
  std::lock_guard<ForkSafeMutex> lock(read_lock_);
  if (n == 0) {
    *out = std::string_view(scratch, 0);
    return OvkStatus();
  }
  ReadRequest request{store_, stream_, name_, false, 0, n, scratch};
  return runReadLoop(request, nullptr, out);
}

OvkStatus OrvikReader::pread(int64_t offset, uint64_t n, std::string_view* out,
                             char* scratch) {
  if (n == 0) {
    *out = std::string_view(scratch, 0);
    return OvkStatus();
  }
  ReadRequest request{store_, stream_, name_, true, offset, n, scratch};
  return runReadLoop(request, nullptr, out);
}

std::shared_ptr<OvkTask> OrvikReader::readAsync(uint64_t n,
                                                std::string_view* out,
                                                char* scratch,
                                                OvkStatusCallback done) {
  auto context = std::unique_ptr<ReadContext>(new ReadContext{
      store_, stream_, name_, false, 0, n, out, scratch, std::move(done)});
  return submitAsync(store_, stream_, std::move(context), readCallback,
      [&](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
        return ovk_readAsync(ctx, scratch, n, options);
      });
}

std::shared_ptr<OvkTask> OrvikReader::preadAsync(int64_t offset, uint64_t n,
                                                 std::string_view* out,
                                                 char* scratch,
                                                 OvkStatusCallback done) {
  auto context = std::unique_ptr<ReadContext>(new ReadContext{
      store_, stream_, name_, true, offset, n, out, scratch, std::move(done)});
  return submitAsync(store_, stream_, std::move(context), preadCallback,
      [&](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
        return ovk_preadAsync(ctx, scratch, n, offset, options);
      });
}

namespace {

struct SdkRanges {
  ovk_longs_t* offsets;
  ovk_longs_t* lengths;
  ovk_file_buffers_t* buffers;
};

SdkRanges makeRanges(const std::vector<int64_t>& offsets,
                     const std::vector<uint64_t>& lengths,
                     const std::vector<char*>& buffers) {
  SdkRanges ranges{ovk_createLongs(), ovk_createLongs(),
                   ovk_createFileBuffers()};
  for (int64_t offset : offsets) ovk_appendLong(ranges.offsets, offset);
  for (uint64_t length : lengths) {
    ovk_appendLong(ranges.lengths, static_cast<int64_t>(length));
  }
  for (char* buffer : buffers) ovk_appendFileBuffer(ranges.buffers, buffer);
  return ranges;
}

}  // namespace

OvkStatus OrvikReader::preadv(std::vector<int64_t>& offsets,
                              std::vector<uint64_t>& lengths,
                              std::vector<char*>& buffers) {
  SdkRanges ranges = makeRanges(offsets, lengths, buffers);
  auto answer = callOnStream(store_, stream_, [&](ovk_handle_ctx_t* ctx) {
    return ovk_preadv(ctx, ranges.buffers, ranges.lengths, ranges.offsets, nullptr);
  });
  const SdkOutcome& outcome = answer.outcome;
  ovk_freeFileBuffers(ranges.buffers);
  ovk_freeLongs(ranges.lengths);
  ovk_freeLongs(ranges.offsets);
  if (!outcome.ok()) {
    return ovk_messages::preadvFailed(outcome, name_, static_cast<int64_t>(buffers.size()));
  }
  return OvkStatus();
}

std::shared_ptr<OvkTask> OrvikReader::preadvAsync(
    std::vector<int64_t>& offsets, std::vector<uint64_t>& lengths,
    std::vector<char*>& buffers, OvkStatusCallback done) {
  SdkRanges ranges = makeRanges(offsets, lengths, buffers);
  auto context = std::unique_ptr<PreadvContext>(
      new PreadvContext{name_, ranges.lengths, ranges.offsets, ranges.buffers,
                        std::move(done)});
  return submitAsync(store_, stream_, std::move(context), preadvCallback,
      [&](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
        return ovk_preadvAsync(ctx, ranges.buffers, ranges.lengths,
                               ranges.offsets, options);
      });
}

OvkStatus OrvikReader::tell(int64_t& position) {
  return tellStream(store_, stream_, position);
}

std::shared_ptr<OvkTask> OrvikReader::tellAsync(OvkInt64Callback done) {
  return tellStreamAsync(store_, stream_, std::move(done));
}

OvkStatus OrvikReader::seek(int64_t offset) {
  auto moved = callOnStream(store_, stream_, [&](ovk_handle_ctx_t* ctx) {
    return ovk_seek(ctx, offset, nullptr);
  });
  return sdkStatus(moved.outcome, ovk_messages::kSeekFailed);
}

std::shared_ptr<OvkTask> OrvikReader::seekAsync(int64_t offset,
                                                OvkInt64Callback done) {
  return int64StreamAsync(
      store_, stream_, ovk_messages::kSeekAsyncFailed, std::move(done),
      [offset](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
        return ovk_seekAsync(ctx, offset, options);
      });
}

OvkStatus OrvikReader::getFileLength(int64_t& length) {
  auto answer = callOnStream(store_, stream_, [](ovk_handle_ctx_t* ctx) {
    return ovk_getFileLength(ctx, nullptr);
  });
  length = answer.value;
  return sdkStatus(answer.outcome, ovk_messages::kGetFileLengthFailed);
}

std::shared_ptr<OvkTask> OrvikReader::getFileLengthAsync(
    OvkInt64Callback done) {
  return int64StreamAsync(store_, stream_, ovk_messages::kGetFileLengthFailed,
                          std::move(done),
                          [](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                            return ovk_getFileLengthAsync(ctx, options);
                          });
}

OvkStatus OrvikReader::close() { return closeStream(store_, stream_, &closed_); }

// The reader counts as closed once its asynchronous close has completed,
// whatever the outcome.
std::shared_ptr<OvkTask> OrvikReader::closeAsync(OvkStatusCallback done) {
  return closeStreamAsync(store_, stream_, &closed_, std::move(done));
}

OvkStatus OrvikReader::readToFd(int fd, int64_t offset, int64_t* moved) {
  std::lock_guard<ForkSafeMutex> lock(read_lock_);
  *moved = 0;
  auto written = callOnStream(store_, stream_, [&](ovk_handle_ctx_t* ctx) {
    return ovk_readToFd(ctx, fd, offset, moved, nullptr);
  });
  const SdkOutcome& outcome = written.outcome;
  if (outcome.ok()) return OvkStatus();
  return ovk_messages::readToFileFailed(outcome, name_);
}

// The blocking C functions of streams.
#include "orviksdk/capi/CApi.h"
#include "orviksdk/capi/StreamCalls.h"
#include "orviksdk/core/Namespace.h"
#include "orviksdk/core/StreamRanges.h"

using ovk::Error;
using ovk::StoreCore;
using ovk::StreamState;
namespace calls = ovk::calls;

extern "C" {

ovk_io_context_t* ovk_open(ovk_handle_ctx_t* ctx, const char* path, int32_t flags,
                           int32_t perm, ovk_options_t* options) {
  // release() hands the stream to the caller, who frees it with ovk_freeIOContext, and gives null
  // when Open left out empty.
  std::unique_ptr<ovk_io_context_t> out;
  ovk::WithStore(ctx, "open", [&](StoreCore&) {
    return ovk::ops::Open(ctx->core, path, flags, perm, &out,
                          options != nullptr ? &options->options : nullptr);
  });
  return out.release();
}

int64_t ovk_read(ovk_handle_ctx_t* ctx, char* buffer, uint64_t n, ovk_options_t*) {
  // -1 is the failure value, but a read that succeeds at end of file also yields -1, so the caller
  // tells the two apart by the context's error code.
  int64_t got = -1;
  bool ok = ovk::WithStream(ctx, "read",
                            [&](StreamState& s) { return calls::Read(s, buffer, n, &got); });
  return ok ? got : -1;
}

int64_t ovk_pread(ovk_handle_ctx_t* ctx, char* buffer, uint64_t n, int64_t offset,
                  ovk_options_t*) {
  int64_t got = -1;
  bool ok = ovk::WithStream(ctx, "pread", [&](StreamState& s) {
    return calls::Pread(s, buffer, n, offset, &got);
  });
  return ok ? got : -1;
}

int64_t ovk_preadv(ovk_handle_ctx_t* ctx, ovk_file_buffers_t* buffers, ovk_longs_t* lengths,
                   ovk_longs_t* offsets, ovk_options_t*) {
  int64_t total = -1;
  bool ok = ovk::WithStream(ctx, "preadv", [&](StreamState& s) {
    // The ranges are built inside the call so that lists of unequal length fail through WithStream
    // and are recorded in ctx like any stream error.
    std::vector<ovk::ReadRange> ranges;
    Error err = ovk::MakeRanges(buffers, lengths, offsets, &ranges);
    if (!err.ok()) return err;
    return calls::Preadv(s, ranges, &total);
  });
  return ok ? total : -1;
}

int64_t ovk_write(ovk_handle_ctx_t* ctx, const char* data, uint64_t n, ovk_options_t*) {
  bool ok = ovk::WithStream(ctx, "write", [&](StreamState& s) { return calls::Write(s, data, n); });
  // A write accepts all n bytes or fails, so success returns n itself.
  return ok ? static_cast<int64_t>(n) : -1;
}

bool ovk_flush(ovk_handle_ctx_t* ctx, ovk_options_t*) {
  return ovk::WithStream(ctx, "flush", [&](StreamState& s) { return calls::Flush(s); });
}

int64_t ovk_tell(ovk_handle_ctx_t* ctx, ovk_options_t*) {
  int64_t position = -1;
  // tell, getFileLength and close serve both directions and go to StreamState directly.
  bool ok = ovk::WithStream(ctx, "tell", [&](StreamState& s) { return s.tell(&position); });
  return ok ? position : -1;
}

int64_t ovk_seek(ovk_handle_ctx_t* ctx, int64_t offset, ovk_options_t*) {
  int64_t position = -1;
  bool ok = ovk::WithStream(ctx, "seek",
                            [&](StreamState& s) { return calls::Seek(s, offset, &position); });
  return ok ? position : -1;
}

int64_t ovk_getFileLength(ovk_handle_ctx_t* ctx, ovk_options_t*) {
  int64_t length = -1;
  bool ok = ovk::WithStream(ctx, "getFileLength",
                            [&](StreamState& s) { return s.length(&length); });
  return ok ? length : -1;
}

bool ovk_close(ovk_handle_ctx_t* ctx, ovk_options_t*) {
  return ovk::WithStream(ctx, "close", [&](StreamState& s) { return s.close(); });
}

bool ovk_abandon(ovk_handle_ctx_t* ctx, ovk_options_t*) {
  return ovk::WithStream(ctx, "abandon", [&](StreamState& s) { return calls::Abandon(s); });
}

int64_t ovk_copyFrom(ovk_handle_ctx_t* ctx, ovk_io_context_t* source, ovk_options_t*) {
  int64_t copied = -1;
  bool ok = ovk::WithStream(ctx, "copyFrom", [&](StreamState& s) {
    // Checked inside the call so that the refusal is recorded in ctx like any other failure.
    if (source == nullptr || !source->stream) {
      return Error::InvalidArgument("copyFrom: no source stream");
    }
    return calls::CopyFrom(s, *source->stream, &copied);
  });
  return ok ? copied : -1;
}

bool ovk_writeFromFd(ovk_handle_ctx_t* ctx, int32_t fd, int64_t offset, int64_t* count,
                     ovk_options_t*) {
  // Starts at 0 and is copied out even on failure, since an fd transfer counts the bytes moved
  // before a failure.
  int64_t moved = 0;
  bool ok = ovk::WithStream(ctx, "writeFromFd", [&](StreamState& s) {
    return calls::WriteFromFd(s, fd, offset, &moved);
  });
  if (count != nullptr) *count = moved;
  return ok;
}

bool ovk_readToFd(ovk_handle_ctx_t* ctx, int32_t fd, int64_t offset, int64_t* count,
                  ovk_options_t*) {
  int64_t moved = 0;
  bool ok = ovk::WithStream(ctx, "readToFd", [&](StreamState& s) {
    return calls::ReadToFd(s, fd, offset, &moved);
  });
  if (count != nullptr) *count = moved;
  return ok;
}

void ovk_freeIOContext(ovk_io_context_t* stream) { delete stream; }

}  // extern "C"

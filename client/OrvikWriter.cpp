/*
 * Implements the writer over one SDK stream. Each blocking form checks the closed flag, makes one
 * SDK call through callOnStream and turns its outcome into an OvkStatus prefixed with a
 * per-operation message. Each asynchronous form puts the caller's callback in a heap StatusContext
 * and passes it to submitAsync; the SDK callback reclaims that context and reports the status.
 * Tell, close and destruction use shared stream helpers, which are given the closed flag. copyFrom
 * also takes the source reader's sequential read lock.
 */
#include "client/OrvikWriter.h"

#include <utility>

#include "client/OrvikReader.h"
#include "client/OvkAsyncSubmit.h"
#include "client/OvkMessages.h"
#include "client/OvkSdkCall.h"
#include "client/OvkStreamCalls.h"

namespace {

OvkStatus alreadyClosed() { return OvkStatus::IOError(ovk_messages::kAlreadyClosed); }

// Callback contexts: made by the asynchronous forms, owned by the SDK until
// the callback runs, then destroyed by the callback first of all.

struct StatusContext {
  OvkStatusCallback done;
};

// The context is reclaimed before anything else, so it is freed even when done is empty; with an
// empty done the status is dropped.
void statusCallback(ovk_handle_ctx_t* ctx, void* context, const char* prefix) {
  StatusContext c = takeContext<StatusContext>(context);
  OvkStatus status = sdkStatus(takeOutcome(ctx), prefix);
  if (c.done) c.done(std::move(status));
}

// The byte count is ignored: only success or failure reaches the caller.
void writeCallback(ovk_handle_ctx_t* ctx, int64_t /*written*/, void* context) {
  statusCallback(ctx, context, ovk_messages::kWriteFailed);
}

void flushCallback(ovk_handle_ctx_t* ctx, bool /*result*/, void* context) {
  statusCallback(ctx, context, ovk_messages::kFlushFailed);
}

}  // namespace

// The helper is given the closed flag so that a stream already closed is only released, not closed
// again.
OrvikWriter::~OrvikWriter() { releaseStream(store_, stream_, closed_); }

bool OrvikWriter::closed() const { return closed_.load(); }

OvkStatus OrvikWriter::name(std::string_view* out) const {
  *out = name_;
  return OvkStatus();
}

OvkStatus OrvikWriter::write(std::string_view data) {
  if (closed_.load()) return alreadyClosed();
  auto written = callOnStream(store_, stream_, [&](ovk_handle_ctx_t* ctx) {
    return ovk_write(ctx, data.data(), data.size(), nullptr);
  });
  return sdkStatus(written.outcome, ovk_messages::kWriteFailed);
}

std::shared_ptr<OvkTask> OrvikWriter::writeAsync(std::string_view data,
                                                 OvkStatusCallback done) {
  auto context = std::unique_ptr<StatusContext>(
      new StatusContext{std::move(done)});
  return submitAsync(store_, stream_, std::move(context), writeCallback,
                     [data](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                       return ovk_writeAsync(ctx, data.data(), data.size(),
                                             options);
                     });
}

OvkStatus OrvikWriter::flush() {
  if (closed_.load()) return alreadyClosed();
  auto flushed = callOnStream(store_, stream_, [](ovk_handle_ctx_t* ctx) {
    return ovk_flush(ctx, nullptr);
  });
  return sdkStatus(flushed.outcome, ovk_messages::kFlushFailed);
}

std::shared_ptr<OvkTask> OrvikWriter::flushAsync(OvkStatusCallback done) {
  auto context = std::unique_ptr<StatusContext>(
      new StatusContext{std::move(done)});
  return submitAsync(store_, stream_, std::move(context), flushCallback,
                     [](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                       return ovk_flushAsync(ctx, options);
                     });
}

OvkStatus OrvikWriter::tell(int64_t& position) {
  if (closed_.load()) return alreadyClosed();
  return tellStream(store_, stream_, position);
}

std::shared_ptr<OvkTask> OrvikWriter::tellAsync(OvkInt64Callback done) {
  return tellStreamAsync(store_, stream_, std::move(done));
}

// A failed close leaves the writer open, so the close may be retried.
OvkStatus OrvikWriter::close() {
  if (closed_.load()) return alreadyClosed();
  return closeStream(store_, stream_, &closed_);
}

// The writer counts as closed once its asynchronous close has completed,
// whatever the outcome.
std::shared_ptr<OvkTask> OrvikWriter::closeAsync(OvkStatusCallback done) {
  return closeStreamAsync(store_, stream_, &closed_, std::move(done));
}

OvkStatus OrvikWriter::abandon() {
  // The exchange marks the writer closed before the SDK call, so abandon reaches the SDK at most
  // once: a later abandon, or one after close, returns OK at once, and a failed abandon still
  // leaves the writer closed.
  if (closed_.exchange(true)) return OvkStatus();
  auto abandoned = callOnStream(store_, stream_, [](ovk_handle_ctx_t* ctx) {
    return ovk_abandon(ctx, nullptr);
  });
  return sdkStatus(abandoned.outcome, ovk_messages::kAbandonFailed);
}

OvkStatus OrvikWriter::copyFrom(OvkReader& source, int64_t* copied) {
  if (closed_.load()) return alreadyClosed();
  // Only an OrvikReader exposes the SDK stream that ovk_copyFrom reads from; any other reader is
  // refused as an invalid argument.
  auto* reader = dynamic_cast<OrvikReader*>(&source);
  if (reader == nullptr) {
    return OvkStatus::InternalError(OVK_ERR_INVALID_ARGUMENT,
                                    ovk_messages::kForeignCopySource);
  }
  // Held for the whole copy, so no sequential read on the source interleaves with it.
  std::lock_guard<ForkSafeMutex> reading(reader->read_lock_);
  if (reader->closed_.load()) return alreadyClosed();
  auto [result, outcome] = callOnStream(store_, stream_, [&](ovk_handle_ctx_t* ctx) {
    return ovk_copyFrom(ctx, reader->stream_, nullptr);
  });
  OvkStatus status = sdkStatus(outcome, ovk_messages::kCopyFailed);
  // On failure *copied is left as the caller set it.
  if (status.ok()) *copied = result;
  return status;
}

OvkStatus OrvikWriter::writeFromFd(int fd, int64_t offset, int64_t* moved) {
  *moved = 0;
  if (closed_.load()) return alreadyClosed();
  auto written = callOnStream(store_, stream_, [&](ovk_handle_ctx_t* ctx) {
    return ovk_writeFromFd(ctx, fd, offset, moved, nullptr);
  });
  return sdkStatus(written.outcome, ovk_messages::kWriteFailed);
}

/*
 * Blocking tell and close each run one SDK call on a fresh handle context through callOnStream and
 * turn its outcome into a status with a fixed prefix. Their asynchronous forms put the caller's
 * callback, with any state, in a heap context, pass it to submitAsync, and take it back in the
 * SDK's completion callback. The atomic closed flag is shared by both close paths and
 * releaseStream, so a stream is not closed twice.
 */
#include "client/OvkStreamCalls.h"

#include <utility>

#include "client/OvkMessages.h"
#include "client/OvkSdkCall.h"

namespace {

// Owned by the SDK from submission until the callback runs, then destroyed
// by the callback first of all.
struct CloseContext {
  // Set by closeCallback after every completed close, unlike closeStream, which sets it only on
  // success.
  std::atomic<bool>* closed;
  OvkStatusCallback done;
};

// The bool result is ignored; the status comes only from the outcome recorded on ctx.
void closeCallback(ovk_handle_ctx_t* ctx, bool /*result*/, void* context) {
  CloseContext c = takeContext<CloseContext>(context);
  OvkStatus status = sdkStatus(takeOutcome(ctx), ovk_messages::kCloseFailed);
  // Stored before done runs, so the flag is already set when the caller hears the outcome.
  c.closed->store(true);
  if (c.done) c.done(std::move(status));
}

}  // namespace

// done receives the SDK's value even when the status is a failure; the caller must check the
// status first.
void ovk_stream_detail::int64Callback(ovk_handle_ctx_t* ctx, int64_t value,
                                      void* context) {
  Int64Context c = takeContext<Int64Context>(context);
  OvkStatus status = sdkStatus(takeOutcome(ctx), c.prefix);
  if (c.done) c.done(std::move(status), value);
}

void releaseStream(ovk_store_t* store, ovk_io_context_t* stream,
                   const std::atomic<bool>& closed) {
  if (stream == nullptr) return;
  // A failed blocking close left the flag false, so the stream is closed once more here, and that
  // outcome is dropped.
  if (!closed.load()) {
    callOnStream(store, stream, [](ovk_handle_ctx_t* ctx) { return ovk_close(ctx, nullptr); });
  }
  ovk_freeIOContext(stream);
}

OvkStatus tellStream(ovk_store_t* store, ovk_io_context_t* stream,
                     int64_t& position) {
  auto answer = callOnStream(store, stream, [](ovk_handle_ctx_t* ctx) {
    return ovk_tell(ctx, nullptr);
  });
  // Written even when the call failed, so callers must check the returned status before trusting
  // position.
  position = answer.value;
  return sdkStatus(answer.outcome, ovk_messages::kTellFailed);
}

std::shared_ptr<OvkTask> tellStreamAsync(ovk_store_t* store,
                                         ovk_io_context_t* stream,
                                         OvkInt64Callback done) {
  return int64StreamAsync(store, stream, ovk_messages::kTellAsyncFailed,
                          std::move(done),
                          [](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                            return ovk_tellAsync(ctx, options);
                          });
}

OvkStatus closeStream(ovk_store_t* store, ovk_io_context_t* stream,
                      std::atomic<bool>* closed) {
  auto closing = callOnStream(store, stream, [](ovk_handle_ctx_t* ctx) {
    return ovk_close(ctx, nullptr);
  });
  OvkStatus status = sdkStatus(closing.outcome, ovk_messages::kCloseFailed);
  // A failure leaves the flag false, so close may be retried and releaseStream will still try to
  // close the stream.
  if (status.ok()) closed->store(true);
  return status;
}

std::shared_ptr<OvkTask> closeStreamAsync(ovk_store_t* store,
                                          ovk_io_context_t* stream,
                                          std::atomic<bool>* closed,
                                          OvkStatusCallback done) {
  auto context =
      std::unique_ptr<CloseContext>(new CloseContext{closed, std::move(done)});
  return submitAsync(store, stream, std::move(context), closeCallback,
                     [](ovk_handle_ctx_t* ctx, ovk_options_t* options) {
                       return ovk_closeAsync(ctx, options);
                     });
}

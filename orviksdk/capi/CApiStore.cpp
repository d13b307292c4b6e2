// The C functions of stores, options and handle contexts.
#include "orviksdk/capi/CApi.h"

namespace ovk {

// Copies the outcome of one call into ctx, success included, so the ovk_getHandleCtx* getters
// always report the latest call and not an earlier failure; it is noexcept, so each step here that
// can throw is caught.
void Record(ovk_handle_ctx_t* ctx, const char* operation, const Error& err) noexcept {
  if (ctx == nullptr) return;
  ctx->code = err.code();
  ctx->errnum = err.errnum();
  // Copying the message can throw bad_alloc; code and errnum are already set, so only the message
  // is lost.
  try {
    ctx->message = err.message();
  } catch (...) {
    ctx->message.clear();
  }
  // Only failures are logged.
  if (err.ok()) return;
  // The logger is the core's: it is taken from the context's store, or else from the core of its
  // stream, and a context with neither has nowhere to log.
  StoreCore* core = ctx->core ? ctx->core.get()
                    : ctx->stream ? ctx->stream->core().get()
                                  : nullptr;
  if (core == nullptr) return;
  try {
    core->logger().failure(operation, err);
  } catch (...) {
    // Logging is best effort and must not turn into a failure of its own.
  }
}

}  // namespace ovk

using ovk::Error;

extern "C" {

ovk_store_t* ovk_createStore(ovk_options_t* options, const char* uri) {
  try {
    // The store gets its own copy of the options, which are defaults when options is null; the
    // callbacks and context kept on the options handle are not part of this copy.
    ovk::Options copy = options != nullptr ? options->options : ovk::Options();
    // Plain new throws on failure; the catch turns that, or any throw from the StoreCore
    // constructor, into a null store.
    auto* store = new ovk_store_t;
    store->core = std::make_shared<ovk::StoreCore>(std::move(copy), uri);
    return store;
  } catch (...) {
    return nullptr;
  }
}

void ovk_init(ovk_handle_ctx_t* ctx, const char* user) {
  ovk::WithStore(ctx, "init", [&](ovk::StoreCore& core) {
    return core.init(user != nullptr ? user : "");
  });
}

void ovk_destroyStore(ovk_handle_ctx_t* ctx, ovk_store_t* store) {
  // Destroys through the shared core; the ovk_store_t stays until ovk_freeStore, and any context
  // or stream holding the same core keeps it alive.
  Error err = ovk::Guard([&]() -> Error {
    if (store == nullptr || !store->core) {
      return Error::InvalidArgument("destroyStore: no store given");
    }
    return store->core->destroy();
  });
  ovk::Record(ctx, "destroyStore", err);
}

void ovk_freeStore(ovk_store_t* store) { delete store; }

ovk_options_t* ovk_createOptions(void) {
  return new (std::nothrow) ovk_options_t;
}

void ovk_setOption(ovk_options_t* options, const char* key, const char* value) {
  if (options == nullptr || key == nullptr) return;
  try {
    // A null value is set as the empty string; a null key sets nothing.
    options->options.set(key, value != nullptr ? value : "");
  } catch (...) {
    // Out of memory: the option stays unset, as the signature cannot say more.
  }
}

void ovk_freeOptions(ovk_options_t* options) { delete options; }

// Log levels cross the C boundary as plain integers, so the two sets of values must agree.
static_assert(static_cast<int>(OVK_LOG_ERROR) == ovk::Logger::kError &&
                  static_cast<int>(OVK_LOG_RETRY) == ovk::Logger::kRetry,
              "the C levels are the logger's");

void ovk_setLogSink(ovk_log_sink_t sink, void* context) {
  try {
    ovk::Logger::SetHostSink(sink, context);
  } catch (...) {
    // Locking failed: the sink stays as it was, as the signature cannot say more.
  }
}

void ovk_setCallbackContext(ovk_options_t* options, void* context) {
  if (options != nullptr) options->context = context;
}

void ovk_setBoolCallback(ovk_options_t* options, ovk_bool_callback_t callback) {
  if (options != nullptr) options->boolCallback = callback;
}

void ovk_setInt64Callback(ovk_options_t* options, ovk_int64_callback_t callback) {
  if (options != nullptr) options->int64Callback = callback;
}

void ovk_setFileStatusCallback(ovk_options_t* options,
                               ovk_file_status_callback_t callback) {
  if (options != nullptr) options->fileStatusCallback = callback;
}

void ovk_setListDirResultCallback(ovk_options_t* options,
                                  ovk_list_dir_result_callback_t callback) {
  if (options != nullptr) options->listDirResultCallback = callback;
}

void ovk_setContentSummaryCallback(ovk_options_t* options,
                                   ovk_content_summary_callback_t callback) {
  if (options != nullptr) options->contentSummaryCallback = callback;
}

ovk_handle_ctx_t* ovk_createHandleCtx1(ovk_store_t* store) {
  auto* ctx = new (std::nothrow) ovk_handle_ctx_t;
  // A null store still yields a context, one with no core.
  if (ctx != nullptr && store != nullptr) ctx->core = store->core;
  return ctx;
}

ovk_handle_ctx_t* ovk_createHandleCtx2(ovk_store_t* store, ovk_io_context_t* stream) {
  auto* ctx = new (std::nothrow) ovk_handle_ctx_t;
  if (ctx == nullptr) return nullptr;
  if (store != nullptr) ctx->core = store->core;
  // Both core and stream may be set; Record then takes the logger from the core.
  if (stream != nullptr) ctx->stream = stream->stream;
  return ctx;
}

int32_t ovk_getHandleCtxErrorCode(const ovk_handle_ctx_t* ctx) {
  // A null context reads as an invalid-argument failure, while its errno getter reads 0.
  return ctx != nullptr ? ctx->code : OVK_ERR_INVALID_ARGUMENT;
}

const char* ovk_getHandleCtxErrorMsg(const ovk_handle_ctx_t* ctx) {
  // Empty is reported as null, as TextOrNull does for results.
  if (ctx == nullptr || ctx->message.empty()) return nullptr;
  return ctx->message.c_str();
}

int32_t ovk_getHandleCtxErrno(const ovk_handle_ctx_t* ctx) {
  return ctx != nullptr ? ctx->errnum : 0;
}

void ovk_freeHandleCtx(ovk_handle_ctx_t* ctx) { delete ctx; }

}  // extern "C"

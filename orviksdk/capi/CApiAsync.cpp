// The asynchronous C functions and the functions of operation calls.
//
// A request is queued on the store's executor at submission. Its completion
// callback always runs exactly once, with a fresh handle context and result
// that it owns: normally on an executor thread; with OVK_ERR_CANCELLED if
// it was cancelled before it started or the store was destroyed first; and,
// when the store is not ready at submission, at once on the submitting
// thread with OVK_ERR_NOT_INITIALISED (also recorded on the submitting
// context). Only a call without a matching callback is refused outright
// (OVK_ERR_INVALID_ARGUMENT, no operation call): there is nobody to tell.
#include "orviksdk/capi/CApi.h"
#include "orviksdk/capi/StreamCalls.h"
#include "orviksdk/core/Namespace.h"
#include "orviksdk/core/StreamRanges.h"

using ovk::Error;
using ovk::Request;
using ovk::StoreCore;
using ovk::StreamState;
namespace calls = ovk::calls;
namespace ops = ovk::ops;

namespace {

// A null pointer becomes an empty string. Capturing the copy by value lets the queued work outlive
// the caller's argument text.
std::string Copy(const char* text) { return text != nullptr ? text : ""; }

// `work(StoreCore&, StreamState*, R*) -> Error` runs on a pool thread.
template <typename R, typename Callback, typename Work>
ovk_operation_call_t* Submit(ovk_handle_ctx_t* ctx, const char* operation,
                             ovk_options_t* options, Callback ovk_options_t::*slot,
                             R failValue, bool onStream, Work work) {
  // A null context gets no operation call, no recorded outcome and no callback.
  if (ctx == nullptr) return nullptr;
  // This stays empty whenever the guarded block returns before the call is made. In that case the
  // function returns null, and the reason is recorded only on `ctx`.
  std::unique_ptr<ovk_operation_call_t> call;
  Error err = ovk::Guard([&]() -> Error {
    // `slot` selects the callback member that matches R; for example, SubmitBool passes
    // `boolCallback`. Null options or an unset slot fail here, before anything is queued, so no
    // callback will ever run.
    Callback callback = options != nullptr ? options->*slot : nullptr;
    if (callback == nullptr) {
      return Error::InvalidArgument(std::string(operation) +
                                    "Async: the options carry no completion callback of "
                                    "the kind this call needs");
    }
    // `options` is non-null here, because a callback was found in it.
    void* context = options->context;
    std::shared_ptr<StreamState> stream;
    std::shared_ptr<StoreCore> core;
    // A stream call takes its store from the stream. The request then keeps both alive, even if
    // the submitting context is freed first.
    if (onStream) {
      if (!ctx->stream) {
        return Error::InvalidArgument(std::string(operation) +
                                      "Async: the handle context was made without a stream");
      }
      stream = ctx->stream;
      core = stream->core();
    } else {
      if (!ctx->core) {
        return Error::NotInitialised(std::string(operation) +
                                     "Async: the handle context was made without a store");
      }
      core = ctx->core;
    }

    // The request function owns shared references to the store and stream, and it owns the work
    // with its copied arguments. It is called either with null, when it runs the work, or with the
    // error that stopped it; that error goes to the callback unchanged and the work is skipped.
    auto request = std::make_shared<Request>(
        [core, stream, operation, callback, context, failValue,
         work = std::move(work)](const Error* stopped) {
          // Each run builds its own context for the callback. Its outcome is recorded there, so it
          // does not depend on the submitting context.
          auto* done = new ovk_handle_ctx_t;
          done->core = core;
          done->stream = stream;
          R result = failValue;
          // The work runs under Guard, so an exception thrown on the executor thread becomes an
          // Error rather than escaping the thread.
          Error outcome = stopped != nullptr
                              ? *stopped
                              : ovk::Guard([&] { return work(*core, stream.get(), &result); });
          ovk::Record(done, operation, outcome);
          // A failure always reports `failValue`, even if the work wrote something first. For
          // example, a failed read reports -1, whatever `out` was set to.
          if (!outcome.ok()) result = failValue;
          callback(done, result, context);
        });
    // The call object is made before the readiness check. A caller therefore gets a call object
    // even when the store is not ready, and that call's request has already run.
    call = std::make_unique<ovk_operation_call_t>();
    call->core = core;
    call->request = request;

    // When the store is not ready, the request runs here, on the submitting thread, with the
    // readiness error. The same error is returned so that it is also recorded on `ctx`.
    ovk::Backend* unused;
    Error ready = core->backend(operation, &unused);
    if (!ready.ok()) {
      request->run(&ready);
      return ready;
    }
    // Stream calls are queued with the stream's strand; store calls pass none.
    core->executor().submit(std::move(request), stream ? stream->strand() : nullptr);
    return Error();
  });
  // Success is recorded too, so `ctx` always reflects this submission.
  ovk::Record(ctx, operation, err);
  return call.release();
}

// Bool calls report false on failure and may target either the store or a stream.
template <typename Work>
ovk_operation_call_t* SubmitBool(ovk_handle_ctx_t* ctx, const char* operation,
                                 ovk_options_t* options, bool onStream, Work work) {
  return Submit<bool>(ctx, operation, options, &ovk_options_t::boolCallback, false,
                      onStream, std::move(work));
}

// Int64 calls always target a stream and report -1 on failure.
template <typename Work>
ovk_operation_call_t* SubmitInt64(ovk_handle_ctx_t* ctx, const char* operation,
                                  ovk_options_t* options, Work work) {
  return Submit<int64_t>(ctx, operation, options, &ovk_options_t::int64Callback, -1, true,
                         std::move(work));
}

}  // namespace

extern "C" {

// The bool result is just whether the mkdir succeeded.
ovk_operation_call_t* ovk_mkdirAsync(ovk_handle_ctx_t* ctx, const char* path,
                                     bool recursive, int32_t perm, ovk_options_t* options) {
  return SubmitBool(ctx, "mkdir", options, false,
                    [path = Copy(path), recursive, perm](StoreCore& core, StreamState*,
                                                         bool* out) {
                      Error err = ops::Mkdir(core, path.c_str(), recursive, perm);
                      *out = err.ok();
                      return err;
                    });
}

ovk_operation_call_t* ovk_renameAsync(ovk_handle_ctx_t* ctx, const char* src,
                                      const char* dst, ovk_options_t* options) {
  return SubmitBool(ctx, "rename", options, false,
                    [src = Copy(src), dst = Copy(dst)](StoreCore& core, StreamState*,
                                                       bool* out) {
                      Error err = ops::Rename(core, src.c_str(), dst.c_str());
                      *out = err.ok();
                      return err;
                    });
}

// Exists writes the answer itself. Submit resets it to false if the lookup fails, so false alone
// does not mean "absent".
ovk_operation_call_t* ovk_existsAsync(ovk_handle_ctx_t* ctx, const char* path,
                                      ovk_options_t* options) {
  return SubmitBool(ctx, "exists", options, false,
                    [path = Copy(path)](StoreCore& core, StreamState*, bool* out) {
                      return ops::Exists(core, path.c_str(), out);
                    });
}

ovk_operation_call_t* ovk_removeAsync(ovk_handle_ctx_t* ctx, const char* path,
                                      bool recursive, ovk_options_t* options) {
  return SubmitBool(ctx, "remove", options, false,
                    [path = Copy(path), recursive](StoreCore& core, StreamState*, bool* out) {
                      Error err = ops::Remove(core, path.c_str(), recursive);
                      *out = err.ok();
                      return err;
                    });
}

// The per-call options are copied at submission. Later changes to `options` do not reach the
// queued work, and null options give default Options.
ovk_operation_call_t* ovk_getFileStatusAsync(ovk_handle_ctx_t* ctx, const char* path,
                                             ovk_options_t* options) {
  return Submit<ovk_file_status_t*>(
      ctx, "getFileStatus", options, &ovk_options_t::fileStatusCallback, nullptr, false,
      [path = Copy(path), callOptions = options != nullptr ? options->options : ovk::Options()](
          StoreCore& core, StreamState*, ovk_file_status_t** out) {
        // On success, the callback receives the released status. On failure, Submit hands the
        // callback null instead.
        std::unique_ptr<ovk_file_status_t> status;
        Error err = ops::GetFileStatus(core, path.c_str(), &status, &callOptions);
        *out = status.release();
        return err;
      });
}

ovk_operation_call_t* ovk_listDirAsync(ovk_handle_ctx_t* ctx, const char* path,
                                       bool recursive, ovk_options_t* options) {
  return Submit<ovk_list_dir_result_t*>(
      ctx, "listDir", options, &ovk_options_t::listDirResultCallback, nullptr, false,
      [path = Copy(path), recursive](StoreCore& core, StreamState*,
                                     ovk_list_dir_result_t** out) {
        // The list passes to the callback the same way, and a failure yields null.
        std::unique_ptr<ovk_list_dir_result_t> list;
        Error err = ops::ListDir(core, path.c_str(), recursive, &list);
        *out = list.release();
        return err;
      });
}

ovk_operation_call_t* ovk_getContentSummaryAsync(ovk_handle_ctx_t* ctx, const char* path,
                                                 bool whole_subtree,
                                                 ovk_options_t* options) {
  return Submit<ovk_content_summary_t*>(
      ctx, "getContentSummary", options, &ovk_options_t::contentSummaryCallback, nullptr,
      false,
      [path = Copy(path), whole_subtree](StoreCore& core, StreamState*,
                                         ovk_content_summary_t** out) {
        std::unique_ptr<ovk_content_summary_t> summary;
        Error err = ops::GetContentSummary(core, path.c_str(), whole_subtree, &summary);
        *out = summary.release();
        return err;
      });
}

ovk_operation_call_t* ovk_setPermissionAsync(ovk_handle_ctx_t* ctx, const char* path,
                                             int32_t perm, ovk_options_t* options) {
  return SubmitBool(ctx, "setPermission", options, false,
                    [path = Copy(path), perm](StoreCore& core, StreamState*, bool* out) {
                      Error err = ops::SetPermission(core, path.c_str(), perm);
                      *out = err.ok();
                      return err;
                    });
}

ovk_operation_call_t* ovk_setOwnerAsync(ovk_handle_ctx_t* ctx, const char* path,
                                        const char* user, const char* group,
                                        ovk_options_t* options) {
  return SubmitBool(ctx, "setOwner", options, false,
                    [path = Copy(path), user = Copy(user), group = Copy(group)](
                        StoreCore& core, StreamState*, bool* out) {
                      Error err =
                          ops::SetOwner(core, path.c_str(), user.c_str(), group.c_str());
                      *out = err.ok();
                      return err;
                    });
}

// Only the pointer is captured, so `buffer` must stay valid until the callback has run.
ovk_operation_call_t* ovk_readAsync(ovk_handle_ctx_t* ctx, char* buffer, uint64_t n,
                                    ovk_options_t* options) {
  return SubmitInt64(ctx, "read", options,
                     [buffer, n](StoreCore&, StreamState* s, int64_t* out) {
                       return calls::Read(*s, buffer, n, out);
                     });
}

ovk_operation_call_t* ovk_preadAsync(ovk_handle_ctx_t* ctx, char* buffer, uint64_t n,
                                     int64_t offset, ovk_options_t* options) {
  // `buffer` must likewise outlive the callback. The offset is passed with the request instead of
  // being read from the stream here.
  return SubmitInt64(ctx, "pread", options,
                     [buffer, n, offset](StoreCore&, StreamState* s, int64_t* out) {
                       return calls::Pread(*s, buffer, n, offset, out);
                     });
}

ovk_operation_call_t* ovk_preadvAsync(ovk_handle_ctx_t* ctx, ovk_file_buffers_t* buffers,
                                      ovk_longs_t* lengths, ovk_longs_t* offsets,
                                      ovk_options_t* options) {
  // The lists are copied now; a list error is reported through the callback.
  std::vector<ovk::ReadRange> ranges;
  // The range lists are read now, under Guard, so the caller's list objects need not outlive the
  // request. A malformed list does not refuse the call; its error is carried into the work, so the
  // callback still runs once and reports it.
  Error listError = ovk::Guard([&] { return ovk::MakeRanges(buffers, lengths, offsets, &ranges); });
  return SubmitInt64(ctx, "preadv", options,
                     [ranges = std::move(ranges), listError](StoreCore&, StreamState* s,
                                                             int64_t* out) {
                       if (!listError.ok()) return listError;
                       return calls::Preadv(*s, ranges, out);
                     });
}

// `data` is not copied and must stay readable until the callback runs.
ovk_operation_call_t* ovk_writeAsync(ovk_handle_ctx_t* ctx, const char* data, uint64_t n,
                                     ovk_options_t* options) {
  return SubmitInt64(ctx, "write", options,
                     [data, n](StoreCore&, StreamState* s, int64_t* out) {
                       // The result is the full count `n` when the write succeeds. On failure,
                       // Submit replaces it with -1.
                       Error err = calls::Write(*s, data, n);
                       *out = static_cast<int64_t>(n);
                       return err;
                     });
}

ovk_operation_call_t* ovk_flushAsync(ovk_handle_ctx_t* ctx, ovk_options_t* options) {
  // Flush and close are stream calls: a context without a stream fails at submission.
  return SubmitBool(ctx, "flush", options, true, [](StoreCore&, StreamState* s, bool* out) {
    Error err = calls::Flush(*s);
    *out = err.ok();
    return err;
  });
}

ovk_operation_call_t* ovk_tellAsync(ovk_handle_ctx_t* ctx, ovk_options_t* options) {
  // The position is read when the request runs on the executor, not at submission.
  return SubmitInt64(ctx, "tell", options, [](StoreCore&, StreamState* s, int64_t* out) {
    return s->tell(out);
  });
}

ovk_operation_call_t* ovk_seekAsync(ovk_handle_ctx_t* ctx, int64_t offset,
                                    ovk_options_t* options) {
  return SubmitInt64(ctx, "seek", options,
                     [offset](StoreCore&, StreamState* s, int64_t* out) {
                       return calls::Seek(*s, offset, out);
                     });
}

ovk_operation_call_t* ovk_getFileLengthAsync(ovk_handle_ctx_t* ctx, ovk_options_t* options) {
  return SubmitInt64(ctx, "getFileLength", options,
                     [](StoreCore&, StreamState* s, int64_t* out) { return s->length(out); });
}

ovk_operation_call_t* ovk_closeAsync(ovk_handle_ctx_t* ctx, ovk_options_t* options) {
  return SubmitBool(ctx, "close", options, true, [](StoreCore&, StreamState* s, bool* out) {
    Error err = s->close();
    *out = err.ok();
    return err;
  });
}

// This only checks the call. It reports an unready store or a cancelled request; otherwise it
// succeeds without doing anything further.
void ovk_perform(ovk_handle_ctx_t* ctx, ovk_operation_call_t* call) {
  Error err = ovk::Guard([&]() -> Error {
    if (call == nullptr) return Error::InvalidArgument("perform: no operation call given");
    ovk::Backend* unused;
    Error ready = call->core->backend("perform", &unused);
    if (!ready.ok()) return ready;
    // Requests start at submission, so there is nothing left to start.
    if (call->request->cancelled()) {
      return Error::Cancelled("perform: the request was cancelled");
    }
    return Error();
  });
  ovk::Record(ctx, "perform", err);
}

// This waits even when the store is not ready, then reports the wait's own error first, and
// otherwise the readiness error.
void ovk_wait(ovk_handle_ctx_t* ctx, ovk_operation_call_t* call) {
  Error err = ovk::Guard([&]() -> Error {
    if (call == nullptr) return Error::InvalidArgument("wait: no operation call given");
    ovk::Backend* unused;
    Error ready = call->core->backend("wait", &unused);
    // Even on a destroyed store, return only once the callback has run, so
    // a caller may free what its callback uses.
    Error waited = call->request->wait();
    return waited.ok() ? ready : waited;
  });
  ovk::Record(ctx, "wait", err);
}

// Cancellation is attempted only on a ready store. A request cancelled before it starts still gets
// its callback, with OVK_ERR_CANCELLED.
void ovk_cancel(ovk_handle_ctx_t* ctx, ovk_operation_call_t* call) {
  Error err = ovk::Guard([&]() -> Error {
    if (call == nullptr) return Error::InvalidArgument("cancel: no operation call given");
    ovk::Backend* unused;
    Error ready = call->core->backend("cancel", &unused);
    if (!ready.ok()) return ready;
    call->request->cancel();
    return Error();
  });
  ovk::Record(ctx, "cancel", err);
}

// This drops the call's references to the store and request; a null call is a no-op.
void ovk_freeOperationCall(ovk_operation_call_t* call) { delete call; }

}  // extern "C"

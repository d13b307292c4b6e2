/*
 * Wraps one asynchronous SDK operation call as an OvkTask. perform, wait and cancel each hand the
 * call to the matching SDK function through drive, which runs it under a handle context on the
 * borrowed store and stream and turns the outcome into an OvkStatus with a fixed message prefix.
 */
#include "client/OrvikOperation.h"

#include "client/OvkMessages.h"
#include "client/OvkSdkCall.h"

namespace {

using CallAction = void (*)(ovk_handle_ctx_t*, ovk_operation_call_t*);

OvkStatus drive(ovk_store_t* store, ovk_io_context_t* stream,
                ovk_operation_call_t* call, CallAction action,
                const char* prefix) {
  SdkOutcome outcome =
      callOnStream(store, stream, [&](ovk_handle_ctx_t* ctx) { action(ctx, call); });
  return sdkStatus(outcome, prefix);
}

}  // namespace

// Frees the owned operation call, finished or not, and nulls the pointer.
OrvikOperation::~OrvikOperation() {
  if (call_ != nullptr) {
    ovk_freeOperationCall(call_);
    call_ = nullptr;
  }
}

OvkStatus OrvikOperation::perform() {
  return drive(store_, stream_, call_, ovk_perform,
               ovk_messages::kPerformFailed);
}

OvkStatus OrvikOperation::wait() {
  return drive(store_, stream_, call_, ovk_wait, ovk_messages::kWaitFailed);
}

OvkStatus OrvikOperation::cancel() {
  return drive(store_, stream_, call_, ovk_cancel,
               ovk_messages::kCancelFailed);
}

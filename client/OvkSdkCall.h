// Helpers shared by the client's sources for the SDK's handle-context
// pattern: every SDK call gets its own handle context, whose outcome is
// copied out and which is freed as soon as the call returns. Internal to
// the client; not part of its interface.
#ifndef CLIENT_OVKSDKCALL_H_
#define CLIENT_OVKSDKCALL_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "client/OvkRecords.h"
#include "client/OvkStatus.h"
#include "orviksdk/ovk_sdk.h"

// Keys of the options of one call (ovk_sdk.h): the version a read or
// status is of, the media type a writer publishes with.
inline constexpr char kCallOptionVersionId[] = "fs.object.versionId";
inline constexpr char kCallOptionContentType[] = "fs.object.contentType";

// The options handle of one SDK call, made only when the call has a
// value to set, so calls without any pass NULL as before; freed with it.
class OvkCallOptions {
 public:
  OvkCallOptions() = default;
  OvkCallOptions(const OvkCallOptions&) = delete;
  OvkCallOptions& operator=(const OvkCallOptions&) = delete;
  ~OvkCallOptions() {
    if (options_ != nullptr) ovk_freeOptions(options_);
  }
  // Sets key to value; an empty value sets nothing.
  void set(const char* key, const std::string& value) {
    if (value.empty()) return;
    if (options_ == nullptr) options_ = ovk_createOptions();
    ovk_setOption(options_, key, value.c_str());
  }
  ovk_options_t* get() const { return options_; }

 private:
  ovk_options_t* options_ = nullptr;
};

// The outcome the SDK recorded on one handle context.
struct SdkOutcome {
  int32_t code = 0;
  int32_t errnum = 0;   // the errno behind a failure; 0 when there is none
  std::string message;  // empty when the SDK gave none
  bool ok() const { return code == 0; }
};

// Reads the code and message of ctx, and after a failure its errno, then
// frees ctx: the caller must not use ctx afterwards. The message is copied
// before the free because the SDK's text belongs to the context.
inline SdkOutcome takeOutcome(ovk_handle_ctx_t* ctx) {
  SdkOutcome outcome;
  outcome.code = ovk_getHandleCtxErrorCode(ctx);
  const char* message = ovk_getHandleCtxErrorMsg(ctx);
  if (message != nullptr) outcome.message = message;
  if (!outcome.ok()) outcome.errnum = ovk_getHandleCtxErrno(ctx);
  ovk_freeHandleCtx(ctx);
  return outcome;
}

// What one blocking SDK call returned, and the outcome on its context.
template <typename T>
struct SdkReturn {
  T value;
  SdkOutcome outcome;
};

// One blocking SDK call, call(ctx), on a handle context of its own, made
// just before and freed (its outcome taken) just after: the one place where
// the client makes a context for a blocking call. Returns the call's value
// with the outcome, or only the outcome for a call that returns nothing.
template <typename Call>
auto callOnContext(ovk_handle_ctx_t* ctx, Call&& call) {
  using Value = decltype(call(ctx));
  if constexpr (std::is_void_v<Value>) {
    call(ctx);
    return takeOutcome(ctx);
  } else {
    Value value = call(ctx);
    return SdkReturn<Value>{value, takeOutcome(ctx)};
  }
}

// ... with a context on the store alone (namespace and store calls).
template <typename Call>
auto callOnStore(ovk_store_t* store, Call&& call) {
  return callOnContext(ovk_createHandleCtx1(store), std::forward<Call>(call));
}

// ... with a context on the store and one of its streams.
template <typename Call>
auto callOnStream(ovk_store_t* store, ovk_io_context_t* stream, Call&& call) {
  return callOnContext(ovk_createHandleCtx2(store, stream), std::forward<Call>(call));
}

// The status of a failed SDK call: the SDK's code and errno, with the
// pieces as its message. Every status made from an SDK failure is made
// here, so none drops the errno.
template <typename... Pieces>
OvkStatus sdkFailure(const SdkOutcome& outcome, const Pieces&... pieces) {
  OvkStatus status = OvkStatus::InternalError(outcome.code, pieces...);
  status.setErrnum(outcome.errnum);
  return status;
}

// The status of a call whose only failure is an SDK error: the SDK's code
// and errno, with prefix + the SDK's message.
inline OvkStatus sdkStatus(const SdkOutcome& outcome, const char* prefix) {
  if (outcome.ok()) return OvkStatus();
  return sdkFailure(outcome, prefix, outcome.message);
}

// Appends the entries of an SDK listing to result (null entries skipped),
// then sets its truncated flag and, when the SDK gives one, its marker.
// Does not free the listing.
void appendListing(const ovk_list_dir_result_t* listing,
                   OvkListResult* result);

// Copies the three totals of an SDK content summary. Does not free it.
void copySummary(const ovk_content_summary_t* sdk_summary,
                 OvkContentSummary* summary);

#endif  // CLIENT_OVKSDKCALL_H_

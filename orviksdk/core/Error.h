// Error: the outcome of every SDK-internal operation.
//
// A default-constructed Error is success and costs one integer; a failure
// carries one of the OVK_ERR_* codes of ovk_sdk.h and a message built once,
// where the cause is known, naming the operation's object (path, key,
// endpoint) and the cause. Messages never contain credentials. A failure
// whose cause the operating system or the network reported also keeps that
// errno value (ENOSPC, ETIMEDOUT, ...), since the code alone cannot tell a
// full disk from any other I/O failure. The C boundary copies code, message
// and errno into the caller's handle context.
#ifndef ORVIKSDK_CORE_ERROR_H_
#define ORVIKSDK_CORE_ERROR_H_

#include <cstdint>
#include <string>
#include <utility>

#include "orviksdk/ovk_sdk.h"

namespace ovk {

class Error {
 public:
  Error() = default;
  Error(int32_t code, std::string message, int errnum = 0)
      : code_(code), errnum_(errnum), message_(std::move(message)) {}

  bool ok() const { return code_ == OVK_OK; }
  int32_t code() const { return code_; }
  const std::string& message() const { return message_; }
  // The errno value behind the failure, 0 when there is none.
  int errnum() const { return errnum_; }

  // The same failure, cause included, told with another message: for the
  // places that add context to an error they pass on.
  Error withMessage(std::string message) const {
    return Error(code_, std::move(message), errnum_);
  }
  // The same failure with the errno value that caused it.
  Error withErrnum(int errnum) const { return Error(code_, message_, errnum); }

  static Error NotFound(std::string m) { return {OVK_ERR_NOT_FOUND, std::move(m)}; }
  static Error InvalidUri(std::string m) { return {OVK_ERR_INVALID_URI, std::move(m)}; }
  static Error NotInitialised(std::string m) {
    return {OVK_ERR_NOT_INITIALISED, std::move(m)};
  }
  static Error Auth(std::string m) { return {OVK_ERR_AUTH, std::move(m)}; }
  static Error InvalidArgument(std::string m) {
    return {OVK_ERR_INVALID_ARGUMENT, std::move(m)};
  }
  static Error AlreadyExists(std::string m) {
    return {OVK_ERR_ALREADY_EXISTS, std::move(m)};
  }
  static Error NotEmpty(std::string m) { return {OVK_ERR_NOT_EMPTY, std::move(m)}; }
  static Error Permission(std::string m) { return {OVK_ERR_PERMISSION, std::move(m)}; }
  static Error NotSupported(std::string m) {
    return {OVK_ERR_NOT_SUPPORTED, std::move(m)};
  }
  static Error Cancelled(std::string m) { return {OVK_ERR_CANCELLED, std::move(m)}; }
  static Error Io(std::string m) { return {OVK_ERR_IO, std::move(m)}; }
  static Error Remote(std::string m) { return {OVK_ERR_REMOTE, std::move(m)}; }

 private:
  int32_t code_ = OVK_OK;
  int errnum_ = 0;
  std::string message_;
};

}  // namespace ovk

#endif  // ORVIKSDK_CORE_ERROR_H_

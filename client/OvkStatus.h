// OvkStatus: the outcome of every native operation of the client.
//
// Cheap when OK (code 0, empty message). A failed status carries the code
// and a message assembled once, where the cause is known, from pieces joined
// by concat(), and the errno value the SDK saw behind the failure, if any.
// Statuses are plain values: copy, move and pass them freely, between
// threads too.
#ifndef CLIENT_OVKSTATUS_H_
#define CLIENT_OVKSTATUS_H_

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orviksdk/ovk_sdk.h"

class OvkStatus {
 public:
  // Every code a status carries. The client's own three are defined here;
  // the rest are the SDK's (ovk_sdk.h), named again so that the layers
  // above read them from the client and never from the SDK.
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kInitError = 1000;
  static constexpr int32_t kNotFound = OVK_ERR_NOT_FOUND;
  static constexpr int32_t kIOError = 3005;
  static constexpr int32_t kInvalidUri = OVK_ERR_INVALID_URI;
  static constexpr int32_t kNotInitialised = OVK_ERR_NOT_INITIALISED;
  static constexpr int32_t kAuth = OVK_ERR_AUTH;
  static constexpr int32_t kInvalidArgument = OVK_ERR_INVALID_ARGUMENT;
  static constexpr int32_t kAlreadyExists = OVK_ERR_ALREADY_EXISTS;
  static constexpr int32_t kNotEmpty = OVK_ERR_NOT_EMPTY;
  static constexpr int32_t kPermission = OVK_ERR_PERMISSION;
  static constexpr int32_t kNotSupported = OVK_ERR_NOT_SUPPORTED;
  static constexpr int32_t kCancelled = OVK_ERR_CANCELLED;
  static constexpr int32_t kStorageIo = OVK_ERR_IO;
  static constexpr int32_t kRemote = OVK_ERR_REMOTE;

  OvkStatus() = default;
  OvkStatus(int32_t code, std::string message)
      : code_(code), message_(std::move(message)) {}
  virtual ~OvkStatus() = default;

  OvkStatus(const OvkStatus&) = default;
  OvkStatus(OvkStatus&&) noexcept = default;
  OvkStatus& operator=(const OvkStatus&) = default;
  OvkStatus& operator=(OvkStatus&&) noexcept = default;

  bool ok() const { return code_ == kOk; }
  int32_t code() const { return code_; }
  // The SDK's own code behind a status that reports another one: a refused
  // connection is code 1000 whatever the SDK said, and this tells refused
  // credentials (4003) from a missing bucket (3001) or an unreachable
  // endpoint (4010). 0 when there is none.
  int32_t cause() const { return cause_; }
  void setCause(int32_t code) { cause_ = code; }
  // The errno value behind the failure as the SDK reported it (ENOSPC,
  // ETIMEDOUT, ...): what a program acts on when the code alone says only
  // "I/O failure". 0 when the SDK gave none.
  int32_t errnum() const { return errnum_; }
  void setErrnum(int32_t errnum) { errnum_ = errnum; }
  // True only for the status of a read that found the end of the file
  // before the count it was asked for (EndOfFile). Callers tell a short
  // read from a failure by it, never by the message, which may quote a
  // path.
  bool endOfFile() const { return endOfFile_; }
  const std::string& message() const { return message_; }
  std::string errMsg() const { return message_; }

  template <typename... Pieces>
  static OvkStatus IOError(const Pieces&... pieces) {
    return OvkStatus(kIOError, concat(pieces...));
  }
  // An IOError that says the file ended first (endOfFile()).
  template <typename... Pieces>
  static OvkStatus EndOfFile(const Pieces&... pieces) {
    OvkStatus status(kIOError, concat(pieces...));
    status.endOfFile_ = true;
    return status;
  }
  template <typename... Pieces>
  static OvkStatus NotFound(const Pieces&... pieces) {
    return OvkStatus(kNotFound, concat(pieces...));
  }
  template <typename... Pieces>
  static OvkStatus InternalError(int32_t code, const Pieces&... pieces) {
    return OvkStatus(code, concat(pieces...));
  }
  // "init failed ": callers match this text; keep it as is.
  template <typename... Pieces>
  static OvkStatus InitError(const Pieces&... pieces) {
    return OvkStatus(kInitError, concat("init failed ", pieces...));
  }

  // Writes the pieces one after another with nothing between them: texts
  // byte for byte, integers in plain decimal, booleans as 1 or 0, statuses
  // as "code: <code> msg: <message>" (callers match this form; keep it as
  // is).
  template <typename... Pieces>
  static std::string concat(const Pieces&... pieces) {
    std::ostringstream out;
    (appendPiece(out, pieces), ...);
    return out.str();
  }

 private:
  static void appendPiece(std::ostringstream& out, const char* text) {
    if (text != nullptr) out << text;
  }
  static void appendPiece(std::ostringstream& out, const std::string& text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  static void appendPiece(std::ostringstream& out, std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  static void appendPiece(std::ostringstream& out, const OvkStatus& status) {
    out << "code: " << status.code_ << " msg: ";
    appendPiece(out, status.message_);
  }
  template <typename T,
            typename = std::enable_if_t<std::is_arithmetic_v<T>>>
  static void appendPiece(std::ostringstream& out, T value) {
    if constexpr (std::is_same_v<T, bool>) {
      out << (value ? '1' : '0');
    } else if constexpr (std::is_same_v<T, char> ||
                         std::is_same_v<T, signed char>) {
      out << static_cast<int>(value);
    } else if constexpr (std::is_same_v<T, unsigned char>) {
      out << static_cast<unsigned>(value);
    } else {
      out << value;
    }
  }
  template <size_t N>
  static void appendPiece(std::ostringstream& out, const char (&text)[N]) {
    appendPiece(out, static_cast<const char*>(text));
  }

  int32_t code_ = kOk;
  int32_t cause_ = 0;
  int32_t errnum_ = 0;
  bool endOfFile_ = false;
  std::string message_;
};

#endif  // CLIENT_OVKSTATUS_H_

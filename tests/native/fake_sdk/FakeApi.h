// Helpers shared by the fake's ovk_* functions.
#ifndef TESTS_NATIVE_FAKE_SDK_FAKEAPI_H_
#define TESTS_NATIVE_FAKE_SDK_FAKEAPI_H_

#include <sstream>
#include <string>
#include <type_traits>

#include "tests/native/fake_sdk/FakeState.h"

namespace ovkfake {

// A null C string is written as "null", so a log line never streams a null pointer.
inline void appendArg(std::ostringstream& out, const char* text) {
  out << (text != nullptr ? text : "null");
}
inline void appendArg(std::ostringstream& out, const std::string& text) {
  out << text;
}
template <typename T,
          typename = std::enable_if_t<std::is_arithmetic_v<T>>>
void appendArg(std::ostringstream& out, T value) {
  if constexpr (std::is_same_v<T, bool>) {
    // A bool prints as 1 or 0, as in ovk_mkdir(/d,1,511).
    out << (value ? '1' : '0');
  } else {
    out << value;
  }
}

// "function(arg,arg,...)"
template <typename... Args>
std::string line(const char* function, const Args&... args) {
  // The fold below puts a comma before every argument except the first: line("ovk_rename", "/a",
  // "/b") gives "ovk_rename(/a,/b)", and line("ovk_createOptions") gives "ovk_createOptions()".
  std::ostringstream out;
  out << function << '(';
  bool first = true;
  ((out << (first ? "" : ","), appendArg(out, args), first = false), ...);
  out << ')';
  return out.str();
}

// Reply of a bool function: true unless scripted otherwise.
inline Reply boolReply(const std::optional<Answer>& answer) {
  Reply reply;
  // Without a scripted answer the call succeeds with no error. With one, the script's code, errnum
  // and message are copied, and any nonzero ret becomes 1.
  reply.value = 1;
  if (answer) {
    reply.code = answer->code;
    reply.errnum = answer->errnum;
    reply.message = answer->message;
    reply.value = answer->ret != 0 ? 1 : 0;
  }
  return reply;
}

// True when the answer asks for a failed or null object result.
inline bool noObject(const std::optional<Answer>& answer) {
  // With no answer an object is made. A scripted answer yields none when it carries an error code,
  // or when it keeps the default result kind and returns 0; any other result kind without a code
  // still gets an object.
  return answer && (answer->code != 0 ||
                    (answer->result == Answer::Result::kDefault &&
                     answer->ret == 0));
}

inline Reply failedReply(const Answer& answer, int64_t value) {
  Reply reply;
  reply.code = answer.code;
  reply.errnum = answer.errnum;
  reply.message = answer.message;
  reply.value = value;
  return reply;
}

template <typename T>
T* as(void* handle) {
  // Casts without any check, so the fake's objects and the SDK's opaque types are the same
  // pointers seen two ways.
  return reinterpret_cast<T*>(handle);
}

}  // namespace ovkfake

#endif  // TESTS_NATIVE_FAKE_SDK_FAKEAPI_H_

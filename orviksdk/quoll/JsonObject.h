// The flat JSON objects that credential sources answer with: a process
// run for credential_process, the container credential endpoint, the
// instance metadata service. Members whose values are strings, numbers,
// booleans or null are kept as text; nested objects and arrays are
// skipped over (nothing read from them). Strict otherwise: a document that
// is not one object, or has bytes after it, does not parse.
#ifndef ORVIKSDK_QUOLL_JSONOBJECT_H_
#define ORVIKSDK_QUOLL_JSONOBJECT_H_

#include <map>
#include <string>
#include <string_view>

namespace ovk::quoll {

// Member name -> value: a string's unescaped text (UTF-8), or a number,
// true, false or null as written.
using JsonObject = std::map<std::string, std::string>;

bool ParseJsonObject(std::string_view text, JsonObject* out);

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_JSONOBJECT_H_

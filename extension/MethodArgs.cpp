// The messages follow the interpreter's own argument parser, word for word,
// so that moving a method onto this parser changes nothing a caller sees.
#include "extension/MethodArgs.h"

#include <cstring>

namespace {

// Counts that ShapeOf reads off a format string. For "O|$O:get_file_info" they are required 1,
// positional 1, total 2, has_optional true and name "get_file_info".
struct FormatShape {
  size_t required = 0;   // parameters before "|"
  size_t positional = 0; // parameters before "$"
  size_t total = 0;
  bool has_optional = false;
  // Used as the function name in every message. It points into the format string just past ':',
  // and stays "function" when the format has no ':'.
  const char* name = "function";
};

FormatShape ShapeOf(const char* format) {
  FormatShape shape;
  bool optional = false;
  bool keyword_only = false;
  // Every character other than '|', '$' and ':' counts as one parameter. "O|OO:chown" therefore
  // gives total 3, required 1 and positional 3, since it has no '$'.
  for (const char* c = format; *c != '\0'; ++c) {
    if (*c == '|') {
      optional = shape.has_optional = true;
    } else if (*c == '$') {
      keyword_only = true;
    } else if (*c == ':') {
      // The rest of the string is the name, so the scan stops here and none of its letters are
      // counted as parameters.
      shape.name = c + 1;
      break;
    } else {
      ++shape.total;
      if (!optional) ++shape.required;
      if (!keyword_only) ++shape.positional;
    }
  }
  return shape;
}

// The parameter `keyword` names, or -1.
Py_ssize_t IndexOf(PyObject* keyword, const char* const* kwlist, size_t count) {
  // Only the first `count` names are searched, so a keyword naming a parameter beyond the caller's
  // slots is reported as unexpected.
  for (size_t i = 0; i < count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, kwlist[i]) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

// Always returns false, so a caller can return its result directly after setting the TypeError.
bool RaiseUnexpectedKeyword(const FormatShape& shape, PyObject* keyword) {
#if PY_VERSION_HEX >= 0x030D0000
  // The wording follows the interpreter headers the module is built against, matching what that
  // interpreter's own parser says.
  PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%S'",
               shape.name, keyword);
#else
  PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %.200s()",
               keyword, shape.name);
#endif
  return false;
}

}  // namespace

bool ParseArgSlots(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   const char* format, const char* const* kwlist, PyObject** slots[],
                   size_t slot_count) {
  const FormatShape shape = ShapeOf(format);
  const size_t given = static_cast<size_t>(nargs);
  // Too many positionals are rejected before any slot is written. "OO:rename" called with three
  // positionals gives "rename() takes exactly 2 positional arguments (3 given)".
  if (given > shape.positional) {
    if (shape.positional == 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no positional arguments",
                   shape.name);
    } else {
      PyErr_Format(PyExc_TypeError,
                   "%.200s() takes %s %zu positional argument%s (%zd given)",
                   shape.name, shape.has_optional ? "at most" : "exactly",
                   shape.positional, shape.positional == 1 ? "" : "s", nargs);
    }
    return false;
  }
  // Capping at the smaller count keeps `filled` and `slots` in range. ParseArgs' static_assert
  // keeps slot_count at or below kMaxMethodArgs, the size of `filled`.
  const size_t count = shape.total < slot_count ? shape.total : slot_count;
  bool filled[kMaxMethodArgs] = {};
  for (size_t i = 0; i < given && i < count; ++i) {
    *slots[i] = args[i];
    filled[i] = true;
  }
  // The keyword values sit in args right after the nargs positionals, so the value for name k is
  // args[nargs + k].
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    const Py_ssize_t index = IndexOf(keyword, kwlist, count);
    if (index < 0) return RaiseUnexpectedKeyword(shape, keyword);
    // rename("a", src="b") fills index 0 by position and then by name, which gives "argument for
    // rename() given by name ('src') and position (1)".
    if (filled[index]) {
      PyErr_Format(PyExc_TypeError,
                   "argument for %.200s() given by name ('%s') and position (%zd)",
                   shape.name, kwlist[index], index + 1);
      return false;
    }
    *slots[index] = args[nargs + k];
    filled[index] = true;
  }
  // Only parameters before '|' must be filled. mkdir() with no arguments gives "mkdir() missing
  // required argument 'path' (pos 1)". A required parameter after '$' gets the keyword-only
  // wording instead.
  for (size_t i = 0; i < shape.required && i < count; ++i) {
    if (!filled[i]) {
      if (i < shape.positional) {
        PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %zu)",
                     shape.name, kwlist[i], i + 1);
      } else {
        PyErr_Format(PyExc_TypeError,
                     "%.200s() missing required keyword-only argument '%s'", shape.name,
                     kwlist[i]);
      }
      return false;
    }
  }
  return true;
}

// Enumerations the module publishes (FileType, ErrorCode), made with the
// standard enum module so that they behave as every Python enum does.
#ifndef EXTENSION_ENUMTYPE_H_
#define EXTENSION_ENUMTYPE_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

struct EnumMember {
  const char* name;
  long value;
};

// A new enum.<base> (for example "IntEnum") named `name` in the module "_fs"
// with the members given and the docstring `doc`; nullptr with an error set
// on failure. Needs the GIL.
PyObject* NewEnumType(const char* base, const char* name, const EnumMember* members,
                      size_t count, const char* doc);

#endif  // EXTENSION_ENUMTYPE_H_

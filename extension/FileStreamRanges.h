// FileStream.pread_ranges, the scatter read, and its docstring
// (FileStreamRanges.cpp), for the method table in FileStream.cpp.
#ifndef EXTENSION_FILESTREAMRANGES_H_
#define EXTENSION_FILESTREAMRANGES_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "extension/MethodArgs.h"

// A list of bytes, one per range; nullptr with an exception set. Needs the
// GIL.
PyObject* FileStream_pread_ranges(PyObject* self, OVK_FASTCALL_ARGS);
extern const char kFileStreamPreadRangesDoc[];

#endif  // EXTENSION_FILESTREAMRANGES_H_

// FileSystem.read_many and FileSystem.pread_many: many files, or ranges of
// them, read by one native call (OvkFileSystem::readMany) with the
// interpreter lock released once for the whole batch. self is always a
// FileSystem; both need the GIL.
#ifndef EXTENSION_FILESYSTEMREADS_H_
#define EXTENSION_FILESYSTEMREADS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "extension/MethodArgs.h"

PyObject* FileSystem_read_many(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileSystem_pread_many(PyObject* self, OVK_FASTCALL_ARGS);
extern const char FileSystem_read_many_doc[];
extern const char FileSystem_pread_many_doc[];

#endif  // EXTENSION_FILESYSTEMREADS_H_

// The namespace methods of FileSystem (Namespace.cpp): mkdir, remove,
// rename, get_file_info, exists, listdir, chmod and chown. self is always a
// FileSystem; every function needs the GIL.
#ifndef EXTENSION_NAMESPACE_H_
#define EXTENSION_NAMESPACE_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "extension/MethodArgs.h"

// The Python-level methods, for the method table of FileSystem
// (FileSystem.cpp).
PyObject* FileSystem_mkdir(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileSystem_remove(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileSystem_rename(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileSystem_get_file_info(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileSystem_exists(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileSystem_listdir(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileSystem_chmod(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileSystem_chown(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileSystem_sign(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileSystem_set_metadata(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileSystem_list_versions(PyObject* self, OVK_FASTCALL_ARGS);
extern const char FileSystem_chmod_doc[];
extern const char FileSystem_chown_doc[];
extern const char FileSystem_sign_doc[];
extern const char FileSystem_set_metadata_doc[];
extern const char FileSystem_list_versions_doc[];

// The same operations through the override check (native-method table):
// a Python-level method that replaces the module's own is called instead.
// mkdir, remove, rename, exists: 1 true, 0 false, -1 error.
int FileSystem_call_mkdir(PyObject* self, PyObject* path, bool recursive);
int FileSystem_call_remove(PyObject* self, PyObject* path, bool recursive);
int FileSystem_call_rename(PyObject* self, PyObject* src, PyObject* dst);
PyObject* FileSystem_call_get_file_info(PyObject* self, PyObject* path);
int FileSystem_call_exists(PyObject* self, PyObject* path);
PyObject* FileSystem_call_listdir(PyObject* self, PyObject* path,
                                  bool recursive);

#endif  // EXTENSION_NAMESPACE_H_

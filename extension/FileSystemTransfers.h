// Whole-file transfers of a FileSystem: download(path, stream,
// buffer_size=None, *, callback=None), upload(path, stream,
// buffer_size=None, *, callback=None) and copy_file(src, dest,
// buffer_size=None, *, callback=None). Each opens the store's file through
// self.open (so a subclass's open is the one called), inside a `with`
// block, and calls the FileStream's own download or upload on it.
#ifndef EXTENSION_FILESYSTEMTRANSFERS_H_
#define EXTENSION_FILESYSTEMTRANSFERS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "extension/MethodArgs.h"

// self must be a FileSystem. The FileStream method's result, or nullptr
// with an exception set. Need the GIL.
PyObject* FileSystem_download(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileSystem_upload(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileSystem_copy_file(PyObject* self, OVK_FASTCALL_ARGS);

#endif  // EXTENSION_FILESYSTEMTRANSFERS_H_

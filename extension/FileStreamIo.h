// The methods of FileStream that reach its native reader or writer
// (FileStreamIo.cpp), for the method table in FileStream.cpp. Each returns
// a new reference, or nullptr with an exception set; all need the GIL.
#ifndef EXTENSION_FILESTREAMIO_H_
#define EXTENSION_FILESTREAMIO_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "extension/MethodArgs.h"

PyObject* FileStream_close(PyObject* self, PyObject* unused);
PyObject* FileStream_size(PyObject* self, PyObject* unused);
PyObject* FileStream_tell(PyObject* self, PyObject* unused);
PyObject* FileStream_flush(PyObject* self, PyObject* unused);
PyObject* FileStream_write(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileStream_writelines(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileStream_read(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileStream_readall(PyObject* self, PyObject* unused);
PyObject* FileStream_pread(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileStream_seek(PyObject* self, OVK_FASTCALL_ARGS);

#endif  // EXTENSION_FILESTREAMIO_H_

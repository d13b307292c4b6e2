// Whole-file transfers of one FileStream: download(stream_or_path,
// buffer_size=None, *, callback=None) and upload(stream, buffer_size=None,
// *, callback=None), methods of FileStream.
//
// A transfer takes the fastest route its two sides allow: one native call
// when the storage or the kernel can move the bytes itself (another open
// FileStream, an open regular file), else chunks read on the calling thread
// and written by a TransferThread. Every transfer either completes or
// raises, and a destination in the store that a failed transfer wrote is
// abandoned, never published with part of the bytes.
#ifndef EXTENSION_STREAMTRANSFERS_H_
#define EXTENSION_STREAMTRANSFERS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "extension/MethodArgs.h"

// A new reference to None, or nullptr with an exception set. Need the GIL.
PyObject* FileStream_download(PyObject* self, OVK_FASTCALL_ARGS);
PyObject* FileStream_upload(PyObject* self, OVK_FASTCALL_ARGS);

#endif  // EXTENSION_STREAMTRANSFERS_H_

// The checks every operation of FileStream makes on the stream itself
// (FileStream.cpp), shared by the sources of the type: FileStream.cpp,
// FileStreamIo.cpp and FileStreamRanges.cpp. All need the GIL.
#ifndef EXTENSION_FILESTREAMCHECKS_H_
#define EXTENSION_FILESTREAMCHECKS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "extension/FileStream.h"

namespace stream {

inline FileStreamObject* AsStream(PyObject* self) {
  return reinterpret_cast<FileStreamObject*>(self);
}

// Closed when the native object says so, or when there is none.
inline bool IsClosed(const FileStreamObject* stream) {
  if (stream->is_readable) {
    return stream->reader->closed() &&
           (!stream->is_writable || stream->writer->closed());
  }
  if (stream->is_writable) return stream->writer->closed();
  return true;
}

// Every lookup one operation makes on the stream itself goes through the
// object, so a subclass's override changes the others. On the exact type
// no lookup can find anything but the module's own functions (the type is
// static, so its attributes cannot be replaced, and instances have no
// dictionary): there the helpers below call those functions directly.
inline bool IsExact(PyObject* self) {
  return Py_TYPE(self) == &FileStream_Type;
}

enum Check { kOpen, kReadable, kWritable, kSeekable };

// self._assert_open() and its three siblings. -1 with an exception set.
int Assert(PyObject* self, Check check);
// The truth of self.closed and self.seekable. -1 with an exception set.
int Closed(PyObject* self);
int Seekable(PyObject* self);
// self.<name>(), where own is the module's method of that name.
PyObject* CallMethod(PyObject* self, const char* name,
                     PyObject* (*own)(PyObject*, PyObject*));

}  // namespace stream

#endif  // EXTENSION_FILESTREAMCHECKS_H_

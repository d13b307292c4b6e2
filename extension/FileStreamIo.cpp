// The operations of FileStream that reach its native reader or writer. Each
// runs its checks and converts its arguments first, then makes one native
// call with the interpreter lock released, touching no Python object.
#include "extension/FileStreamIo.h"

#include <string_view>

#include "extension/Convert.h"
#include "extension/Errors.h"
#include "extension/FileStream.h"
#include "extension/FileStreamChecks.h"
#include "extension/Messages.h"
#include "extension/MethodArgs.h"
#include "extension/PyRef.h"
#include "extension/ReadIntoBytes.h"
#include "extension/SdkLog.h"

using stream::AsStream;
using stream::Assert;

namespace {

// Every storage failure in this file leaves through here, so each becomes the IOError kind of
// exception chosen by the status mapping, and its result is what the caller returns.
PyObject* RaiseIOError(const OvkStatus& status) {
  return RaiseStatus(status, StatusMapping::kIOError);
}

// A subclass may override the checks so that they pass on a stream that
// was never opened: that stream has no native object and counts as closed.
template <typename Native>
Native* Present(Native* native) {
  // The pointer is returned either way; a caller only tests it for nullptr, which then always
  // comes with ValueError set.
  if (native == nullptr) {
    PyErr_SetString(PyExc_ValueError, messages::kClosedFile);
  }
  return native;
}

OvkWriter* GetWriter(PyObject* self) {
  // Writability is checked first, so an open stream that is not writable fails in Assert before
  // its native writer is looked at.
  if (Assert(self, stream::kWritable) < 0) return nullptr;
  return Present(AsStream(self)->writer.get());
}

// Reads count (>= 0) bytes at the sequential position into a new bytes
// object.
PyObject* ReadCount(PyObject* self, int64_t count) {
  // The lambda captures reader and count by value and is what ReadIntoNewBytes runs to fill its
  // buffer of count bytes; reader->read reports what it got through view.
  OvkReader* reader = FileStream_GetReader(self);
  if (reader == nullptr) return nullptr;
  return ReadIntoNewBytes(count, [=](char* buffer, std::string_view* view) {
    return reader->read(static_cast<uint64_t>(count), view, buffer);
  });
}

// read() on a stream that is not seekable: chunks of _default_chunk_size
// until an empty one, joined.
PyObject* ReadChunksToEnd(PyObject* self) {
  // The chunk size is looked up on the object and each chunk is read through self.read, so a
  // subclass can change both. The loop stops at the first piece that is false, so b'' ends it;
  // with no pieces at all, b''.join([]) gives b''.
  PyRef chunk_size(PyObject_GetAttrString(self, "_default_chunk_size"));
  if (!chunk_size) return nullptr;
  PyRef pieces(PyList_New(0));
  if (!pieces) return nullptr;
  for (;;) {
    PyRef piece(PyObject_CallMethod(self, "read", "O", chunk_size.get()));
    if (!piece) return nullptr;
    int more = PyObject_IsTrue(piece.get());
    if (more < 0) return nullptr;
    if (!more) break;
    if (PyList_Append(pieces.get(), piece.get()) < 0) return nullptr;
  }
  PyRef empty(PyBytes_FromStringAndSize(nullptr, 0));
  if (!empty) return nullptr;
  return PyObject_CallMethod(empty.get(), "join", "O", pieces.get());
}

// Takes any object with a contiguous buffer; the buffer stays exported (so
// a bytearray cannot be resized) while the native write runs without the
// interpreter lock.
PyObject* WriteData(PyObject* self, PyObject* data) {
  // The writer is fetched before the buffer is exported, so a closed or read-only stream fails
  // without touching data.
  OvkWriter* writer = GetWriter(self);
  if (writer == nullptr) return nullptr;
  Py_buffer view;
  // PyBUF_SIMPLE asks for one contiguous run of bytes, so an object without the buffer protocol,
  // such as str, raises TypeError here.
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
  OvkStatus status = CallWithoutGil([&] {
    return writer->write(
        std::string_view(static_cast<const char*>(view.buf), static_cast<size_t>(view.len)));
  });
  // The buffer is released before the status is looked at, so it is released on a failed write
  // too.
  PyBuffer_Release(&view);
  if (!status.ok()) return RaiseIOError(status);
  Py_RETURN_NONE;
}

}  // namespace

PyObject* FileStream_close(PyObject* self, PyObject*) {
  // Closed returns a negative value with an exception set; an already closed stream gives None, so
  // close() can be called any number of times.
  int closed = stream::Closed(self);
  if (closed < 0) return nullptr;
  if (closed) Py_RETURN_NONE;
  FileStreamObject* stream = AsStream(self);
  OvkStatus status;
  // A readable stream closes its reader even when it is also writable; only a stream that is
  // writable and not readable closes its writer.
  if (stream->is_readable) {
    OvkReader* reader = stream->reader.get();
    status = CallWithoutGil([&] { return reader->close(); });
  } else if (stream->is_writable) {
    OvkWriter* writer = stream->writer.get();
    status = CallWithoutGil([&] { return writer->close(); });
  }
  // A failed close leaves the native stream open, so close() may be retried.
  stream->close_failure_raised = !status.ok();
  if (!status.ok()) return RaiseIOError(status);
  Py_RETURN_NONE;
}

// Drops a writable stream's unfinished file through the writer's abandon. Returns 0 without acting
// for an object that is not a FileStream, a stream that is not writable, one with no writer or one
// whose writer is closed, and -1 with IOError set when abandon fails.
int FileStream_Abandon(PyObject* self) {
  if (!PyObject_TypeCheck(self, &FileStream_Type)) return 0;
  FileStreamObject* stream = AsStream(self);
  OvkWriter* writer = stream->writer.get();
  if (!stream->is_writable || writer == nullptr || writer->closed()) return 0;
  OvkStatus status = CallWithoutGil([&] { return writer->abandon(); });
  if (!status.ok()) {
    RaiseIOError(status);
    return -1;
  }
  return 0;
}

PyObject* FileStream_AbandonAfterError(PyObject* self) {
  PyObject *type, *value, *traceback;
  // The pending exception is taken out first because abandon may raise its own; that second error
  // is discarded and the first restored, so a caller can return this function's nullptr directly.
  PyErr_Fetch(&type, &value, &traceback);
  if (FileStream_Abandon(self) < 0) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return nullptr;
}

PyObject* FileStream_size(PyObject* self, PyObject*) {
  OvkReader* reader = FileStream_GetReader(self);
  if (reader == nullptr) return nullptr;
  int64_t length = 0;
  // getFileLength writes into length through a reference while the lock is released; length is
  // read only after CallWithoutGil returns.
  OvkStatus status = CallWithoutGil([&] { return reader->getFileLength(length); });
  if (!status.ok()) return RaiseIOError(status);
  return PyLong_FromLongLong(length);
}

PyObject* FileStream_tell(PyObject* self, PyObject*) {
  FileStreamObject* stream = AsStream(self);
  int64_t position = 0;
  OvkStatus status;
  // A readable stream reports the reader's position; any other stream goes to GetWriter, whose
  // checks raise for one that is not writable.
  if (stream->is_readable) {
    OvkReader* reader = FileStream_GetReader(self);
    if (reader == nullptr) return nullptr;
    status = CallWithoutGil([&] { return reader->tell(position); });
  } else {
    OvkWriter* writer = GetWriter(self);
    if (writer == nullptr) return nullptr;
    status = CallWithoutGil([&] { return writer->tell(position); });
  }
  if (!status.ok()) return RaiseIOError(status);
  return PyLong_FromLongLong(position);
}

PyObject* FileStream_flush(PyObject* self, PyObject*) {
  // The open check comes first so flush on a closed stream raises; on an open stream that is not
  // writable it makes no native call and returns None.
  if (Assert(self, stream::kOpen) < 0) return nullptr;
  if (!AsStream(self)->is_writable) Py_RETURN_NONE;
  OvkWriter* writer = GetWriter(self);
  if (writer == nullptr) return nullptr;
  OvkStatus status = CallWithoutGil([&] { return writer->flush(); });
  if (!status.ok()) return RaiseIOError(status);
  Py_RETURN_NONE;
}

PyObject* FileStream_write(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"data", nullptr};
  PyObject* data;
  if (!ParseArgs(args, nargs, kwnames, "O:write", kwlist, &data)) {
    return nullptr;
  }
  return WriteData(self, data);
}

PyObject* FileStream_read(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"nbytes", nullptr};
  PyObject* nbytes = Py_None;
  if (!ParseArgs(args, nargs, kwnames, "|O:read", kwlist, &nbytes)) {
    return nullptr;
  }
  // Readability is checked before nbytes is converted, so read on a stream that cannot be read
  // fails the same way for every argument.
  if (Assert(self, stream::kReadable) < 0) return nullptr;
  // None or -1 reads to the end, as with every Python stream.
  int64_t count = -1;
  if (nbytes != Py_None && !ObjectAsInt64(nbytes, &count)) return nullptr;
  // Only values below -1 are refused: read(-2) raises ValueError, read(0) returns b''.
  if (count < -1) {
    return PyErr_Format(PyExc_ValueError,
                        messages::kReadLength,
                        static_cast<long long>(count));
  }
  if (count == -1) {
    // size and tell are called as methods, so a subclass override of either takes part. For size
    // 100 and position 30, remaining is 70 and exactly 70 bytes are read; at position 120 the
    // subtraction gives -20, clamped below to 0.
    int seekable = stream::Seekable(self);
    if (seekable < 0) return nullptr;
    if (!seekable) return ReadChunksToEnd(self);
    PyRef size(stream::CallMethod(self, "size", FileStream_size));
    if (!size) return nullptr;
    PyRef position(stream::CallMethod(self, "tell", FileStream_tell));
    if (!position) return nullptr;
    PyRef remaining(PyNumber_Subtract(size.get(), position.get()));
    if (!remaining || !ObjectAsInt64(remaining.get(), &count)) return nullptr;
    // A position beyond the end leaves nothing to read.
    if (count < 0) count = 0;
  }
  return ReadCount(self, count);
}

PyObject* FileStream_readall(PyObject* self, PyObject*) {
  // read gets no argument, so nbytes is None, it reads to the end, and a subclass override of read
  // is the one used.
  return PyObject_CallMethod(self, "read", nullptr);
}

PyObject* FileStream_pread(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"nbytes", "offset", nullptr};
  PyObject* nbytes_obj = nullptr;
  PyObject* offset_obj = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "OO:pread", kwlist, &nbytes_obj, &offset_obj)) {
    return nullptr;
  }
  int64_t count = 0, offset = 0;
  // Both values are converted before either is checked, so a non-integer raises from the
  // conversion before the sign checks.
  if (!ObjectAsInt64(nbytes_obj, &count) ||
      !ObjectAsInt64(offset_obj, &offset)) {
    return nullptr;
  }
  if (count < 0) {
    return PyErr_Format(PyExc_ValueError,
                        messages::kPreadLength,
                        static_cast<long long>(count));
  }
  if (offset < 0) {
    return PyErr_Format(PyExc_ValueError,
                        messages::kPreadOffset,
                        static_cast<long long>(offset));
  }
  // The reader is fetched only after the arguments pass, so bad arguments raise ValueError even on
  // a closed stream; offset is not compared with the file size here.
  OvkReader* reader = FileStream_GetReader(self);
  if (reader == nullptr) return nullptr;
  return ReadIntoNewBytes(count, [=](char* buffer, std::string_view* view) {
    return reader->pread(offset, static_cast<uint64_t>(count), view, buffer);
  });
}

PyObject* FileStream_seek(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"position", "whence", nullptr};
  PyObject* position_obj;
  PyObject* whence_obj = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "O|O:seek", kwlist, &position_obj, &whence_obj)) {
    return nullptr;
  }
  int64_t position = 0;
  int32_t whence = 0;
  // A missing whence stays 0, an offset from the start of the file.
  if (!ObjectAsInt64(position_obj, &position)) return nullptr;
  if (whence_obj != nullptr && !ObjectAsInt32(whence_obj, &whence)) {
    return nullptr;
  }
  // Only a readable stream seeks natively; any other stream that passes the seekable check just
  // reports what tell gives.
  if (Assert(self, stream::kSeekable) < 0) return nullptr;
  if (AsStream(self)->is_readable) {
    OvkReader* reader = FileStream_GetReader(self);
    if (reader == nullptr) return nullptr;
    // whence is checked after the reader, so a closed stream raises its own ValueError first; 0, 1
    // and 2 count from the start, the current position and the end.
    if (whence < 0 || whence > 2) {
      return PyErr_Format(PyExc_ValueError, messages::kBadWhence,
                          static_cast<int>(whence));
    }
    OvkStatus status;
    bool overflow = false;
    // The base lookup, the addition and the seek all run in one lock-free section; an overflow is
    // only noted in a local because raising needs the interpreter lock. For whence 2, size 100 and
    // position -10, base is 100 and the target is 90.
    Py_BEGIN_ALLOW_THREADS
    int64_t base = 0;
    if (whence == 1) {
      status = reader->tell(base);
    } else if (whence == 2) {
      status = reader->getFileLength(base);
    }
    int64_t target = 0;
    if (status.ok()) {
      overflow = __builtin_add_overflow(position, base, &target);
      if (!overflow) status = reader->seek(target);
    }
    OVK_END_ALLOW_THREADS
    if (overflow) {
      PyErr_SetString(PyExc_OverflowError, messages::kSeekOutOfRange);
      return nullptr;
    }
    if (!status.ok()) return RaiseIOError(status);
  }
  // The resulting position comes from tell, which a subclass may override.
  return stream::CallMethod(self, "tell", FileStream_tell);
}

PyObject* FileStream_writelines(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"lines", nullptr};
  PyObject* lines;
  if (!ParseArgs(args, nargs, kwnames, "O:writelines", kwlist, &lines)) {
    return nullptr;
  }
  // Writability is checked before iterating, so even an empty iterable raises on a stream that
  // cannot write.
  if (Assert(self, stream::kWritable) < 0) return nullptr;
  PyRef iterator(PyObject_GetIter(lines));
  if (!iterator) return nullptr;
  while (PyRef line{PyIter_Next(iterator.get())}) {
    // An exact FileStream writes each line straight to its native writer; a subclass goes through
    // its write method so an override sees every line.
    PyRef written(stream::IsExact(self)
                      ? WriteData(self, line.get())
                      : PyObject_CallMethod(self, "write", "O", line.get()));
    if (!written) return nullptr;
  }
  // PyIter_Next returns nullptr both at the end and on error; only a pending exception tells them
  // apart.
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

OvkReader* FileStream_GetReader(PyObject* self) {
  if (Assert(self, stream::kReadable) < 0) return nullptr;
  return Present(AsStream(self)->reader.get());
}

OvkWriter* FileStream_GetDirectWriter(PyObject* obj) {
  // Returns nullptr with no exception set for a subclass, a stream that is not writable, one
  // without a writer or one already closed, so a nullptr here means only that no direct writer is
  // available.
  if (!stream::IsExact(obj)) return nullptr;
  FileStreamObject* target = AsStream(obj);
  if (!target->is_writable || target->writer == nullptr ||
      target->writer->closed()) {
    return nullptr;
  }
  return target->writer.get();
}


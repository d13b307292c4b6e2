#include "extension/StreamTransfers.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "client/OvkReader.h"
#include "client/OvkStatus.h"
#include "client/OvkWriter.h"
#include "extension/Errors.h"
#include "extension/FdTransfer.h"
#include "extension/FileStream.h"
#include "extension/LocalDestination.h"
#include "extension/Messages.h"
#include "extension/MethodArgs.h"
#include "extension/Module.h"
#include "extension/PyRef.h"
#include "extension/SdkLog.h"
#include "extension/TransferProgress.h"
#include "extension/TransferThread.h"

namespace {

// buffer_size, or DEFAULT_BUFFER_SIZE (from the module's globals, read at
// each call) when it is false. New reference.
PyObject* ChunkSize(PyObject* buffer_size) {
  int given = PyObject_IsTrue(buffer_size);
  if (given < 0) return nullptr;
  if (given) {
    Py_INCREF(buffer_size);
    return buffer_size;
  }
  return FsGlobal("DEFAULT_BUFFER_SIZE");
}

// The read request size of download. Checked before anything is opened or
// started: a value that is not an integer, negative, or past 32 bits fails
// here, so no thread, buffer or destination file is left behind. Zero (only
// reachable by rebinding DEFAULT_BUFFER_SIZE) is refused as well: reads of
// zero bytes never reach the end of the file.
int ReadSize(PyObject* size_obj, int32_t* out) {
  PyRef index(PyNumber_Index(size_obj));
  if (!index) return -1;
  size_t size = PyLong_AsSize_t(index.get());
  if (size == static_cast<size_t>(-1) && PyErr_Occurred()) return -1;
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    PyErr_SetString(PyExc_OverflowError,
                    messages::kTooLargeForInt32);
    return -1;
  }
  if (size == 0) {
    PyErr_SetString(PyExc_ValueError, messages::kBufferSizeNotPositive);
    return -1;
  }
  *out = static_cast<int32_t>(size);
  return 0;
}

// The destination of download: stream_or_path itself when it has a "read"
// attribute, else a local file opened through `local`. *owned tells which.
PyObject* OpenDestination(PyObject* stream_or_path, LocalDestination* local,
                          bool* owned) {
  PyRef read(PyObject_GetAttrString(stream_or_path, "read"));
  if (read) {
    *owned = false;
    Py_INCREF(stream_or_path);
    return stream_or_path;
  }
  PyErr_Clear();
  *owned = true;
  return local->Open(stream_or_path);
}

// The end of download, given the transfer's result: a local file it wrote
// is moved into place on success and removed on failure; a store stream it
// wrote to is abandoned on failure, so that a partial copy is never
// published. `local` is null when the destination is the caller's stream.
PyObject* EndDownload(PyObject* result, PyObject* destination,
                      LocalDestination* local) {
  if (result != nullptr) {
    if (local != nullptr && local->Commit() < 0) {
      Py_DECREF(result);
      return nullptr;
    }
    return result;
  }
  if (local != nullptr) {
    local->Discard();
    return nullptr;
  }
  return FileStream_AbandonAfterError(destination);
}

// Runs the read loop of download: reads the store stream in chunks of
// `size` into one reused buffer and hands a copy of each to the writer.
// Returns 0, or -1 with an exception set.
int DownloadLoop(OvkReader* reader, int32_t size, char* buffer,
                 TransferThread* transfer, TransferProgress* progress) {
  for (;;) {
    std::string_view view;
    OvkStatus status = CallWithoutGil(
        [&] { return reader->read(static_cast<uint64_t>(size), &view, buffer); });
    bool end = !status.ok();
    if (end && !status.endOfFile()) {
      RaiseStatus(status, StatusMapping::kIOError);
      return -1;
    }
    PyRef chunk(PyBytes_FromStringAndSize(
        view.data(), static_cast<Py_ssize_t>(view.size())));
    if (!chunk) return -1;
    int queued = transfer->HandOver(chunk.get());
    if (queued <= 0) return queued;
    if (end) {
      progress->Count(static_cast<int64_t>(view.size()));
      return 0;
    }
    if (progress->Add(static_cast<int64_t>(view.size())) < 0) return -1;
  }
}

// The SDK moves the bytes in one call, so the callback hears only the total.
PyObject* CopyToStream(OvkReader* reader, OvkWriter* writer,
                       TransferProgress* progress) {
  int64_t copied = 0;
  OvkStatus status = CallWithoutGil([&] { return writer->copyFrom(*reader, &copied); });
  if (!status.ok()) return RaiseStatus(status, StatusMapping::kIOError);
  if (progress->Finish(copied) < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyObject* FileStream_download(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"stream_or_path", "buffer_size", "callback",
                                 nullptr};
  PyObject* stream_or_path;
  PyObject* buffer_size = Py_None;
  PyObject* callback = Py_None;
  if (!ParseArgs(args, nargs, kwnames, "O|O$O:download", kwlist, &stream_or_path,
                 &buffer_size, &callback) ||
      CheckProgressCallback(callback) < 0) {
    return nullptr;
  }
  OvkReader* reader = FileStream_GetReader(self);
  if (reader == nullptr) return nullptr;
  PyRef size_obj(ChunkSize(buffer_size));
  if (!size_obj) return nullptr;
  int32_t size = 0;
  if (ReadSize(size_obj.get(), &size) < 0) return nullptr;
  TransferProgress progress(callback);
  if (OvkWriter* writer = FileStream_GetDirectWriter(stream_or_path)) {
    return EndDownload(CopyToStream(reader, writer, &progress), stream_or_path,
                       nullptr);
  }

  PyRef queue(NewTransferQueue());
  if (!queue) return nullptr;
  LocalDestination local;
  bool owned = false;
  PyRef destination(OpenDestination(stream_or_path, &local, &owned));
  if (!destination) return nullptr;
  LocalDestination* written_locally = owned ? &local : nullptr;
  int64_t moved = 0;
  FdRoute route = DownloadToFd(destination.get(), reader, owned, &moved);
  if (route != FdRoute::kNotTaken) {
    PyObject* result = nullptr;
    // One native call moved everything: its count is the only one.
    if (route == FdRoute::kDone && progress.Finish(moved) == 0) {
      Py_INCREF(Py_None);
      result = Py_None;
    }
    return EndDownload(result, destination.get(), written_locally);
  }

  TransferThread transfer;
  if (transfer.Create(std::move(queue), destination.get(), owned) < 0) {
    if (owned) {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      PyRef closed(PyObject_CallMethod(destination.get(), "close", nullptr));
      if (!closed) PyErr_Clear();
      PyErr_Restore(type, value, traceback);
    }
    return EndDownload(nullptr, destination.get(), written_locally);
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
  if (!buffer) {
    PyErr_Format(PyExc_MemoryError, messages::kCannotAllocate,
                 size_obj.get());
    return EndDownload(transfer.Finish(), destination.get(), written_locally);
  }
  if (transfer.Start() == 0) {
    DownloadLoop(reader, size, buffer.get(), &transfer, &progress);
  }
  buffer.reset();
  PyRef result(transfer.Finish());
  // The last count comes once the writer has everything; a callback that
  // raises then still keeps the bytes from being published.
  if (result && progress.Finish() < 0) result.reset();
  return EndDownload(result.release(), destination.get(), written_locally);
}

PyObject* FileStream_upload(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"stream", "buffer_size", "callback",
                                 nullptr};
  PyObject* source;
  PyObject* buffer_size = Py_None;
  PyObject* callback = Py_None;
  if (!ParseArgs(args, nargs, kwnames, "O|O$O:upload", kwlist, &source, &buffer_size,
                 &callback) ||
      CheckProgressCallback(callback) < 0) {
    return nullptr;
  }
  PyRef queue(NewTransferQueue());
  if (!queue) return nullptr;
  PyRef checked(PyObject_CallMethod(self, "_assert_writable", nullptr));
  if (!checked) return nullptr;
  PyRef size(ChunkSize(buffer_size));
  if (!size) return nullptr;
  TransferProgress progress(callback);
  // Only the exact type: a subclass's write would be bypassed.
  if (OvkWriter* writer = FileStream_GetDirectWriter(self)) {
    int64_t moved = 0;
    FdRoute route = UploadFromFd(source, size.get(), writer, &moved);
    // One native call moved everything: its count is the only one, and a
    // callback that raises on it still keeps the bytes from being published.
    if (route == FdRoute::kDone && progress.Finish(moved) == 0) Py_RETURN_NONE;
    if (route != FdRoute::kNotTaken) return FileStream_AbandonAfterError(self);
  }

  TransferThread transfer;
  if (transfer.Create(std::move(queue), self, false) < 0) return nullptr;
  if (transfer.Start() == 0) {
    for (;;) {
      PyRef chunk(PyObject_CallMethod(source, "read", "O", size.get()));
      if (!chunk) break;
      int more = PyObject_IsTrue(chunk.get());
      if (more <= 0) break;
      if (transfer.HandOver(chunk.get()) <= 0) break;
      if (progress.AddChunk(chunk.get()) < 0) break;
    }
  }
  // A source, a write or a progress callback that failed leaves this file
  // unfinished: it is abandoned, never published with part of the bytes.
  PyRef result(transfer.Finish());
  if (result && progress.Finish() < 0) result.reset();
  return result ? result.release() : FileStream_AbandonAfterError(self);
}

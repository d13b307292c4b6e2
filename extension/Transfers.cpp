#include "extension/Transfers.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "client/OvkConfig.h"
#include "client/OvkReader.h"
#include "client/OvkStatus.h"
#include "client/OvkWriter.h"
#include "extension/Errors.h"
#include "extension/FdTransfer.h"
#include "extension/FileStream.h"
#include "extension/FileSystem.h"
#include "extension/LocalDestination.h"
#include "extension/Module.h"
#include "extension/PyRef.h"
#include "extension/SdkLog.h"

namespace {

constexpr long kQueueCapacity = 50;
constexpr double kPollSeconds = 0.01;
constexpr int64_t kConfigDefaultBufferSize = 1048576;
// Option keys stored in users' configurations; keep them as they are.
const char kReadBufferSizeKey[] = "fs.quoll.read.buffer.size";
const char kWriteBufferSizeKey[] = "fs.quoll.write.buffer.size";

// --- the writer thread's target --------------------------------------------

// State shared by one transfer call and its writer thread: the queue of
// chunks, where they go, and how the writer ended. Both sides touch it only
// while holding the interpreter lock, which is all the protection it needs.
struct WriterObject {
  PyObject_HEAD
  PyObject* write_queue;  // queue.Queue of bytes-like chunks
  PyObject* target;       // chunks go to target.write()
  int owns_target;        // target was opened by download: close it at the end
  int done;               // set by the caller once it hands over no more
  PyObject* error;        // the exception that ended the writer, or NULL
};

WriterObject* AsWriter(PyObject* self) {
  return reinterpret_cast<WriterObject*>(self);
}

// Moves the pending exception into writer->error unless one is kept
// already (the first failure is the cause; later ones are consequences).
void RecordError(WriterObject* writer) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) {
    PyException_SetTraceback(value, traceback);
  }
  if (writer->error == nullptr && value != nullptr) {
    writer->error = value;
    value = nullptr;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

// Writes chunks from the queue until the caller is done and the queue is
// empty. Polls the queue with a short timeout so that it notices `done`.
// Returns 0, or -1 with the exception that ended the loop set.
int DrainQueue(WriterObject* writer) {
  PyRef queue_empty(FsGlobal("QueueEmpty"));
  if (!queue_empty) return -1;
  PyRef get(PyObject_GetAttrString(writer->write_queue, "get"));
  if (!get) return -1;
  PyRef no_args(PyTuple_New(0));
  PyRef timeout(Py_BuildValue("{s:d}", "timeout", kPollSeconds));
  if (!no_args || !timeout) return -1;
  for (;;) {
    if (writer->done) {
      PyRef size(PyObject_CallMethod(writer->write_queue, "qsize", nullptr));
      if (!size) return -1;
      Py_ssize_t pending = PyLong_AsSsize_t(size.get());
      if (pending < 0 && PyErr_Occurred()) return -1;
      if (pending <= 0) return 0;
    }
    PyRef chunk(PyObject_Call(get.get(), no_args.get(), timeout.get()));
    if (!chunk) {
      if (!PyErr_ExceptionMatches(queue_empty.get())) return -1;
      PyErr_Clear();
      continue;
    }
    PyRef written(
        PyObject_CallMethod(writer->target, "write", "O", chunk.get()));
    if (!written) return -1;
  }
}

// The writer thread's body (the instance is the Thread's target). Any
// exception that ends it is kept for the caller; one outside Exception
// (KeyboardInterrupt, SystemExit) also ends the thread as usual.
PyObject* Writer_call(PyObject* self, PyObject*, PyObject*) {
  WriterObject* writer = AsWriter(self);
  bool fatal = false;
  if (DrainQueue(writer) < 0) {
    fatal = !PyErr_ExceptionMatches(PyExc_Exception);
    RecordError(writer);
  }
  if (writer->owns_target) {
    PyRef closed(PyObject_CallMethod(writer->target, "close", nullptr));
    if (!closed) RecordError(writer);
  }
  if (fatal) {
    PyObject* error = writer->error;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    return nullptr;
  }
  Py_RETURN_NONE;
}

int Writer_traverse(PyObject* self, visitproc visit, void* arg) {
  WriterObject* writer = AsWriter(self);
  Py_VISIT(writer->write_queue);
  Py_VISIT(writer->target);
  Py_VISIT(writer->error);
  return 0;
}

int Writer_clear(PyObject* self) {
  WriterObject* writer = AsWriter(self);
  Py_CLEAR(writer->write_queue);
  Py_CLEAR(writer->target);
  Py_CLEAR(writer->error);
  return 0;
}

void Writer_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Writer_clear(self);
  Py_TYPE(self)->tp_free(self);
}

PyTypeObject Writer_Type = [] {
  PyTypeObject type =
      NewStaticType("_fs._TransferWriter", sizeof(WriterObject));
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type.tp_dealloc = Writer_dealloc;
  type.tp_call = Writer_call;
  type.tp_traverse = Writer_traverse;
  type.tp_clear = Writer_clear;
  return type;
}();

// --- the calling side ------------------------------------------------------

// One transfer as seen from the calling thread: the queue, the writer
// thread and its state. Finish() always sets `done` and joins the thread,
// whatever ended the read loop.
class Transfer {
 public:
  // -1 with an exception set on failure; the target is not closed here.
  int Create(PyRef queue, PyObject* target, bool owns_target) {
    PyRef threading(FsGlobal("threading"));
    if (!threading) return -1;
    writer_.reset(PyObject_GC_New(PyObject, &Writer_Type));
    if (!writer_) return -1;
    WriterObject* writer = AsWriter(writer_.get());
    writer->write_queue = queue.release();
    Py_INCREF(target);
    writer->target = target;
    writer->owns_target = owns_target;
    writer->done = 0;
    writer->error = nullptr;
    PyObject_GC_Track(writer_.get());
    PyRef thread_type(PyObject_GetAttrString(threading.get(), "Thread"));
    if (!thread_type) return -1;
    PyRef no_args(PyTuple_New(0));
    PyRef kwargs(Py_BuildValue("{s:O}", "target", writer_.get()));
    if (!no_args || !kwargs) return -1;
    thread_.reset(
        PyObject_Call(thread_type.get(), no_args.get(), kwargs.get()));
    if (!thread_) return -1;
    PyRef queue_module(PyImport_ImportModule("queue"));
    if (!queue_module) return -1;
    full_error_.reset(PyObject_GetAttrString(queue_module.get(), "Full"));
    is_alive_.reset(PyObject_GetAttrString(thread_.get(), "is_alive"));
    put_.reset(PyObject_GetAttrString(writer->write_queue, "put"));
    timeout_.reset(Py_BuildValue("{s:d}", "timeout", kPollSeconds));
    if (!full_error_ || !is_alive_ || !put_ || !timeout_) return -1;
    return 0;
  }

  int Start() {
    PyRef started(PyObject_CallMethod(thread_.get(), "start", nullptr));
    if (!started) return -1;
    started_ = true;
    return 0;
  }

  // Queues one chunk, waiting while the queue is full. Returns 1 when
  // queued, 0 when the writer thread has ended (the chunk is dropped: the
  // writer's error is reported by Finish), -1 with an exception set.
  //
  // The wait is a put with a timeout rather than sleeps between polls: the
  // caller resumes as soon as the writer takes a chunk, so the queue stays
  // near full and the writer never drains it while the caller sleeps
  // (which costs throughput and lets the allocator hand the chunks' memory
  // back only to fault it in again). The liveness test runs at each timeout.
  int HandOver(PyObject* chunk) {
    for (;;) {
      int alive = Truth(is_alive_.get());
      if (alive <= 0) return alive;
      PyRef args(PyTuple_Pack(1, chunk));
      if (!args) return -1;
      PyRef queued(PyObject_Call(put_.get(), args.get(), timeout_.get()));
      if (queued) return 1;
      if (!PyErr_ExceptionMatches(full_error_.get())) return -1;
      PyErr_Clear();
    }
  }

  // Ends the transfer: sets `done`, waits for the writer thread, then
  // returns None, or NULL with the read side's pending exception if there
  // is one, else the writer's. Runs the writer's cleanup itself when the
  // thread never started.
  PyObject* Finish() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    WriterObject* writer = AsWriter(writer_.get());
    writer->done = 1;
    if (started_) {
      PyRef joined(PyObject_CallMethod(thread_.get(), "join", nullptr));
      if (!joined) RecordError(writer);
    } else if (writer->owns_target) {
      PyRef closed(PyObject_CallMethod(writer->target, "close", nullptr));
      if (!closed) PyErr_Clear();
    }
    if (type != nullptr) {
      PyErr_Restore(type, value, traceback);
      return nullptr;
    }
    if (writer->error != nullptr) {
      PyObject* error = writer->error;
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
      return nullptr;
    }
    Py_RETURN_NONE;
  }

 private:
  static int Truth(PyObject* callable) {
    PyRef result(PyObject_CallObject(callable, nullptr));
    if (!result) return -1;
    return PyObject_IsTrue(result.get());
  }

  PyRef writer_;
  PyRef thread_;
  PyRef full_error_;
  PyRef is_alive_;
  PyRef put_;
  PyRef timeout_;
  bool started_ = false;
};

// --- progress --------------------------------------------------------------

// The caller's progress callback of one transfer: called on the calling
// thread with the bytes moved so far, at most once per kInterval, and once
// more at the end with the total. Without a callback every method returns at
// once, without reading the clock. A callback that raises ends the transfer
// with its exception.
class Progress {
 public:
  explicit Progress(PyObject* callback)
      : callback_(callback == Py_None ? nullptr : callback),
        last_(callback_ != nullptr ? Clock::now() : Clock::time_point()) {}

  // Counts `bytes` more without calling back.
  void Count(int64_t bytes) { moved_ += bytes; }

  // Counts `bytes` more and calls back when the interval since the last
  // call has passed. 0, or -1 with the callback's exception set.
  int Add(int64_t bytes) {
    if (callback_ == nullptr) return 0;
    moved_ += bytes;
    const Clock::time_point now = Clock::now();
    if (now - last_ < kInterval) return 0;
    last_ = now;
    return Report(moved_);
  }

  // Counts a chunk of any bytes-like type (an upload source's read()).
  int AddChunk(PyObject* chunk) {
    if (callback_ == nullptr) return 0;
    Py_ssize_t length = PyBytes_Check(chunk) ? PyBytes_GET_SIZE(chunk) : -1;
    if (length < 0) {
      Py_buffer view;
      if (PyObject_GetBuffer(chunk, &view, PyBUF_SIMPLE) == 0) {
        length = view.len;
        PyBuffer_Release(&view);
      } else {
        PyErr_Clear();
        length = PyObject_Size(chunk);
        if (length < 0) return -1;
      }
    }
    return Add(length);
  }

  // The last call, with `total` (the bytes counted, unless the SDK moved
  // them in one call that only it could count). 0 or -1 as Add.
  int Finish(int64_t total) {
    return callback_ == nullptr ? 0 : Report(total);
  }
  int Finish() { return Finish(moved_); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(100);

  int Report(int64_t bytes) {
    PyRef count(PyLong_FromLongLong(bytes));
    if (!count) return -1;
    PyRef result(
        PyObject_CallFunctionObjArgs(callback_, count.get(), nullptr));
    return result ? 0 : -1;
  }

  PyObject* callback_;  // borrowed from the call's arguments; null: none
  Clock::time_point last_;
  int64_t moved_ = 0;
};

// None or a callable, else TypeError. -1 with the exception set.
int CheckCallback(PyObject* callback) {
  if (callback == Py_None || PyCallable_Check(callback)) return 0;
  PyErr_Format(PyExc_TypeError, "callback must be callable or None, not %.200s",
               Py_TYPE(callback)->tp_name);
  return -1;
}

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
                    "value too large to convert to int32_t");
    return -1;
  }
  if (size == 0) {
    PyErr_SetString(PyExc_ValueError, "buffer_size must be positive");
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
                 Transfer* transfer, Progress* progress) {
  for (;;) {
    std::string_view view;
    OvkStatus status;
    Py_BEGIN_ALLOW_THREADS
    status = reader->read(static_cast<uint64_t>(size), &view, buffer);
    OVK_END_ALLOW_THREADS
    bool end = !status.ok();
    if (end && !isEndOfFile(status)) {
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

// `with cm as stream: body(stream)` with the host's rules: __exit__ gets the
// body's exception and may suppress it; an exception from __exit__ replaces
// the body's. Returns a new reference to the body's result (None when an
// exception was suppressed) or NULL.
template <typename Body>
PyObject* WithBlock(PyObject* cm, Body body) {
  PyRef exit(PyObject_GetAttrString(cm, "__exit__"));
  if (!exit) return nullptr;
  PyRef entered(PyObject_CallMethod(cm, "__enter__", nullptr));
  if (!entered) return nullptr;
  PyRef result(body(entered.get()));
  if (result) {
    PyRef exited(PyObject_CallFunctionObjArgs(exit.get(), Py_None, Py_None,
                                              Py_None, nullptr));
    return exited ? result.release() : nullptr;
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  PyRef exited(PyObject_CallFunctionObjArgs(
      exit.get(), type, value, traceback != nullptr ? traceback : Py_None,
      nullptr));
  if (!exited) {
    PyObject *type2, *value2, *traceback2;
    PyErr_Fetch(&type2, &value2, &traceback2);
    PyErr_NormalizeException(&type2, &value2, &traceback2);
    PyException_SetContext(value2, value);  // steals value
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyErr_Restore(type2, value2, traceback2);
    return nullptr;
  }
  int suppress = PyObject_IsTrue(exited.get());
  if (suppress > 0) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    Py_RETURN_NONE;
  }
  PyErr_Restore(type, value, traceback);
  return nullptr;
}

// stream.<method>(arg, buffer_size=buffer_size), with callback=callback
// only when one was given, so that a call without one is unchanged.
PyObject* CallTransfer(PyObject* stream, const char* method, PyObject* arg,
                       PyObject* buffer_size, PyObject* callback) {
  PyRef callable(PyObject_GetAttrString(stream, method));
  if (!callable) return nullptr;
  PyRef args(PyTuple_Pack(1, arg));
  PyRef kwargs(callback == Py_None
                   ? Py_BuildValue("{s:O}", "buffer_size", buffer_size)
                   : Py_BuildValue("{s:O,s:O}", "buffer_size", buffer_size,
                                   "callback", callback));
  if (!args || !kwargs) return nullptr;
  return PyObject_Call(callable.get(), args.get(), kwargs.get());
}

// self.open(path, mode) through the override check, so that a subclass's
// open is the one called.
PyObject* OpenInStore(PyObject* self, PyObject* path, const char* mode) {
  PyRef mode_obj(PyUnicode_FromString(mode));
  if (!mode_obj) return nullptr;
  return FileSystem_call_open(self, path, mode_obj.get(), nullptr);
}

// Parses (first, second, buffer_size=None, *, callback=None) of a
// FileSystem transfer and returns its chunk size: buffer_size as given or,
// when it is None and the connection's configuration holds key, the
// configured value (1048576 if it does not parse). *from_config tells
// whether the configuration supplied it; *callback is borrowed.
PyObject* ParseTransferArgs(PyObject* self, PyObject* args, PyObject* kwargs,
                            const char* const kwlist[], const char* format,
                            const char* key, PyObject** first,
                            PyObject** second, PyObject** callback,
                            bool* from_config) {
  PyObject* buffer_size = Py_None;
  *callback = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format,
                                   const_cast<char**>(kwlist), first, second,
                                   &buffer_size, callback) ||
      CheckCallback(*callback) < 0) {
    return nullptr;
  }
  *from_config = false;
  const std::shared_ptr<OvkConfig>& config =
      reinterpret_cast<FileSystemObject*>(self)->config;
  if (buffer_size != Py_None || !config || !config->contains(key)) {
    Py_INCREF(buffer_size);
    return buffer_size;
  }
  *from_config = true;
  return PyLong_FromLongLong(config->getInt64(key, kConfigDefaultBufferSize));
}

// The SDK moves the bytes in one call, so the callback hears only the total.
PyObject* CopyToStream(OvkReader* reader, OvkWriter* writer,
                       Progress* progress) {
  OvkStatus status;
  int64_t copied = 0;
  Py_BEGIN_ALLOW_THREADS
  status = writer->copyFrom(*reader, &copied);
  OVK_END_ALLOW_THREADS
  if (!status.ok()) return RaiseStatus(status, StatusMapping::kIOError);
  if (progress->Finish(copied) < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyObject* FileStream_download(PyObject* self, PyObject* args,
                              PyObject* kwargs) {
  static const char* kwlist[] = {"stream_or_path", "buffer_size", "callback",
                                 nullptr};
  PyObject* stream_or_path;
  PyObject* buffer_size = Py_None;
  PyObject* callback = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O:download",
                                   const_cast<char**>(kwlist), &stream_or_path,
                                   &buffer_size, &callback) ||
      CheckCallback(callback) < 0) {
    return nullptr;
  }
  OvkReader* reader = FileStream_GetReader(self);
  if (reader == nullptr) return nullptr;
  PyRef size_obj(ChunkSize(buffer_size));
  if (!size_obj) return nullptr;
  int32_t size = 0;
  if (ReadSize(size_obj.get(), &size) < 0) return nullptr;
  Progress progress(callback);
  if (OvkWriter* writer = FileStream_GetDirectWriter(stream_or_path)) {
    return EndDownload(CopyToStream(reader, writer, &progress), stream_or_path,
                       nullptr);
  }

  PyRef queue_type(FsGlobal("Queue"));
  if (!queue_type) return nullptr;
  PyRef queue(PyObject_CallFunction(queue_type.get(), "l", kQueueCapacity));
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

  Transfer transfer;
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
    PyErr_Format(PyExc_MemoryError, "Failed to allocate %S bytes",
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

PyObject* FileStream_upload(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"stream", "buffer_size", "callback",
                                 nullptr};
  PyObject* source;
  PyObject* buffer_size = Py_None;
  PyObject* callback = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O:upload",
                                   const_cast<char**>(kwlist), &source,
                                   &buffer_size, &callback) ||
      CheckCallback(callback) < 0) {
    return nullptr;
  }
  PyRef queue_type(FsGlobal("Queue"));
  if (!queue_type) return nullptr;
  PyRef queue(PyObject_CallFunction(queue_type.get(), "l", kQueueCapacity));
  if (!queue) return nullptr;
  PyRef checked(PyObject_CallMethod(self, "_assert_writable", nullptr));
  if (!checked) return nullptr;
  PyRef size(ChunkSize(buffer_size));
  if (!size) return nullptr;
  Progress progress(callback);
  // Only the exact type: a subclass's write would be bypassed.
  if (OvkWriter* writer = FileStream_GetDirectWriter(self)) {
    int64_t moved = 0;
    FdRoute route = UploadFromFd(source, size.get(), writer, &moved);
    // One native call moved everything: its count is the only one, and a
    // callback that raises on it still keeps the bytes from being published.
    if (route == FdRoute::kDone && progress.Finish(moved) == 0) Py_RETURN_NONE;
    if (route != FdRoute::kNotTaken) return FileStream_AbandonAfterError(self);
  }

  Transfer transfer;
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

PyObject* FileSystem_download(PyObject* self, PyObject* args,
                              PyObject* kwargs) {
  static const char* const kwlist[] = {"path", "stream", "buffer_size",
                                       "callback", nullptr};
  PyObject *path, *stream, *callback;
  bool from_config = false;
  PyRef size(ParseTransferArgs(self, args, kwargs, kwlist, "OO|O$O:download",
                               kReadBufferSizeKey, &path, &stream, &callback,
                               &from_config));
  if (!size) return nullptr;
  if (from_config) {
    // The printed line: callers match this text; keep it as is.
    PyRef print(FsBuiltin("print"));
    if (!print) return nullptr;
    PyRef printed(PyObject_CallFunction(print.get(), "sO",
                                        "download_buffer_size", size.get()));
    if (!printed) return nullptr;
  }
  PyRef file(OpenInStore(self, path, "rb"));
  if (!file) return nullptr;
  return WithBlock(file.get(), [&](PyObject* f) {
    return CallTransfer(f, "download", stream, size.get(), callback);
  });
}

PyObject* FileSystem_upload(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kwlist[] = {"path", "stream", "buffer_size",
                                       "callback", nullptr};
  PyObject *path, *stream, *callback;
  bool from_config = false;
  PyRef size(ParseTransferArgs(self, args, kwargs, kwlist, "OO|O$O:upload",
                               kWriteBufferSizeKey, &path, &stream, &callback,
                               &from_config));
  if (!size) return nullptr;
  PyRef file(OpenInStore(self, path, "wb"));
  if (!file) return nullptr;
  return WithBlock(file.get(), [&](PyObject* f) {
    return CallTransfer(f, "upload", stream, size.get(), callback);
  });
}

PyObject* FileSystem_copy_file(PyObject* self, PyObject* args,
                               PyObject* kwargs) {
  static const char* const kwlist[] = {"src", "dest", "buffer_size",
                                       "callback", nullptr};
  PyObject *src, *dest, *callback;
  bool from_config = false;
  PyRef size(ParseTransferArgs(self, args, kwargs, kwlist, "OO|O$O:copy_file",
                               kReadBufferSizeKey, &src, &dest, &callback,
                               &from_config));
  if (!size) return nullptr;
  PyRef source(OpenInStore(self, src, "rb"));
  if (!source) return nullptr;
  return WithBlock(source.get(), [&](PyObject* rh) -> PyObject* {
    PyRef target(OpenInStore(self, dest, "wb"));
    if (!target) return nullptr;
    return WithBlock(target.get(), [&](PyObject* wh) {
      return CallTransfer(rh, "download", wh, size.get(), callback);
    });
  });
}

int Transfers_ExecTypes(PyObject*) { return PyType_Ready(&Writer_Type); }

#include "extension/TransferThread.h"

#include "extension/Module.h"

namespace {

constexpr long kQueueCapacity = 50;
constexpr double kPollSeconds = 0.01;

// One bounded wait on the queue: method(*args, timeout=...), where method
// is the queue's bound put or get. Neither side may block for good, since
// the other may end meanwhile; each waits a short while and looks at the
// other's state in between. 1 with *result set, 0 when the wait ran out
// (method raised `ran_out`, queue.Full or queue.Empty), -1 with the
// exception set.
int WaitOnQueue(PyObject* method, PyObject* args, PyObject* timeout,
                PyObject* ran_out, PyRef* result) {
  result->reset(PyObject_Call(method, args, timeout));
  if (*result) return 1;
  if (!PyErr_ExceptionMatches(ran_out)) return -1;
  PyErr_Clear();
  return 0;
}

PyObject* NewTimeout() {
  return Py_BuildValue("{s:d}", "timeout", kPollSeconds);
}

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

// Raises the exception that ended the writer; returns nullptr.
PyObject* RaiseWriterError(WriterObject* writer) {
  PyObject* error = writer->error;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  return nullptr;
}

// Writes chunks from the queue until the caller is done and the queue is
// empty; the bounded waits let it notice `done`. Returns 0, or -1 with the
// exception that ended the loop set.
int DrainQueue(WriterObject* writer) {
  PyRef queue_empty(FsGlobal("QueueEmpty"));
  if (!queue_empty) return -1;
  PyRef get(PyObject_GetAttrString(writer->write_queue, "get"));
  if (!get) return -1;
  PyRef no_args(PyTuple_New(0));
  PyRef timeout(NewTimeout());
  if (!no_args || !timeout) return -1;
  for (;;) {
    if (writer->done) {
      PyRef size(PyObject_CallMethod(writer->write_queue, "qsize", nullptr));
      if (!size) return -1;
      Py_ssize_t pending = PyLong_AsSsize_t(size.get());
      if (pending < 0 && PyErr_Occurred()) return -1;
      if (pending <= 0) return 0;
    }
    PyRef chunk;
    int got = WaitOnQueue(get.get(), no_args.get(), timeout.get(),
                          queue_empty.get(), &chunk);
    if (got < 0) return -1;
    if (got == 0) continue;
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
  if (fatal) return RaiseWriterError(writer);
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

// The truth of callable(). -1 with an exception set.
int CallTruth(PyObject* callable) {
  PyRef result(PyObject_CallObject(callable, nullptr));
  if (!result) return -1;
  return PyObject_IsTrue(result.get());
}

}  // namespace

// --- the calling side ------------------------------------------------------

PyObject* NewTransferQueue() {
  PyRef queue_type(FsGlobal("Queue"));
  if (!queue_type) return nullptr;
  return PyObject_CallFunction(queue_type.get(), "l", kQueueCapacity);
}

int TransferThread::Create(PyRef queue, PyObject* target, bool owns_target) {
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
  thread_.reset(PyObject_Call(thread_type.get(), no_args.get(), kwargs.get()));
  if (!thread_) return -1;
  PyRef queue_module(PyImport_ImportModule("queue"));
  if (!queue_module) return -1;
  queue_full_.reset(PyObject_GetAttrString(queue_module.get(), "Full"));
  is_alive_.reset(PyObject_GetAttrString(thread_.get(), "is_alive"));
  put_.reset(PyObject_GetAttrString(writer->write_queue, "put"));
  timeout_.reset(NewTimeout());
  if (!queue_full_ || !is_alive_ || !put_ || !timeout_) return -1;
  return 0;
}

int TransferThread::Start() {
  PyRef started(PyObject_CallMethod(thread_.get(), "start", nullptr));
  if (!started) return -1;
  started_ = true;
  return 0;
}

// The wait is a put with a timeout rather than sleeps between polls: the
// caller resumes as soon as the writer takes a chunk, so the queue stays
// near full and the writer never drains it while the caller sleeps (which
// costs throughput and lets the allocator hand the chunks' memory back only
// to fault it in again). The liveness test runs at each timeout.
int TransferThread::HandOver(PyObject* chunk) {
  for (;;) {
    int alive = CallTruth(is_alive_.get());
    if (alive <= 0) return alive;
    PyRef args(PyTuple_Pack(1, chunk));
    if (!args) return -1;
    PyRef queued;
    int put = WaitOnQueue(put_.get(), args.get(), timeout_.get(),
                          queue_full_.get(), &queued);
    if (put != 0) return put;
  }
}

PyObject* TransferThread::Finish() {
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
  if (writer->error != nullptr) return RaiseWriterError(writer);
  Py_RETURN_NONE;
}

int TransferThread_ReadyType() { return PyType_Ready(&Writer_Type); }

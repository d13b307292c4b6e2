/*
 * Throttles a transfer's progress callback. Add accumulates moved_ and reports only when kInterval
 * has passed since the last report. AddChunk measures a chunk and then goes through Add. Finish
 * reports a total with no throttle. Report alone calls the callback.
 */
#include "extension/TransferProgress.h"

#include "extension/Messages.h"
#include "extension/PyRef.h"

namespace {

constexpr std::chrono::steady_clock::duration kInterval =
    std::chrono::milliseconds(100);

}  // namespace

int CheckProgressCallback(PyObject* callback) {
  if (callback == Py_None || PyCallable_Check(callback)) return 0;
  PyErr_Format(PyExc_TypeError, messages::kCallbackNotCallable,
               Py_TYPE(callback)->tp_name);
  return -1;
}

// last_ starts at construction, so with chunks every 30 ms the first report comes at the fourth
// Add, at 120 ms.
TransferProgress::TransferProgress(PyObject* callback)
    : callback_(callback == Py_None ? nullptr : callback),
      last_(callback_ != nullptr ? Clock::now() : Clock::time_point()) {}

int TransferProgress::Add(int64_t bytes) {
  if (callback_ == nullptr) return 0;
  moved_ += bytes;
  const Clock::time_point now = Clock::now();
  // A skipped report still keeps the bytes in moved_, so the next report includes them.
  if (now - last_ < kInterval) return 0;
  last_ = now;
  return Report(moved_);
}

int TransferProgress::AddChunk(PyObject* chunk) {
  if (callback_ == nullptr) return 0;
  // The length comes from bytes directly, else from the buffer protocol, else from len(); a chunk
  // with none of these raises.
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

int TransferProgress::Finish(int64_t total) {
  return callback_ == nullptr ? 0 : Report(total);
}

int TransferProgress::Report(int64_t bytes) {
  PyRef count(PyLong_FromLongLong(bytes));
  if (!count) return -1;
  PyRef result(PyObject_CallFunctionObjArgs(callback_, count.get(), nullptr));
  return result ? 0 : -1;
}

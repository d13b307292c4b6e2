// The progress callback of one whole-file transfer (download, upload,
// copy_file): called on the calling thread with the bytes moved so far, at
// most once per interval, and once more at the end with the total. A
// callback that raises ends the transfer with its exception.
//
// Not thread-safe; every method needs the GIL.
#ifndef EXTENSION_TRANSFERPROGRESS_H_
#define EXTENSION_TRANSFERPROGRESS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>

// None or a callable, else TypeError. 0, or -1 with the exception set.
int CheckProgressCallback(PyObject* callback);

// Without a callback every method returns at once, without reading the
// clock.
class TransferProgress {
 public:
  // callback is borrowed from the call's arguments; None means none.
  explicit TransferProgress(PyObject* callback);

  // Counts `bytes` more without calling back.
  void Count(int64_t bytes) { moved_ += bytes; }

  // Counts `bytes` more and calls back when the interval since the last
  // call has passed. 0, or -1 with the callback's exception set.
  int Add(int64_t bytes);

  // Counts a chunk of any bytes-like type (an upload source's read()).
  int AddChunk(PyObject* chunk);

  // The last call, with `total` (the bytes counted, unless the SDK moved
  // them in one call that only it could count). 0 or -1 as Add.
  int Finish(int64_t total);
  int Finish() { return Finish(moved_); }

 private:
  using Clock = std::chrono::steady_clock;

  int Report(int64_t bytes);

  PyObject* callback_;  // borrowed; null: none
  Clock::time_point last_;
  int64_t moved_ = 0;
};

#endif  // EXTENSION_TRANSFERPROGRESS_H_

// The writer thread of a chunked transfer: FileStream.download and
// FileStream.upload read on the calling thread and hand each chunk, through
// a bounded queue.Queue, to a Python thread that writes it to the
// destination, so that reading and writing overlap.
//
// The thread is made from the module's global `threading` and the queue
// from its global `Queue`, both looked up at each transfer, so rebinding
// either is seen. A failure on the writer thread (a destination whose
// write or close raises) reaches the caller as that exception, and the
// thread has always ended once Finish() returns, so no caller closes a
// destination under it.
//
// Not thread-safe: one TransferThread belongs to the calling thread of one
// transfer; every method needs the GIL.
#ifndef EXTENSION_TRANSFERTHREAD_H_
#define EXTENSION_TRANSFERTHREAD_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "extension/PyRef.h"

// A new queue for TransferThread::Create: Queue(maxsize) from the module's
// globals. nullptr with an exception set.
PyObject* NewTransferQueue();

class TransferThread {
 public:
  // Makes the writer thread (not started yet) around `queue`; chunks go to
  // target.write(), and target.close() ends them when owns_target is set.
  // 0, or -1 with an exception set; the target is not closed here.
  int Create(PyRef queue, PyObject* target, bool owns_target);

  // 0, or -1 with an exception set.
  int Start();

  // Queues one chunk, waiting while the queue is full. Returns 1 when
  // queued, 0 when the writer thread has ended (the chunk is dropped: the
  // writer's error is reported by Finish), -1 with an exception set.
  int HandOver(PyObject* chunk);

  // Ends the transfer: tells the writer that no more chunks come, waits for
  // it, then returns None, or NULL with the read side's pending exception
  // if there is one, else the writer's. Runs the writer's cleanup itself
  // when the thread never started.
  PyObject* Finish();

 private:
  PyRef writer_;  // the thread's target, which holds the queue
  PyRef thread_;
  PyRef is_alive_;
  PyRef put_;
  PyRef queue_full_;
  PyRef timeout_;
  bool started_ = false;
};

// Readies the internal type whose instances are the writer threads'
// targets; it is not published on the module. 0, or -1 with an exception
// set.
int TransferThread_ReadyType();

#endif  // EXTENSION_TRANSFERTHREAD_H_

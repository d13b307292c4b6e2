// Failed statuses as Python exceptions, and the fixed pickling refusals
// (Errors.cpp). The exception's single argument is the status message as
// bytes, never decoded. An OSError also carries `errno` (see StatusErrno in
// Errors.cpp). All functions need the GIL.
#ifndef EXTENSION_ERRORS_H_
#define EXTENSION_ERRORS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "client/OvkStatus.h"
#include "extension/Text.h"

enum class StatusMapping {
  kIOError,            // IOError for every code
  kNotFoundIsMissing,  // FileNotFoundError for 3001, IOError otherwise
  kValueError,         // ValueError for every code (connection)
};

// A new instance of exc_type(message bytes) whose attribute `code` holds the
// status code (and, for an OSError, `errno` where the status has a POSIX
// equivalent), or nullptr with an error set.
PyObject* NewStatusException(const OvkStatus& status, PyObject* exc_type);
// Raises the exception for a failed status; always returns nullptr.
PyObject* RaiseStatus(const OvkStatus& status, StatusMapping mapping);
// Publishes ErrorCode, the enumeration of the codes in those exceptions.
int ErrorCode_Publish(PyObject* module);

// Pickling refusals: methods for __reduce__ (METH_NOARGS) and __setstate__
// (METH_O) that raise TypeError with the type's fixed text.

PyObject* RefuseReduce(PyObject* self, PyObject* unused);
PyObject* RefuseInfoReduce(PyObject* self, PyObject* unused);

#define OVK_REFUSE_PICKLING_METHODS(fn)            \
  {"__reduce__", OVK_METH(fn), METH_NOARGS, nullptr}, \
  {"__setstate__", OVK_METH(fn), METH_O, nullptr}

#endif  // EXTENSION_ERRORS_H_

// The one place where a failed OvkStatus becomes a Python exception, and the
// fixed pickling refusals.
#include "extension/Errors.h"

#include <cerrno>

#include "extension/Convert.h"
#include "extension/EnumType.h"
#include "extension/Messages.h"
#include "extension/PyRef.h"

namespace {

// The errno of an OSError raised for `status`, 0 for none. The SDK's own
// wins: what the file system or the network said (ENOSPC, EDQUOT, EROFS,
// ENAMETOOLONG, ETIMEDOUT, ECONNREFUSED, ...; and EEXIST, ENOTDIR or EISDIR
// for 4005 where the backend knows which). Without it, the code's POSIX
// equivalent; 4005 alone does not say which of the three it is, and 4002 (a
// store not connected, or destroyed) and the client's own 1000 have none.
int StatusErrno(const OvkStatus& status) {
  if (status.errnum() != 0) return status.errnum();
  switch (status.code()) {
    case OvkStatus::kNotFound:
      return ENOENT;
    case OvkStatus::kIOError:
    case OvkStatus::kStorageIo:
    case OvkStatus::kRemote:
      return EIO;
    case OvkStatus::kInvalidUri:
    case OvkStatus::kInvalidArgument:
      return EINVAL;
    case OvkStatus::kAuth:
    case OvkStatus::kPermission:
      return EACCES;
    case OvkStatus::kNotEmpty:
      return ENOTEMPTY;
    case OvkStatus::kNotSupported:
      return EOPNOTSUPP;
    case OvkStatus::kCancelled:
      return ECANCELED;
    default:
      return 0;
  }
}

// Sets exc.errno. exc.strerror stays None on purpose: an OSError that has
// both is shown as "[Errno N] <strerror>" (OSError.__str__), which would
// hide the message, with its operation and path, from str(exc) and from
// tracebacks, and callers match that text. os.strerror(exc.errno) gives
// the system's wording. The single bytes argument stays, so exc.args is
// what it always was.
int SetErrno(PyObject* exc, int number) {
  PyRef value(PyLong_FromLong(number));
  if (!value) return -1;
  return PyObject_SetAttrString(exc, "errno", value.get());
}

}  // namespace

PyObject* NewStatusException(const OvkStatus& status, PyObject* exc_type) {
  PyRef message(StringAsBytes(status.errMsg()));
  if (!message) return nullptr;
  PyRef exc(PyObject_CallFunctionObjArgs(exc_type, message.get(), nullptr));
  if (!exc) return nullptr;
  // The SDK's status code, so that callers (the fsspec layer among them)
  // can tell the causes apart without reading the message.
  PyRef code(PyLong_FromLong(status.code()));
  if (!code || PyObject_SetAttrString(exc.get(), "code", code.get()) < 0) {
    return nullptr;
  }
  // A refused connection's code says only that; the SDK's reason rides
  // beside it.
  if (status.cause() != 0) {
    PyRef cause(PyLong_FromLong(status.cause()));
    if (!cause ||
        PyObject_SetAttrString(exc.get(), "cause_code", cause.get()) < 0) {
      return nullptr;
    }
  }
  const int number = StatusErrno(status);
  if (number != 0 &&
      PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(exc_type),
                       reinterpret_cast<PyTypeObject*>(PyExc_OSError)) &&
      SetErrno(exc.get(), number) < 0) {
    return nullptr;
  }
  return exc.release();
}

PyObject* RaiseStatus(const OvkStatus& status, StatusMapping mapping) {
  PyObject* exc_type = PyExc_IOError;
  if (mapping == StatusMapping::kValueError) {
    exc_type = PyExc_ValueError;
  } else if (mapping == StatusMapping::kNotFoundIsMissing &&
             status.code() == OvkStatus::kNotFound) {
    exc_type = PyExc_FileNotFoundError;
  }
  // Made with one argument and given its errno afterwards, so the
  // interpreter keeps the type chosen here instead of picking a subclass
  // by errno.
  PyRef exc(NewStatusException(status, exc_type));
  if (exc) PyErr_SetObject(exc_type, exc.get());
  return nullptr;
}

int ErrorCode_Publish(PyObject* module) {
  static const EnumMember kMembers[] = {
      {"INIT_FAILED", OvkStatus::kInitError},
      {"NOT_FOUND", OvkStatus::kNotFound},
      {"IO_ERROR", OvkStatus::kIOError},
      {"INVALID_URI", OvkStatus::kInvalidUri},
      {"NOT_INITIALISED", OvkStatus::kNotInitialised},
      {"AUTH", OvkStatus::kAuth},
      {"INVALID_ARGUMENT", OvkStatus::kInvalidArgument},
      {"ALREADY_EXISTS", OvkStatus::kAlreadyExists},
      {"NOT_EMPTY", OvkStatus::kNotEmpty},
      {"PERMISSION", OvkStatus::kPermission},
      {"NOT_SUPPORTED", OvkStatus::kNotSupported},
      {"CANCELLED", OvkStatus::kCancelled},
      {"STORAGE_IO", OvkStatus::kStorageIo},
      {"REMOTE", OvkStatus::kRemote},
  };
  PyObject* error_code = NewEnumType(
      "IntEnum", "ErrorCode", kMembers, sizeof kMembers / sizeof kMembers[0],
      "The codes of failures: the `code` attribute of the exceptions the module "
      "raises (an int equal to one of these).");
  if (error_code == nullptr) return -1;
  if (PyModule_AddObject(module, "ErrorCode", error_code) < 0) {
    Py_DECREF(error_code);
    return -1;
  }
  return 0;
}

PyObject* RefuseReduce(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError,
                  messages::kNoDefaultReduce);
  return nullptr;
}

PyObject* RefuseInfoReduce(PyObject*, PyObject*) {
  PyErr_SetString(
      PyExc_TypeError,
      messages::kInfoNotPicklable);
  return nullptr;
}

#include "extension/FdTransfer.h"

#include <sys/stat.h>
#include <cstdint>

#include "extension/Errors.h"
#include "extension/PyRef.h"
#include "extension/SdkLog.h"

namespace {

// Whether obj is exactly io.<first> or io.<second>. -1 with an exception.
int IsExactIoType(PyObject* obj, const char* first, const char* second) {
  PyRef io(PyImport_ImportModule("io"));
  if (!io) return -1;
  for (const char* name : {first, second}) {
    PyRef type(PyObject_GetAttrString(io.get(), name));
    if (!type) return -1;
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) == type.get()) return 1;
  }
  return 0;
}

// The descriptor and logical position of `file` when it qualifies: it
// answers `direction` (readable/writable) with True, and fileno() and
// tell() on a regular file. 1 when it does, 0 when it does not (with no
// exception: the chunked path will meet the same failure and report it as
// it does), -1 with an exception set.
int Qualify(PyObject* file, const char* direction, int* fd, int64_t* position) {
  PyRef able(PyObject_CallMethod(file, direction, nullptr));
  int truth = able ? PyObject_IsTrue(able.get()) : -1;
  if (truth <= 0) {
    PyErr_Clear();
    return 0;
  }
  PyRef fileno(PyObject_CallMethod(file, "fileno", nullptr));
  long number = fileno ? PyLong_AsLong(fileno.get()) : -1;
  if (number < 0 || number > INT32_MAX) {
    PyErr_Clear();
    return 0;
  }
  struct stat st;
  if (::fstat(static_cast<int>(number), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  PyRef tell(PyObject_CallMethod(file, "tell", nullptr));
  long long at = tell ? PyLong_AsLongLong(tell.get()) : -1;
  if (at < 0) {
    PyErr_Clear();
    return 0;
  }
  *fd = static_cast<int>(number);
  *position = at;
  return 1;
}

// file.seek(position). While a failure is pending, a failed seek is
// dropped and the pending exception stays the one reported.
int SeekTo(PyObject* file, int64_t position) {
  bool failing = PyErr_Occurred() != nullptr;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  if (failing) PyErr_Fetch(&type, &value, &traceback);
  PyRef sought(PyObject_CallMethod(file, "seek", "L", static_cast<long long>(position)));
  if (failing) {
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return -1;
  }
  return sought ? 0 : -1;
}

// Closes the file the transfer opened, keeping a pending exception as the
// one reported.
FdRoute CloseAfter(PyObject* file, FdRoute route) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  if (route == FdRoute::kFailed) PyErr_Fetch(&type, &value, &traceback);
  PyRef closed(PyObject_CallMethod(file, "close", nullptr));
  if (route == FdRoute::kFailed) {
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return route;
  }
  return closed ? route : FdRoute::kFailed;
}

}  // namespace

FdRoute UploadFromFd(PyObject* source, PyObject* chunk_size, OvkWriter* writer,
                     int64_t* moved) {
  if (chunk_size != Py_None && !PyLong_Check(chunk_size)) return FdRoute::kNotTaken;
  int exact = IsExactIoType(source, "BufferedReader", "FileIO");
  if (exact <= 0) return exact < 0 ? FdRoute::kFailed : FdRoute::kNotTaken;
  int fd = -1;
  int64_t position = 0;
  int qualified = Qualify(source, "readable", &fd, &position);
  if (qualified <= 0) return qualified < 0 ? FdRoute::kFailed : FdRoute::kNotTaken;
  *moved = 0;
  OvkStatus status = CallWithoutGil([&] { return writer->writeFromFd(fd, position, moved); });
  if (!status.ok()) RaiseStatus(status, StatusMapping::kIOError);
  if (SeekTo(source, position + *moved) < 0) return FdRoute::kFailed;
  return FdRoute::kDone;
}

FdRoute DownloadToFd(PyObject* destination, OvkReader* reader, bool close_after,
                     int64_t* moved) {
  int exact = IsExactIoType(destination, "BufferedWriter", "FileIO");
  if (exact <= 0) return exact < 0 ? FdRoute::kFailed : FdRoute::kNotTaken;
  // Bytes the caller wrote before come first, where its buffer holds them.
  PyRef flushed(PyObject_CallMethod(destination, "flush", nullptr));
  if (!flushed) {
    PyErr_Clear();
    return FdRoute::kNotTaken;
  }
  int fd = -1;
  int64_t position = 0;
  int qualified = Qualify(destination, "writable", &fd, &position);
  if (qualified <= 0) return qualified < 0 ? FdRoute::kFailed : FdRoute::kNotTaken;
  *moved = 0;
  OvkStatus status = CallWithoutGil([&] { return reader->readToFd(fd, position, moved); });
  if (!status.ok()) RaiseStatus(status, StatusMapping::kIOError);
  FdRoute route = SeekTo(destination, position + *moved) < 0 ? FdRoute::kFailed : FdRoute::kDone;
  return close_after ? CloseAfter(destination, route) : route;
}

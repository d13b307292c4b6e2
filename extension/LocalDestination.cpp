/*
 * Writes a local file so that a failed write leaves the old file where it was. Open resolves the
 * path and, for a regular file or a missing name, opens a new temporary file in the same
 * directory, keeping both paths in temp_ and final_. Anything else is opened with open(path, "wb")
 * directly, and temp_ stays null. The caller writes and closes the returned file, then calls
 * Commit to move the temporary file onto the destination or Discard to remove it; write_local_file
 * follows that order.
 */
#include "extension/LocalDestination.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>

#include "extension/MethodArgs.h"
#include "extension/Module.h"
#include "extension/Text.h"

namespace {

constexpr int kNewFileMode = 0666;  // masked by the umask, as open() does

PyObject* TempPath(PyObject* os_path, PyObject* final_path) {
  PyRef dir(PyObject_CallMethod(os_path, "dirname", "O", final_path));
  if (!dir) return nullptr;
  std::random_device random;
  // Two draws of random_device are combined into 64 bits and printed as 16 hex digits. With the
  // 14-character prefix and the terminator, the name needs 31 of the 40 bytes. It is placed in the
  // destination's own directory, so os.replace moves it within one directory.
  uint64_t bits = (static_cast<uint64_t>(random()) << 32) ^ random();
  char name[40];
  std::snprintf(name, sizeof name, ".ovk-download.%016llx",
                static_cast<unsigned long long>(bits));
  return PyObject_CallMethod(os_path, "join", "Os", dir.get(), name);
}

}  // namespace

PyObject* LocalDestination::OpenInPlace(PyObject* path) {
  PyRef builtin_open(FsBuiltin("open"));
  if (!builtin_open) return nullptr;
  return PyObject_CallFunction(builtin_open.get(), "Os", path, "wb");
}

PyObject* LocalDestination::Open(PyObject* path) {
  // An object that is not str, bytes or path-like, such as an integer file descriptor, cannot be
  // resolved, so it goes straight to open().
  if (!PyUnicode_Check(path) && !PyBytes_Check(path) &&
      !PyObject_HasAttrString(path, "__fspath__")) {
    return OpenInPlace(path);
  }
  PyRef os(PyImport_ImportModule("os"));
  if (!os) return nullptr;
  PyRef os_path(PyObject_GetAttrString(os.get(), "path"));
  if (!os_path) return nullptr;
  PyRef fspath(PyObject_CallMethod(os.get(), "fspath", "O", path));
  if (!fspath) return nullptr;
  PyRef real(PyObject_CallMethod(os_path.get(), "realpath", "O", fspath.get()));
  if (!real) return nullptr;
  PyRef final_path(PyObject_CallMethod(os.get(), "fsdecode", "O", real.get()));
  if (!final_path) return nullptr;
  // Only a regular file, or a name where nothing is yet, is replaced: a
  // device (/dev/null), a pipe or a directory is opened as it is.
  long mode = -1;
  PyRef status(PyObject_CallMethod(os.get(), "stat", "O", final_path.get()));
  if (status) {
    PyRef mode_obj(PyObject_GetAttrString(status.get(), "st_mode"));
    if (!mode_obj) return nullptr;
    mode = PyLong_AsLong(mode_obj.get());
    if (mode == -1 && PyErr_Occurred()) return nullptr;
    if (!S_ISREG(mode)) return OpenInPlace(path);
  } else if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
    PyErr_Clear();
  } else if (PyErr_ExceptionMatches(PyExc_OSError)) {
    PyErr_Clear();
    return OpenInPlace(path);
  } else {
    return nullptr;
  }
  PyRef temp(TempPath(os_path.get(), final_path.get()));
  if (!temp) return nullptr;
  // Readable too: a download checks what it wrote by reading it back.
  PyRef fd(PyObject_CallMethod(os.get(), "open", "Oii", temp.get(),
                               O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                               kNewFileMode));
  // O_EXCL makes a clash with an existing name fail instead of reusing that file. That error, like
  // a directory that takes no new file, is an OSError and falls back to writing in place.
  if (!fd) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return nullptr;
    PyErr_Clear();
    return OpenInPlace(path);
  }
  // The paths are kept only once the temporary file exists, so a Discard before this point has
  // nothing to remove.
  temp_ = std::move(temp);
  final_ = std::move(final_path);
  // Replacing a file keeps its permission bits, as truncating it would.
  if (mode >= 0) {
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits:
    // an st_mode of 0o100644 gives 0o644. A failed fchmod is ignored.
    PyRef changed(PyObject_CallMethod(os.get(), "fchmod", "Ol", fd.get(),
                                      mode & 07777));
    if (!changed) PyErr_Clear();
  }
  PyRef builtin_open(FsBuiltin("open"));
  PyRef file(builtin_open ? PyObject_CallFunction(builtin_open.get(), "Os",
                                                  fd.get(), "wb")
                          : nullptr);
  // When no file object was made, the fd is closed here with the open error kept across the call,
  // and then the temporary file is removed.
  if (!file) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyRef closed(PyObject_CallMethod(os.get(), "close", "O", fd.get()));
    PyErr_Restore(type, value, traceback);
    Discard();
    return nullptr;
  }
  return file.release();
}

int LocalDestination::Commit() {
  if (!temp_) return 0;
  PyRef os(PyImport_ImportModule("os"));
  PyRef replaced(os ? PyObject_CallMethod(os.get(), "replace", "OO",
                                          temp_.get(), final_.get())
                    : nullptr);
  if (!replaced) {
    Discard();
    return -1;
  }
  temp_.reset();
  return 0;
}

void LocalDestination::Discard() {
  if (!temp_) return;
  // Errors from removing the file are dropped, so the exception the caller had pending stays the
  // one raised.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef os(PyImport_ImportModule("os"));
  PyRef removed(os ? PyObject_CallMethod(os.get(), "unlink", "O", temp_.get())
                   : nullptr);
  PyErr_Clear();
  temp_.reset();
  PyErr_Restore(type, value, traceback);
}

namespace {

PyObject* write_local_file(PyObject*, OVK_FASTCALL_ARGS) {
  static const char* const kwlist[] = {"path", "data", nullptr};
  PyObject *path, *data;
  if (!ParseArgs(args, nargs, kwnames, "OO:write_local_file", kwlist, &path, &data)) {
    return nullptr;
  }
  LocalDestination local;
  PyRef file(local.Open(path));
  if (!file) return nullptr;
  PyRef written(PyObject_CallMethod(file.get(), "write", "O", data));
  if (!written) {
    // The file is closed all the same; its own error on closing (the
    // flush of what did not fit) says nothing more.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyRef closed(PyObject_CallMethod(file.get(), "close", nullptr));
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    local.Discard();
    return nullptr;
  }
  PyRef closed(PyObject_CallMethod(file.get(), "close", nullptr));
  // A failing close, such as a flush that cannot write, discards the temporary file and leaves the
  // destination unchanged.
  if (!closed) {
    local.Discard();
    return nullptr;
  }
  if (local.Commit() < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef LocalDestination_write_local_file_def = {
    "write_local_file", OVK_METH(write_local_file), METH_FASTCALL | METH_KEYWORDS,
    "write_local_file(path, data)\n\n"
    "Writes the bytes-like `data` to the local file `path` as a download to\n"
    "a path writes it: into a new file beside it that replaces it only once\n"
    "all is written, so a failure leaves the old file and nothing else."};

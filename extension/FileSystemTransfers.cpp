#include "extension/FileSystemTransfers.h"

#include <cstdint>
#include <memory>

#include "client/OvkConfig.h"
#include "extension/FileStream.h"
#include "extension/FileSystem.h"
#include "extension/Messages.h"
#include "extension/MethodArgs.h"
#include "extension/Module.h"
#include "extension/PyRef.h"
#include "extension/TransferProgress.h"

namespace {

constexpr int64_t kConfigDefaultBufferSize = 1048576;
// Option keys stored in users' configurations; keep them as they are.
const char kReadBufferSizeKey[] = "fs.quoll.read.buffer.size";
const char kWriteBufferSizeKey[] = "fs.quoll.write.buffer.size";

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
PyObject* ParseTransferArgs(PyObject* self, OVK_FASTCALL_ARGS,
                            const char* const kwlist[], const char* format,
                            const char* key, PyObject** first,
                            PyObject** second, PyObject** callback,
                            bool* from_config) {
  PyObject* buffer_size = Py_None;
  *callback = Py_None;
  if (!ParseArgs(args, nargs, kwnames, format, kwlist, first, second, &buffer_size,
                 callback) ||
      CheckProgressCallback(*callback) < 0) {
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

}  // namespace

PyObject* FileSystem_download(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* const kwlist[] = {"path", "stream", "buffer_size",
                                       "callback", nullptr};
  PyObject *path, *stream, *callback;
  bool from_config = false;
  PyRef size(ParseTransferArgs(self, args, nargs, kwnames, kwlist, "OO|O$O:download",
                               kReadBufferSizeKey, &path, &stream, &callback,
                               &from_config));
  if (!size) return nullptr;
  if (from_config) {
    // The printed line (its label is in Messages.h).
    PyRef print(FsBuiltin("print"));
    if (!print) return nullptr;
    PyRef printed(PyObject_CallFunction(print.get(), "sO",
                                        messages::kDownloadBufferSizeLabel, size.get()));
    if (!printed) return nullptr;
  }
  PyRef file(OpenInStore(self, path, "rb"));
  if (!file) return nullptr;
  return WithBlock(file.get(), [&](PyObject* f) {
    return CallTransfer(f, "download", stream, size.get(), callback);
  });
}

PyObject* FileSystem_upload(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* const kwlist[] = {"path", "stream", "buffer_size",
                                       "callback", nullptr};
  PyObject *path, *stream, *callback;
  bool from_config = false;
  PyRef size(ParseTransferArgs(self, args, nargs, kwnames, kwlist, "OO|O$O:upload",
                               kWriteBufferSizeKey, &path, &stream, &callback,
                               &from_config));
  if (!size) return nullptr;
  PyRef file(OpenInStore(self, path, "wb"));
  if (!file) return nullptr;
  return WithBlock(file.get(), [&](PyObject* f) {
    return CallTransfer(f, "upload", stream, size.get(), callback);
  });
}

PyObject* FileSystem_copy_file(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* const kwlist[] = {"src", "dest", "buffer_size",
                                       "callback", nullptr};
  PyObject *src, *dest, *callback;
  bool from_config = false;
  PyRef size(ParseTransferArgs(self, args, nargs, kwnames, kwlist, "OO|O$O:copy_file",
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

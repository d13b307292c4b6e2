// FileSystem: the Python type over one connection of the native client
// (FileSystem.cpp). Every function needs the GIL; an int result is 0, or -1
// with an exception set, unless it says otherwise.
#ifndef EXTENSION_FILESYSTEM_H_
#define EXTENSION_FILESYSTEM_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>

#include "client/OvkConfig.h"
#include "client/OvkFileSystem.h"

// A FileSystem instance. Fields are plain C++ members constructed in
// tp_new and destroyed in tp_dealloc.
struct FileSystemObject {
  PyObject_HEAD
  // The native client; never null after construction succeeded. Other
  // native code may share it (FileSystem_unwrap).
  std::shared_ptr<OvkFileSystem> client;
  // The URI and user as last given to _connect, after conversion.
  std::string uri;
  std::string user;
  // The map of the Config last given to _connect (shared, not copied);
  // null until then. Transfers read buffer sizes from it.
  std::shared_ptr<OvkConfig> config;
};
extern PyTypeObject FileSystem_Type;
int FileSystem_Ready(PyObject* module);
// Binds the module function connect().
int FileSystem_BindConnect(PyObject* module);

// The native-method table of FileSystem, published as the capsule
// "pyorvik._fs.FileSystem._native_methods" for other native modules. The
// entries from _connect on honour Python-level overrides.
struct FileSystemNativeMethods {
  PyObject* (*wrap)(std::shared_ptr<OvkFileSystem> client);
  std::shared_ptr<OvkFileSystem> (*unwrap)(PyObject* self);
  std::shared_ptr<OvkFileSystem> (*unwrap_safe)(PyObject* obj);
  PyObject* (*connect)(PyObject* self, PyObject* uri, PyObject* user,
                       PyObject* config);
  // mkdir, remove, rename, exists: 1 true, 0 false, -1 error.
  int (*mkdir)(PyObject* self, PyObject* path, bool recursive);
  int (*remove)(PyObject* self, PyObject* path, bool recursive);
  int (*rename)(PyObject* self, PyObject* src, PyObject* dst);
  // A FileInfo (or subclass) or None.
  PyObject* (*get_file_info)(PyObject* self, PyObject* path);
  int (*exists)(PyObject* self, PyObject* path);
  PyObject* (*listdir)(PyObject* self, PyObject* path, bool recursive);
  PyObject* (*open)(PyObject* self, PyObject* path, PyObject* mode,
                    PyObject* buffer_size);
};
extern FileSystemNativeMethods FileSystem_native_methods;

// A new FileSystem on client; ValueError for an empty pointer.
PyObject* FileSystem_wrap(std::shared_ptr<OvkFileSystem> client);
std::shared_ptr<OvkFileSystem> FileSystem_unwrap(PyObject* self);
// Empty pointer with TypeError "Expected FileSystem instance, got {0}".
std::shared_ptr<OvkFileSystem> FileSystem_unwrap_safe(PyObject* obj);
// _connect through the override check: the result of the call.
PyObject* FileSystem_call_connect(PyObject* self, PyObject* uri,
                                  PyObject* user, PyObject* config);

#endif  // EXTENSION_FILESYSTEM_H_

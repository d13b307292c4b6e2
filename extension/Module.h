// What the module object offers the rest of the module (Module.cpp): its
// globals and built-ins, looked up by name, and the publication of its
// static types. All functions need the GIL; a PyObject* result is a new
// reference, or nullptr with an exception set.
#ifndef EXTENSION_MODULE_H_
#define EXTENSION_MODULE_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Looks a name up in the module's globals at call time, so that rebinding a
// global (FileType, frombytes, ...) is seen by the code that uses it.
PyObject* FsGlobal(const char* name);
// The built-ins the module looked up at initialisation (print, open, ...).
PyObject* FsBuiltin(const char* name);

// Each type's Ready function readies its type and publishes it on the
// module; the module's exec step calls them in publication order.

// A static type object with its name and instance size set and every other
// slot empty, for the caller to fill before PyType_Ready.
PyTypeObject NewStaticType(const char* name, Py_ssize_t basicsize);
// Readies type and publishes it on the module under name. 0, or -1 with an
// exception set.
int ReadyAndPublishType(PyObject* module, const char* name,
                        PyTypeObject* type);

#endif  // EXTENSION_MODULE_H_

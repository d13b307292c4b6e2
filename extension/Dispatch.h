// Overridable methods: the module's own native code calls these methods
// through the instance, so that a Python subclass or an instance attribute
// replacing them wins (Dispatch.cpp). Needs the GIL.
#ifndef EXTENSION_DISPATCH_H_
#define EXTENSION_DISPATCH_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Returns a new reference to the Python-level attribute `name` of self when
// it is something else than the module's own method `impl`; nullptr with no
// error set when the module's method applies; nullptr with an error set when
// the lookup failed (check PyErr_Occurred()).
PyObject* FindOverride(PyObject* self, PyTypeObject* own_type,
                       const char* name, PyCFunction impl);

#endif  // EXTENSION_DISPATCH_H_

// _Weakrefable: the base of Config, FileInfo and FileStream (Weakrefable.cpp).
// Every function needs the GIL; an int result is 0, or -1 with an exception
// set.
#ifndef EXTENSION_WEAKREFABLE_H_
#define EXTENSION_WEAKREFABLE_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The weak-reference list is the one slot every member of the family
// shares, at the same offset.
struct WeakrefableObject {
  PyObject_HEAD
  PyObject* weakreflist;  // owned by the interpreter's weakref machinery
};
extern PyTypeObject Weakrefable_Type;
int Weakrefable_Ready(PyObject* module);
// Binds the module-level function that unpickles _Weakrefable instances.
int Weakrefable_BindUnpickler(PyObject* module);
// Clears the weak references to self; the first step of every dealloc in
// the family.
void Weakrefable_ClearWeakrefs(PyObject* self);

#endif  // EXTENSION_WEAKREFABLE_H_

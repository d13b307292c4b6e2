// Argument parsing for the module's methods, which all take the vectorcall
// convention (METH_FASTCALL | METH_KEYWORDS): the interpreter hands over the
// positional arguments as an array and the keyword values after them, with
// their names in a tuple, so that a call builds neither an argument tuple nor
// a keyword dict. Needs the GIL.
#ifndef EXTENSION_METHODARGS_H_
#define EXTENSION_METHODARGS_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

// The parameters of a METH_FASTCALL | METH_KEYWORDS method after self.
#define OVK_FASTCALL_ARGS PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames

// Parses a call's arguments as PyArg_ParseTupleAndKeywords would with a
// format of objects only: "O" per parameter, "|" before the optional ones,
// "$" before the keyword-only ones, ":name" last; kwlist names every
// parameter, in order, and ends with nullptr. Each argument given lands,
// borrowed, in its slot; the slots of the others keep what they held, so
// they carry the defaults. False with TypeError set, worded as the
// interpreter words it, when the call does not fit.
// The most parameters a method of the module takes.
constexpr size_t kMaxMethodArgs = 16;

bool ParseArgSlots(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   const char* format, const char* const* kwlist, PyObject** slots[],
                   size_t slot_count);

template <typename... Slots>
bool ParseArgs(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               const char* format, const char* const* kwlist, Slots... slots) {
  static_assert(sizeof...(slots) <= kMaxMethodArgs, "too many parameters");
  PyObject** slot_array[] = {slots...};
  return ParseArgSlots(args, nargs, kwnames, format, kwlist, slot_array,
                       sizeof...(slots));
}

#endif  // EXTENSION_METHODARGS_H_

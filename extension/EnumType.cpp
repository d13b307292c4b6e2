/*
 * Builds a Python enum class at run time through the enum module's functional form. It fetches the
 * base class by name, collects the members as (name, value) pairs, and calls base(name, pairs,
 * module="_fs"). Each step returns nullptr at its first failure, leaving that step's error set.
 */
#include "extension/EnumType.h"

#include "extension/PyRef.h"

PyObject* NewEnumType(const char* base, const char* name, const EnumMember* members,
                      size_t count, const char* doc) {
  PyRef enum_module(PyImport_ImportModule("enum"));
  if (!enum_module) return nullptr;
  PyRef base_type(PyObject_GetAttrString(enum_module.get(), base));
  if (!base_type) return nullptr;
  PyRef pairs(PyList_New(0));
  if (!pairs) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    PyRef pair(Py_BuildValue("(sl)", members[i].name, members[i].value));
    if (!pair || PyList_Append(pairs.get(), pair.get()) < 0) return nullptr;
  }
  PyRef args(Py_BuildValue("(sO)", name, pairs.get()));
  PyRef kwargs(Py_BuildValue("{ss}", "module", "_fs"));
  if (!args || !kwargs) return nullptr;
  PyRef type(PyObject_Call(base_type.get(), args.get(), kwargs.get()));
  if (!type) return nullptr;
  PyRef docstring(PyUnicode_FromString(doc));
  // __doc__ is set afterwards because the functional call takes no docstring.
  if (!docstring || PyObject_SetAttrString(type.get(), "__doc__", docstring.get()) < 0) {
    return nullptr;
  }
  return type.release();
}

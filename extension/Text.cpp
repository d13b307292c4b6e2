/*
 * Converts between str and bytes, always as UTF-8, for the module's Python-level text helpers.
 * Compat_ToBytes and Compat_FromBytes do the work. The static fastcall wrappers parse their
 * arguments with ParseArgs and then call those two, or, for encode_file_path, repeat the same
 * encoding. The PyMethodDef records at the end expose the wrappers to Python.
 */
#include "extension/Text.h"
#include "extension/MethodArgs.h"

// A str is encoded strictly, so lone surrogates raise UnicodeEncodeError. Any other object, bytes
// or not, is returned unchecked as a new reference.
PyObject* Compat_ToBytes(PyObject* o) {
  if (PyUnicode_Check(o)) {
    return PyUnicode_AsEncodedString(o, "utf8", nullptr);
  }
  Py_INCREF(o);
  return o;
}

// Calls the object's own decode method, so any object that has one is accepted; "replace" turns
// undecodable bytes into U+FFFD instead of raising.
PyObject* Compat_FromBytes(PyObject* o, bool safe) {
  if (safe) {
    return PyObject_CallMethod(o, "decode", "ss", "utf8", "replace");
  }
  return PyObject_CallMethod(o, "decode", "s", "utf8");
}

static PyObject* tobytes(PyObject*, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"o", nullptr};
  PyObject* o = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "O:tobytes", kwlist, &o)) {
    return nullptr;
  }
  return Compat_ToBytes(o);
}

static PyObject* frombytes(PyObject*, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"o", "safe", nullptr};
  PyObject* o = nullptr;
  PyObject* safe = Py_False;
  // safe is keyword-only and defaults to False. Its truth value is tested, so a __bool__ that
  // raises fails the call.
  if (!ParseArgs(args, nargs, kwnames, "O|$O:frombytes", kwlist, &o, &safe)) {
    return nullptr;
  }
  const int truth = PyObject_IsTrue(safe);
  if (truth < 0) return nullptr;
  return Compat_FromBytes(o, truth != 0);
}

static PyObject* encode_file_path(PyObject*, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"path", nullptr};
  PyObject* path = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "O:encode_file_path", kwlist, &path)) {
    return nullptr;
  }
  // A str subclass is encoded too; bytes or any other object comes back unchanged.
  if (PyUnicode_Check(path)) {
    return PyUnicode_AsEncodedString(path, "utf-8", nullptr);
  }
  Py_INCREF(path);
  return path;
}

PyDoc_STRVAR(tobytes_doc,
             "tobytes(o)\n"
             "Encode a unicode or bytes string to bytes.\n"
             "\n"
             "    Parameters\n"
             "    ----------\n"
             "    o : str or bytes\n"
             "        Input string.\n");

PyDoc_STRVAR(frombytes_doc,
             "frombytes(o, *, safe=False)\n"
             "Decode the given bytestring to unicode.\n"
             "\n"
             "    Parameters\n"
             "    ----------\n"
             "    o : bytes-like\n"
             "        Input object.\n"
             "    safe : bool, default False\n"
             "        If true, replace undecodable bytes instead of raising.\n");

// OVK_METH casts the fastcall function to PyCFunction, and the flags tell CPython its real
// signature.
PyMethodDef Compat_tobytes_def = {
    "tobytes", OVK_METH(tobytes),
    METH_FASTCALL | METH_KEYWORDS, tobytes_doc};
PyMethodDef Compat_frombytes_def = {
    "frombytes",
    OVK_METH(frombytes),
    METH_FASTCALL | METH_KEYWORDS, frombytes_doc};
PyMethodDef Compat_encode_file_path_def = {
    "encode_file_path",
    OVK_METH(encode_file_path),
    METH_FASTCALL | METH_KEYWORDS,
    "encode_file_path(path) -> bytes\n\n"
    "path encoded as UTF-8 when it is a str; anything else is returned\n"
    "unchanged. Raises UnicodeEncodeError for a str with lone surrogates."};

// PyRef: the owner of one strong reference to a Python object, so that every
// exit path of a function releases what it holds. Needs the GIL wherever it
// releases a reference (destruction, reset, assignment).
#ifndef EXTENSION_PYREF_H_
#define EXTENSION_PYREF_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Construction from a raw pointer steals the reference.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }
  ~PyRef() { Py_XDECREF(obj_); }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : obj_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    reset(other.release());
    return *this;
  }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() {
    PyObject* obj = obj_;
    obj_ = nullptr;
    return obj;
  }
  // Steals obj and drops the reference held before.
  void reset(PyObject* obj = nullptr) {
    PyObject* old = obj_;
    obj_ = obj;
    Py_XDECREF(old);
  }

 private:
  PyObject* obj_ = nullptr;
};

#endif  // EXTENSION_PYREF_H_

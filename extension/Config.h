// Config: the Python type over one OvkConfig, the options of a connection
// (Config.cpp). Every function needs the GIL.
#ifndef EXTENSION_CONFIG_H_
#define EXTENSION_CONFIG_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "client/OvkConfig.h"
#include "extension/Weakrefable.h"

struct ConfigObject {
  WeakrefableObject base;
  std::shared_ptr<OvkConfig> config;  // never null once tp_new returned
};
extern PyTypeObject Config_Type;
// Readies Config and publishes it on the module. 0, or -1 with an exception
// set.
int Config_Ready(PyObject* module);
// A new Config sharing config; ValueError for an empty pointer.
PyObject* Config_wrap(std::shared_ptr<OvkConfig> config);
std::shared_ptr<OvkConfig> Config_unwrap(PyObject* self);
// nullptr with TypeError "Expected Config instance, got {0}" for others.
std::shared_ptr<OvkConfig> Config_unwrap_safe(PyObject* obj);

#endif  // EXTENSION_CONFIG_H_

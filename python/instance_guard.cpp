// Instances of the module's classes come into being constructed, or not at all.
//
// pybind11 splits making an instance into allocation (tp_new) and construction (__init__), and
// an instance that was allocated but never constructed holds no C++ object: pybind11 then hands
// its methods uninitialised memory, so `Arm.__new__(Arm).read_once()` or a command made that way
// and given to write_once would run on garbage. Every class of the module therefore gets a
// tp_new of its own that constructs the instance at once with the class's registered
// constructor (taking the call's arguments), and refuses, with pybind11's own words, a class
// that registers none. pybind11 ignores the second __init__ that the type call then makes, and
// the base's `__new__` refuses to make an instance of a class whose tp_new is not its own.
// Instances that the module hands out from C++ are made without tp_new and are not affected.
//
// The enums keep pybind11's tp_new: unpickling one allocates it bare and then sets its number,
// and a bare enum holds only that number, no object with pointers or sizes in it.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

#include "python/bindings.h"

namespace py = pybind11;

namespace veltor::python {
namespace {

extern "C" PyObject* constructingNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (info == nullptr) {
    PyErr_SetString(PyExc_TypeError, "not a class of _pyveltor");
    return nullptr;
  }
  // Borrowed; the registered class's own constructor, not one a Python subclass defines.
  PyObject* init = PyDict_GetItemString(info->type->tp_dict, "__init__");
  if (init == nullptr) {
    const std::string message =
        py::detail::get_fully_qualified_tp_name(type) + ": No constructor defined!";
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
  }
  PyObject* self = py::detail::make_new_instance(type);
  if (self == nullptr) return nullptr;
  const Py_ssize_t n = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  PyObject* call_args = PyTuple_New(n + 1);
  if (call_args == nullptr) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_INCREF(self);
  PyTuple_SET_ITEM(call_args, 0, self);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* arg = PyTuple_GET_ITEM(args, i);
    Py_INCREF(arg);
    PyTuple_SET_ITEM(call_args, i + 1, arg);
  }
  PyObject* result = PyObject_Call(init, call_args, kwargs);
  Py_DECREF(call_args);
  if (result == nullptr) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(result);
  return self;
}

}  // namespace

void guardInstanceCreation(py::module_& m) {
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    if (!PyType_Check(item.second.ptr())) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(item.second.ptr());
    const py::detail::type_info* info = py::detail::get_type_info(type);
    if (info == nullptr || info->type != type) continue;  // an exception type, not a class
    if (py::hasattr(item.second, "__members__")) continue;  // an enum
    type->tp_new = &constructingNew;
    PyType_Modified(type);
  }
}

}  // namespace veltor::python

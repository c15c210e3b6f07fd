// No instance of the module's classes hands its methods an object that was never constructed.
//
// pybind11 splits making an instance into allocation (tp_new) and construction (__init__). An
// instance that was allocated but not constructed holds no C++ object, and pybind11 would then
// hand its methods fresh uninitialised memory: `Arm.__new__(Arm).read_once()`, or a command made
// that way and given to write_once, would run on garbage. Two things close that road while
// leaving construction as Python runs it, so that a Python subclass's own __init__ takes its own
// arguments and calls super().__init__(...) with the base's:
//
// - Each class gets a tp_new of its own that only allocates, as pybind11's does, and refuses in
//   pybind11's words a class that registers no constructor. Being another function than the
//   base's, it also makes every `__new__` on the way up (pybind11's, object's) refuse to allocate
//   an instance of the class by itself, so instances are only made by calling the class.
// - An instance used before it was constructed (by its own subclass's __init__ before
//   super().__init__(), or kept from an __init__ that never called it) is refused with TypeError
//   where pybind11 would have handed out that memory: in the one place that does so, through the
//   class's allocation hook. After a call of the class, pybind11 itself refuses an instance
//   whose __init__ never constructed it ("... __init__() must be called when overriding
//   __init__").
//
// Instances that the module hands out from C++ are made without tp_new and always hold their
// object. The enums keep pybind11's tp_new: unpickling one allocates it bare and then sets its
// number, and a bare enum holds only that number, no object with pointers or sizes in it.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/bindings.h"

namespace py = pybind11;

namespace veltor::python {
namespace {

// The classes whose unconstructed instances are refused, each by a refusal of its own, since
// pybind11 gives the allocation hook only a size: the refusal names the class from its slot.
constexpr std::size_t kMaxGuardedClasses = 64;
std::array<PyTypeObject*, kMaxGuardedClasses> guarded{};

template <std::size_t I>
void* refuseUnconstructed(std::size_t) {
  throw py::type_error(py::detail::get_fully_qualified_tp_name(guarded[I]) +
                       ".__init__() must be called before the instance is used");
}

using Refusal = void* (*)(std::size_t);

template <std::size_t... I>
constexpr std::array<Refusal, sizeof...(I)> makeRefusals(std::index_sequence<I...>) {
  return {&refuseUnconstructed<I>...};
}

constexpr std::array<Refusal, kMaxGuardedClasses> refusals =
    makeRefusals(std::make_index_sequence<kMaxGuardedClasses>{});

// Whether the registered class has a constructor: pybind11 puts a function of its own under
// __init__ for one, while a class without leaves the slot wrapper of pybind11's refusing default.
bool hasConstructor(const py::detail::type_info* info) {
  PyObject* init = PyDict_GetItemString(info->type->tp_dict, "__init__");  // borrowed
  return init != nullptr && !PyObject_TypeCheck(init, &PyWrapperDescr_Type);
}

extern "C" PyObject* allocatingNew(PyTypeObject* type, PyObject*, PyObject*) {
  try {
    for (const py::detail::type_info* info : py::detail::all_type_info(type)) {
      if (!hasConstructor(info)) {
        const std::string message =
            py::detail::get_fully_qualified_tp_name(type) + ": No constructor defined!";
        PyErr_SetString(PyExc_TypeError, message.c_str());
        return nullptr;
      }
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // Only a layout for several bases allocates, and a layout that could not be made cannot be
    // deallocated either: such an instance is left alone rather than freed.
    reinterpret_cast<py::detail::instance*>(self)->allocate_layout();
    return self;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

}  // namespace

void guardInstanceCreation(py::module_& m) {
  std::size_t count = 0;
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    if (!PyType_Check(item.second.ptr())) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(item.second.ptr());
    py::detail::type_info* info = py::detail::get_type_info(type);
    if (info == nullptr || info->type != type) continue;  // an exception type, not a class
    if (py::hasattr(item.second, "__members__")) continue;  // an enum
    if (count == kMaxGuardedClasses) throw std::length_error("too many classes to guard");
    guarded[count] = type;
    info->operator_new = refusals[count];
    ++count;
    type->tp_new = &allocatingNew;
    PyType_Modified(type);
  }
}

}  // namespace veltor::python

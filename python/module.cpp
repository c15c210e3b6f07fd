// The entry point of _pyveltor and its module body.
//
// The module uses multi-phase initialisation: PyInit__pyveltor checks the interpreter and hands
// back the definition below; the interpreter then calls the create slot for the module object
// and the exec slot to fill it. Both slots keep a record in the interpreter's own dictionary, so
// that the module is made and registered once per interpreter: importing it again, also after
// `del sys.modules["_pyveltor"]` or through importlib.reload, gives the same object with nothing
// registered twice. pybind11's internals and the types registered in them are process-wide, so
// the module refuses any interpreter but the main one.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>

#include "python/bindings.h"
#include "python/interpreter_version.h"
#include "sdk/types.h"

namespace py = pybind11;

namespace veltor::python {

void bindModule(py::module_& m) {
  // The order is visible from Python and must not change: the exceptions come first, so that a
  // failure in any later step is already translated; the enums come before every class that
  // uses them; and a signature pybind11 writes into a docstring names a type by its Python class
  // only when that class was registered before it.

  // 1. docstring
  m.doc() = "libveltor Python bindings \u2014 variable-frequency arm control SDK";

  // 2. exceptions: Exception, NetworkException, ControlException, CommandException,
  //    InvalidOperationException, RealtimeException
  bindExceptions(m);

  // 3. enums: ControllerMode, FirmwareType, DeviceAccessStatus, DeviceCompatibility,
  //    ArmConnectionState, BusState, MotorRegister
  bindEnums(m);

  // 4. device records: Version, DeviceInfo, DeviceDescriptor, DeviceSelector
  bindDeviceRecords(m);

  // 5. discovery functions: discover_devices, wait_for_device
  bindDiscovery(m);

  // 6. records: TorqueFoldParameters, JointLimits, DeviceSettings, Duration, ArmState, ArmControl
  bindRecords(m);

  // 7. Arm: the static factories create, connect, connect_device, connect_by_serial,
  //    connect_by_name, then the methods
  bindArm(m);

  // 8. diagnostics: JointDiag, GripperDiag, ArmDiagnostics
  bindDiagnostics(m);

  // 9. command types (bindCommandTypes): JointMIT, JointPosVel, JointVel, JointPVT,
  //    CartesianPose, CartesianVelocities
  bindCommandTypes(m);

  // 10. active control (bindActiveControl, once per command type, in the order of step 9)
  bindActiveControl<JointMIT>(m, "ActiveJointMIT");
  bindActiveControl<JointPosVel>(m, "ActiveJointPosVel");
  bindActiveControl<JointVel>(m, "ActiveJointVel");
  bindActiveControl<JointPVT>(m, "ActiveJointPVT");
  bindActiveControl<CartesianPose>(m, "ActiveCartesianPose");
  bindActiveControl<CartesianVelocities>(m, "ActiveCartesianVelocities");

  // 11. Model
  bindModel(m);

  // 12. Gripper (bindGripper), with the class of its read_once's result just before it
  bindGripper(m);

  // No instance of any class above without its C++ object (it registers no name).
  guardInstanceCreation(m);
}

}  // namespace veltor::python

namespace {

constexpr const char* kBuiltFor = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

// The per-interpreter record: "modules" maps a module name to the module created under it,
// "completed" holds the names whose registration finished.
constexpr const char* kRecordKey = "veltor._pyveltor";

py::dict interpreterRecord() {
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (state == nullptr) throw py::import_error("the interpreter has no state dictionary");
  auto dict = py::reinterpret_borrow<py::dict>(state);
  if (!dict.contains(kRecordKey)) {
    py::dict record;
    record["modules"] = py::dict();
    record["completed"] = py::set();
    dict[kRecordKey] = record;
  }
  return dict[kRecordKey];
}

bool inMainInterpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

// Leaves ImportError set for an exception thrown while the module is made or filled.
void raiseImportError() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "initialization failed: unknown exception");
  }
}

PyObject* createModule(PyObject* spec, PyModuleDef*) noexcept {
  if (!inMainInterpreter()) {
    PyErr_SetString(PyExc_ImportError, "module _pyveltor does not support loading in subinterpreters");
    return nullptr;
  }
  try {
    PyObject* raw_name = PyObject_GetAttrString(spec, "name");
    if (raw_name == nullptr || !PyUnicode_Check(raw_name)) {
      Py_XDECREF(raw_name);
      PyErr_Clear();
      PyErr_SetString(PyExc_ImportError, "module spec is missing a name");
      return nullptr;
    }
    auto name = py::reinterpret_steal<py::str>(raw_name);
    py::dict modules = interpreterRecord()["modules"];
    if (modules.contains(name)) return py::object(modules[name]).release().ptr();
    auto module = py::reinterpret_steal<py::object>(PyModule_NewObject(name.ptr()));
    if (!module) throw py::error_already_set();
    modules[name] = module;
    return module.release().ptr();
  } catch (...) {
    raiseImportError();
    return nullptr;
  }
}

int execModule(PyObject* module) noexcept {
  std::optional<py::object> name;
  try {
    name = py::reinterpret_steal<py::object>(PyModule_GetNameObject(module));
    if (!*name) throw py::error_already_set();
    py::set completed = interpreterRecord()["completed"];
    if (completed.contains(*name)) return 0;
    auto m = py::reinterpret_borrow<py::module_>(module);
    veltor::python::bindModule(m);
    completed.add(*name);
    return 0;
  } catch (...) {
    raiseImportError();
  }
  // A module whose registration failed is forgotten, so that the next import starts again on a
  // fresh module instead of meeting the half-registered one.
  if (name && *name) {
    py::error_scope keep;  // the ImportError set above
    try {
      py::dict modules = interpreterRecord()["modules"];
      if (modules.contains(*name) && py::object(modules[*name]).ptr() == module) {
        PyDict_DelItem(modules.ptr(), name->ptr());
      }
    } catch (...) {
      PyErr_Clear();
    }
    PyErr_Clear();
  }
  return -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&createModule)},
    {Py_mod_exec, reinterpret_cast<void*>(&execModule)},
    {0, nullptr},
};

PyModuleDef kDefinition = {
    PyModuleDef_HEAD_INIT,
    "_pyveltor",  // m_name
    nullptr,      // m_doc: set by the module body
    0,            // m_size: no per-module state
    nullptr,      // m_methods: added by the module body
    kSlots,       // m_slots
    nullptr,      // m_traverse
    nullptr,      // m_clear
    nullptr,      // m_free
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__pyveltor() {
  if (auto mismatch = veltor::python::interpreterMismatch(kBuiltFor, Py_GetVersion())) {
    PyErr_SetString(PyExc_ImportError, mismatch->c_str());
    return nullptr;
  }
  // The internals belong to the main interpreter; in any other the create slot refuses.
  if (inMainInterpreter()) {
    try {
      py::detail::get_internals();
    } catch (...) {
      raiseImportError();
      return nullptr;
    }
  }
  return PyModuleDef_Init(&kDefinition);
}

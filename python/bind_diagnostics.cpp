// The diagnostics records. ArmDiagnostics.joints reads as a list of copies; .gripper is a view
// that keeps the diagnostics alive.
#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "sdk/types.h"

namespace py = pybind11;

namespace veltor::python {

// JointDiag and GripperDiag are registered in this call before ArmDiagnostics, and they must be
// registered by the time joints or gripper is read, since both reads cast to those classes.
void bindDiagnostics(py::module_& m) {
  // Registered under a Python name unlike the C++ one; every field is read-only, so a record made
  // from Python keeps its default values.
  py::class_<JointDiagnostics>(m, "JointDiag")
      .def(py::init<>())
      .def_readonly("healthy", &JointDiagnostics::healthy)
      .def_readonly("temp_c", &JointDiagnostics::temp_c);

  py::class_<GripperDiagnostics>(m, "GripperDiag")
      .def(py::init<>())
      .def_readonly("healthy", &GripperDiagnostics::healthy)
      .def_readonly("temp_c", &GripperDiagnostics::temp_c);

  py::class_<ArmDiagnostics>(m, "ArmDiagnostics")
      .def(py::init<>())
      .def_readonly("uptime_s", &ArmDiagnostics::uptime_s)
      .def_readonly("tick_count", &ArmDiagnostics::tick_count)
      .def_readonly("mode_entry_ms", &ArmDiagnostics::mode_entry_ms)
      .def_readonly("bus_healthy", &ArmDiagnostics::bus_healthy)
      .def_property_readonly("bus_state", [](const ArmDiagnostics& d) { return d.bus_state; })
      .def_readonly("tx_err_count", &ArmDiagnostics::tx_err_count)
      .def_readonly("rx_err_count", &ArmDiagnostics::rx_err_count)
      .def_property_readonly("joints",
                             [](const ArmDiagnostics& d) {
                               py::list joints;
                               // py::cast of a const lvalue copies, so each element is a record of
                               // its own: writing to it never reaches d, and an empty joints gives
                               // an empty list.
                               for (const JointDiagnostics& joint : d.joints) joints.append(py::cast(joint));
                               return joints;
                             })
      .def_property_readonly(
          "gripper", [](ArmDiagnostics& d) -> GripperDiagnostics& { return d.gripper; },
          py::return_value_policy::reference_internal);
}

}  // namespace veltor::python

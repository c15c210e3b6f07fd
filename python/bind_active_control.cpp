// The active-control classes and the gripper.
//
// An active-control object owns its SDK ActiveControl, which holds a share of the connection: it
// keeps streaming after the Python Arm (or Gripper) it came from is gone, and the connection
// closes when the last of them is collected. A Gripper owns nothing: it refers to the handle its
// Arm keeps and keeps that Arm alive. write_once takes only a command of its own kind, by
// reference, with no conversion; read_once and write_once return at once (a copy, a queued
// command).
#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "python/interruptible.h"
#include "sdk/arm.h"
#include "sdk/types.h"

namespace py = pybind11;

namespace veltor::python {

template <class Command>
void bindActiveControl(py::module_& m, const char* name) {
  using Active = ActiveControl<Command>;
  py::class_<Active>(m, name)
      .def("read_once", &Active::readOnce)
      .def("write_once", &Active::writeOnce, py::arg("command"));
}

template void bindActiveControl<JointMIT>(py::module_&, const char*);
template void bindActiveControl<JointPosVel>(py::module_&, const char*);
template void bindActiveControl<JointVel>(py::module_&, const char*);
template void bindActiveControl<JointPVT>(py::module_&, const char*);
template void bindActiveControl<CartesianPose>(py::module_&, const char*);
template void bindActiveControl<CartesianVelocities>(py::module_&, const char*);

void bindGripper(py::module_& m) {
  // What Gripper.read_once returns: the gripper's part of the newest state, made only by the SDK.
  py::class_<GripperState>(m, "GripperState")
      .def_readonly("q", &GripperState::q)
      .def_readonly("dq", &GripperState::dq)
      .def_readonly("tau", &GripperState::tau);

  py::class_<Gripper>(m, "Gripper")
      .def("read_once", &Gripper::readOnce)
      .def("start_joint_mit_control", interruptibly(&Gripper::startJointMITControl));
}

}  // namespace veltor::python

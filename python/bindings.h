// The registration steps of the module body. Each step is a function of its own, in a source
// file of its own (bind_<step>.cpp), called by bindModule in the module's fixed order.
#pragma once

#include <pybind11/pybind11.h>

namespace veltor::python {

// The module body: registers every Python-visible name, in order.
void bindModule(pybind11::module_& m);

// The six exception types and their translators.
void bindExceptions(pybind11::module_& m);

// The SDK's enums, each with its members.
void bindEnums(pybind11::module_& m);

// Version, DeviceInfo, DeviceDescriptor and DeviceSelector.
void bindDeviceRecords(pybind11::module_& m);

// discover_devices and wait_for_device.
void bindDiscovery(pybind11::module_& m);

// TorqueFoldParameters, JointLimits, DeviceSettings, Duration, ArmState and ArmControl.
void bindRecords(pybind11::module_& m);

// The class Arm: its static factories, then its methods.
void bindArm(pybind11::module_& m);

// JointDiag, GripperDiag and ArmDiagnostics.
void bindDiagnostics(pybind11::module_& m);

// The six command records.
void bindCommandTypes(pybind11::module_& m);

// The active-control class of one command type, under its Python name (ActiveJointMIT, ...);
// defined for the six command types.
template <class Command>
void bindActiveControl(pybind11::module_& m, const char* name);

// After every registration: each class of the module makes its instances only when it is called
// and refuses to make them when it registers no constructor, and an instance used before its
// __init__ constructed it raises TypeError, so that no method runs without its C++ object.
void guardInstanceCreation(pybind11::module_& m);

// The class Model over the kinematics and dynamics kernels.
void bindModel(pybind11::module_& m);

// GripperState, then Gripper.
void bindGripper(pybind11::module_& m);

}  // namespace veltor::python

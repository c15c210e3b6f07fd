// The settings and state records: TorqueFoldParameters, JointLimits, DeviceSettings, Duration and
// ArmState; and ArmControl, the control loop's handle, which Python can name but never receives
// (the blocking loops are not bound).
//
// The list elements read from DeviceSettings.torque_fold and .joint_limits are views that keep the
// settings alive and write through to them; gravity_scale reads as a list of copies. ArmState's
// arrays are new float32 arrays per read, owning their copy.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "python/bindings.h"
#include "python/sequence.h"
#include "sdk/arm.h"
#include "sdk/types.h"

namespace py = pybind11;

namespace veltor::python {
namespace {

// A list of views of the elements of `items`, each keeping `owner` alive.
template <class T, std::size_t N>
py::list elementViews(std::array<T, N>& items, py::handle owner) {
  py::list views;
  for (T& item : items) views.append(py::cast(&item, py::return_value_policy::reference_internal, owner));
  return views;
}

template <std::size_t N>
py::array_t<float> floats(const std::array<float, N>& values) {
  return py::array_t<float>(static_cast<py::ssize_t>(N), values.data());
}

// The duration in whole microseconds; a span the count cannot hold (negative, not a number, or
// beyond 64 bits) is refused instead of being converted with undefined results.
uint64_t wholeMicroseconds(const Duration& d) {
  const double us = d.ms * 1000.0;
  if (!(us > -1.0 && us < 18446744073709551616.0)) {
    throw py::value_error(py::repr(py::float_(d.ms)).cast<std::string>() +
                          " ms is no unsigned count of microseconds");
  }
  return d.toMicroseconds();
}

std::string durationText(const Duration& d) {
  // "%f" of the largest double is a little over 300 digits.
  char text[400];
  std::snprintf(text, sizeof text, "%fms", d.ms);
  return text;
}

}  // namespace

void bindRecords(py::module_& m) {
  py::class_<TorqueFoldParameters>(m, "TorqueFoldParameters")
      .def(py::init<>())
      .def_readwrite("continuous_torque", &TorqueFoldParameters::continuous_torque)
      .def_readwrite("peak_torque", &TorqueFoldParameters::peak_torque)
      .def_readwrite("thermal_capacity", &TorqueFoldParameters::thermal_capacity)
      .def_readwrite("torque_ramp_rate", &TorqueFoldParameters::torque_ramp_rate);

  py::class_<JointLimits>(m, "JointLimits")
      .def(py::init<>())
      .def_readwrite("min", &JointLimits::min)
      .def_readwrite("max", &JointLimits::max);

  py::class_<DeviceSettings>(m, "DeviceSettings")
      .def(py::init<>())
      .def_readwrite("firmware_period_us", &DeviceSettings::firmware_period_us)
      .def_property(
          "gravity_scale",
          [](const DeviceSettings& s) { return FixedSequence<float, 6>{s.gravity_scale}; },
          [](DeviceSettings& s, const FixedSequence<float, 6>& v) { s.gravity_scale = v.values; })
      .def_property(
          "torque_fold",
          [](py::object self) { return elementViews(self.cast<DeviceSettings&>().torque_fold, self); },
          [](DeviceSettings& s, const FixedSequence<TorqueFoldParameters, 7>& v) {
            s.torque_fold = v.values;
          })
      .def_property(
          "joint_limits",
          [](py::object self) { return elementViews(self.cast<DeviceSettings&>().joint_limits, self); },
          [](DeviceSettings& s, const FixedSequence<JointLimits, 6>& v) { s.joint_limits = v.values; });

  py::class_<Duration>(m, "Duration")
      .def(py::init<>())
      .def("to_sec", &Duration::toSeconds)
      .def("to_msec", &Duration::toMilliseconds)
      .def("to_usec", &wholeMicroseconds)
      .def("__repr__", &durationText);

  py::class_<ArmState>(m, "ArmState")
      .def(py::init<>())
      .def_readwrite("time", &ArmState::time)
      .def_readwrite("seq", &ArmState::seq)
      .def_readwrite("mode", &ArmState::mode)
      .def_readwrite("source_timestamp_us", &ArmState::source_timestamp_us)
      .def_readwrite("errors", &ArmState::errors)
      .def_property_readonly("q", [](const ArmState& s) { return floats(s.q); })
      .def_property_readonly("dq", [](const ArmState& s) { return floats(s.dq); })
      .def_property_readonly("tau", [](const ArmState& s) { return floats(s.tau); })
      .def_property_readonly("base_gravity", [](const ArmState& s) { return floats(s.base_gravity); })
      .def_property_readonly("O_T_EE", [](const ArmState& s) { return floats(s.O_T_EE); })
      .def_property_readonly("F_ext", [](const ArmState& s) { return floats(s.F_ext); })
      .def_readonly("gripper_q", &ArmState::gripper_q)
      .def_readonly("gripper_dq", &ArmState::gripper_dq)
      .def_readonly("gripper_tau", &ArmState::gripper_tau);

  py::class_<ArmControl>(m, "ArmControl")
      .def("firmware_period", &ArmControl::firmwarePeriod)
      .def("state_age", &ArmControl::stateAge)
      .def("estimated_latency", &ArmControl::estimatedLatency)
      .def("receive_jitter_us", &ArmControl::receiveJitterUs)
      .def("receive_hz", &ArmControl::receiveHz)
      .def("finish_motion", &ArmControl::finishMotion)
      .def("stop_control", &ArmControl::stopControl);
}

}  // namespace veltor::python

// The six command records. Each array property reads as a new float32 array and takes a NumPy
// array: lists are refused, and NumPy converts it to C-contiguous float32 under its safe casting
// rule (bool, 8- and 16-bit integers and float16 pass; float64 and wider integers are refused
// with NumPy's TypeError). The first elements in C order fill the field, whatever the shape.
//
// The records are streamed to the arm as they are, so an array with fewer elements than the
// field (a 0-d array, three values for q) is refused with ValueError before anything is copied:
// reading past its end would send whatever memory follows.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "python/bindings.h"
#include "sdk/types.h"

namespace py = pybind11;

namespace veltor::python {
namespace {

template <std::size_t N>
void store(std::array<float, N>& field, const py::array& value, const char* name) {
  auto& api = py::detail::npy_api::get();
  // No forced cast: NumPy refuses what does not convert safely, and its error is raised as is.
  PyObject* raw = api.PyArray_FromAny_(
      value.ptr(), py::dtype::of<float>().release().ptr(), 0, 0,
      py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_,
      nullptr);
  if (raw == nullptr) throw py::error_already_set();
  auto converted = py::reinterpret_steal<py::array_t<float>>(raw);
  if (converted.size() < static_cast<py::ssize_t>(N)) {
    throw py::value_error(std::string(name) + " must hold at least " + std::to_string(N) +
                          " elements, got " + std::to_string(converted.size()));
  }
  std::copy_n(converted.data(), N, field.begin());
}

template <class Record, std::size_t N>
void arrayProperty(py::class_<Record>& cls, const char* name, std::array<float, N> Record::*field) {
  cls.def_property(
      name,
      [field](const Record& r) {
        const std::array<float, N>& values = r.*field;
        return py::array_t<float>(static_cast<py::ssize_t>(N), values.data());
      },
      [field, name](Record& r, const py::array& value) { store(r.*field, value, name); });
}

template <class Record>
py::class_<Record> commandClass(py::module_& m, const char* name) {
  py::class_<Record> cls(m, name);
  cls.def(py::init<>());
  return cls;
}

template <class Record>
void motionFinished(py::class_<Record>& cls) {
  cls.def_readwrite("motion_finished", &Record::motion_finished);
}

}  // namespace

void bindCommandTypes(py::module_& m) {
  auto mit = commandClass<JointMIT>(m, "JointMIT");
  arrayProperty(mit, "q", &JointMIT::q);
  arrayProperty(mit, "dq", &JointMIT::dq);
  arrayProperty(mit, "tau", &JointMIT::tau);
  arrayProperty(mit, "kp", &JointMIT::kp);
  arrayProperty(mit, "kd", &JointMIT::kd);
  mit.def_readwrite("firmware_gravity", &JointMIT::firmware_gravity);
  motionFinished(mit);

  auto posvel = commandClass<JointPosVel>(m, "JointPosVel");
  arrayProperty(posvel, "q", &JointPosVel::q);
  arrayProperty(posvel, "dq", &JointPosVel::dq);
  motionFinished(posvel);

  auto vel = commandClass<JointVel>(m, "JointVel");
  arrayProperty(vel, "dq", &JointVel::dq);
  motionFinished(vel);

  auto pvt = commandClass<JointPVT>(m, "JointPVT");
  arrayProperty(pvt, "q", &JointPVT::q);
  arrayProperty(pvt, "dq_limit", &JointPVT::dq_limit);
  arrayProperty(pvt, "current_limit_norm", &JointPVT::current_limit_norm);
  motionFinished(pvt);

  auto pose = commandClass<CartesianPose>(m, "CartesianPose");
  arrayProperty(pose, "T", &CartesianPose::T);
  arrayProperty(pose, "kp", &CartesianPose::kp);
  arrayProperty(pose, "kd", &CartesianPose::kd);
  motionFinished(pose);

  auto velocities = commandClass<CartesianVelocities>(m, "CartesianVelocities");
  arrayProperty(velocities, "v", &CartesianVelocities::v);
  arrayProperty(velocities, "kp", &CartesianVelocities::kp);
  arrayProperty(velocities, "kd", &CartesianVelocities::kd);
  motionFinished(velocities);
}

}  // namespace veltor::python

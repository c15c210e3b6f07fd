// The class Model: the kinematics and dynamics kernels on NumPy float32 arrays.
//
// Each argument is converted to a C-contiguous float32 array with forced casting, so lists,
// tuples, arrays of any real dtype and non-contiguous views all work, and only the converted
// data is read, whatever its shape. The kernels read a fixed number of elements, so an argument
// that holds fewer (None and scalars convert to a single element) is refused with ValueError
// before anything is computed. Each result is a new one-dimensional float32 array.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "model/model.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace veltor::python {
namespace {

using Arm = veltor::Model<veltor::SkelmoreTraits>;
using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The data of `arg`, which must hold at least `count` elements.
const float* elements(const Floats& arg, const char* name, py::ssize_t count) {
  if (arg.size() < count) {
    throw py::value_error(std::string(name) + " must hold at least " + std::to_string(count) +
                          " elements, got " + std::to_string(arg.size()));
  }
  return arg.data();
}

// A new result array and its data; mutable_data refuses a result that is not writeable.
template <py::ssize_t N>
struct Result {
  py::array_t<float> array{N};
  float* data = array.mutable_data();
};

}  // namespace

void bindModel(py::module_& m) {
  py::class_<Arm>(m, "Model")
      .def(py::init<>())
      .def(
          "fk",
          [](const Arm& arm, const Floats& q) {
            const float* qd = elements(q, "q", 6);
            Result<16> out;
            arm.fk(qd, out.data);
            return out.array;
          },
          py::arg("q"))
      .def(
          "zero_jacobian",
          [](const Arm& arm, const Floats& q) {
            const float* qd = elements(q, "q", 6);
            Result<36> out;
            arm.zeroJacobian(qd, out.data);
            return out.array;
          },
          py::arg("q"))
      .def(
          "body_jacobian",
          [](const Arm& arm, const Floats& q) {
            const float* qd = elements(q, "q", 6);
            Result<36> out;
            arm.bodyJacobian(qd, out.data);
            return out.array;
          },
          py::arg("q"))
      .def(
          "mass",
          [](const Arm& arm, const Floats& q) {
            const float* qd = elements(q, "q", 6);
            Result<36> out;
            arm.mass(qd, out.data);
            return out.array;
          },
          py::arg("q"))
      .def(
          "gravity",
          [](const Arm& arm, const Floats& q, const Floats& g_vec) {
            const float* qd = elements(q, "q", 6);
            const float* gd = elements(g_vec, "g_vec", 3);
            Result<6> out;
            arm.gravity(qd, gd, out.data);
            return out.array;
          },
          py::arg("q"), py::arg("g_vec"))
      .def(
          "coriolis",
          [](const Arm& arm, const Floats& q, const Floats& dq) {
            const float* qd = elements(q, "q", 6);
            const float* dqd = elements(dq, "dq", 6);
            Result<6> out;
            arm.coriolis(qd, dqd, out.data);
            return out.array;
          },
          py::arg("q"), py::arg("dq"));
}

}  // namespace veltor::python

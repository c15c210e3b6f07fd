// Fixed-size sequence arguments: a setter or function parameter of type FixedSequence<T, N>
// takes a Python iterable of exactly N elements that each convert to T, and receives them as a
// std::array<T, N>.
//
//   .def_property("gravity_scale", getter,
//                 [](Settings& s, const FixedSequence<float, 6>& v) { s.gravity_scale = v.values; })
//
// Accepted: any iterable except str, bytes, type objects and dicts (a dict iterates over its
// keys, so {joint: value} would store the joint numbers; its values() view is taken). A sequence
// (list, tuple, NumPy array, ...) is read in place; any other iterable (a generator, a set, a dict
// view, a map or zip object, an iterator) only when the call allows conversion, the default, and
// then at most N + 1 of its items are taken, so an endless one is refused instead of drained
// forever. Every element is converted before anything is handed over, so a refused argument
// (wrong kind, wrong length, an element that does not convert) leaves the caller's record
// untouched and makes pybind11 raise its TypeError for incompatible arguments. Elements of a
// bound class are copied out of their Python objects.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

namespace veltor::python {

template <class T, std::size_t N>
struct FixedSequence {
  std::array<T, N> values{};
};

namespace detail {

// The first `limit` items of the iterable `o` (fewer when it ends sooner) as a list; none when
// iterating fails.
inline pybind11::object takeItems(PyObject* o, std::size_t limit) {
  auto iterator = pybind11::reinterpret_steal<pybind11::object>(PyObject_GetIter(o));
  if (!iterator) return {};
  pybind11::list items;
  while (items.size() < limit) {
    auto item = pybind11::reinterpret_steal<pybind11::object>(PyIter_Next(iterator.ptr()));
    if (!item) break;
    items.append(item);
  }
  if (PyErr_Occurred()) return {};
  return items;
}

}  // namespace detail
}  // namespace veltor::python

namespace pybind11::detail {

template <class T, std::size_t N>
struct type_caster<veltor::python::FixedSequence<T, N>> {
  using Value = veltor::python::FixedSequence<T, N>;

  PYBIND11_TYPE_CASTER(Value, const_name("Annotated[Sequence[") + make_caster<T>::name +
                                  const_name("], FixedSize(") + const_name<N>() +
                                  const_name(")]"));

  bool load(handle src, bool convert) {
    PyObject* o = src.ptr();
    if (o == nullptr || PyType_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) || PyDict_Check(o)) {
      return false;
    }
    object seq;
    if (PySequence_Check(o)) {
      seq = reinterpret_borrow<object>(src);
    } else if (convert) {
      seq = veltor::python::detail::takeItems(o, N + 1);
      if (!seq) {
        PyErr_Clear();
        return false;
      }
    } else {
      return false;
    }
    const Py_ssize_t size = PySequence_Size(seq.ptr());
    if (size < 0) {
      PyErr_Clear();
      return false;
    }
    if (static_cast<std::size_t>(size) != N) return false;

    Value converted;
    for (std::size_t i = 0; i < N; ++i) {
      auto item = reinterpret_steal<object>(PySequence_GetItem(seq.ptr(), static_cast<Py_ssize_t>(i)));
      if (!item) {
        PyErr_Clear();
        return false;
      }
      make_caster<T> element;
      if (!element.load(item, convert)) return false;
      // A bound class's caster takes None as a null pointer; that is no element.
      T* p = cast_op<T*>(element);
      if (p == nullptr) return false;
      converted.values[i] = *p;
    }
    value = converted;
    return true;
  }

  // A new list of copies: the value may be a temporary, so no element may refer into it.
  static handle cast(const Value& src, return_value_policy, handle parent) {
    list out(N);
    for (std::size_t i = 0; i < N; ++i) {
      object element = reinterpret_steal<object>(
          make_caster<T>::cast(src.values[i], return_value_policy::copy, parent));
      if (!element) return handle();
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), element.release().ptr());
    }
    return out.release();
  }
};

}  // namespace pybind11::detail

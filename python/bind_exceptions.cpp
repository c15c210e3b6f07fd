// The module's exception types. Each is a direct subclass of RuntimeError with no hierarchy
// among them, so that a handler for the module's Exception does not catch a NetworkException.
//
// pybind11 keeps the translators process-wide and tries the newest first. Registering the base
// first and its subclasses after it lets each subclass reach its own type, while the members of
// the family without a Python type of their own (ProtocolException,
// IncompatibleVersionException) fall through to the base's translator.
#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "sdk/exception.h"

namespace py = pybind11;

namespace veltor::python {
namespace {

template <class Native>
void registerException(py::module_& m, const char* name) {
  auto& type = py::register_exception<Native>(m, name, PyExc_RuntimeError);
  // pybind11 makes each type once per process and sets the attribute only then; a module made
  // again after a failed registration must still get it.
  if (!py::hasattr(m, name)) m.attr(name) = type;
}

}  // namespace

void bindExceptions(py::module_& m) {
  registerException<veltor::Exception>(m, "Exception");
  registerException<veltor::NetworkException>(m, "NetworkException");
  registerException<veltor::ControlException>(m, "ControlException");
  registerException<veltor::CommandException>(m, "CommandException");
  registerException<veltor::InvalidOperationException>(m, "InvalidOperationException");
  registerException<veltor::RealtimeException>(m, "RealtimeException");
}

}  // namespace veltor::python

// Blocking SDK calls that Ctrl-C stops.
//
// The module keeps the interpreter lock through every call, the waits for a controller included,
// so Python cannot run its signal handlers while one waits. The call asks instead: it installs
// the SDK's interruption check (sdk/interrupt.h) for its duration, and the SDK's waits use it at
// least every 50 ms to run the pending handlers. When one raises (KeyboardInterrupt for Ctrl-C),
// the SDK gives its operation up as a timed-out wait does and unwinds, and the call raises that
// exception. Handlers run only in the main thread, as everywhere in Python.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "sdk/interrupt.h"

namespace veltor::python {

// Whether the call is to stop: a signal handler has raised. The exception stays set while the SDK
// unwinds (which touches no Python object), so every later look says stop as well.
inline bool signalHandlerRaised(void*) {
  return PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0;
}

// Runs `call()` so that a signal handler that raises stops it; the handler's exception is then
// raised in its place.
template <class Call>
decltype(auto) interruptible(Call&& call) {
  const detail::InterruptScope watch(&signalHandlerRaised, nullptr);
  try {
    return std::forward<Call>(call)();
  } catch (const detail::Interrupted&) {
    throw pybind11::error_already_set();
  }
}

// A method of an SDK class as a function of the object and the method's parameters, called
// through interruptible; to bind in place of the method itself (same signature for Python).
template <class Result, class Class, class... Params>
auto interruptibly(Result (Class::*method)(Params...)) {
  return [method](Class& self, Params... params) -> Result {
    return interruptible([&]() -> Result { return (self.*method)(std::forward<Params>(params)...); });
  };
}

}  // namespace veltor::python

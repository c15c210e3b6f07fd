// The interpreter check made before anything else when the module is imported: the module runs
// only under the major.minor release it was compiled for, whatever the patch level.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltor::python {

// The ImportError text when `running` (the interpreter's full version text, as Py_GetVersion
// gives it) is not a release of `built` ("3.11"), none when it is. "3.11.0" and "3.11.9 (main)"
// pass; "3.10.4", "3.12.1" and "3.110.0" do not: the text after the prefix must not go on with a
// digit.
inline std::optional<std::string> interpreterMismatch(std::string_view built,
                                                      std::string_view running) {
  const bool prefix = running.substr(0, built.size()) == built;
  const bool longer = running.size() > built.size() && running[built.size()] >= '0' &&
                      running[built.size()] <= '9';
  if (prefix && !longer) return std::nullopt;
  std::string text = "Python version mismatch: module was compiled for Python ";
  text += built;
  text += ", but the interpreter version is incompatible: ";
  text += running;
  text += ".";
  return text;
}

}  // namespace veltor::python

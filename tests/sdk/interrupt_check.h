#pragma once
// An interruption check for the tests of stopped waits, installed with detail::InterruptScope:
//
//   StopCheck stop([&](int asks) { return sim.requests(OKP_ARM_RPC_home) >= 1; });
//   detail::InterruptScope watch(&StopCheck::ask, &stop);
//
// It says stop when its rule holds for the number of asks so far (counting this one), and keeps
// saying it, as the Python module's check does once a signal handler has raised.

#include <functional>
#include <utility>

namespace veltor::testing {

class StopCheck {
 public:
  explicit StopCheck(std::function<bool(int asks)> rule) : rule_(std::move(rule)) {}

  static bool ask(void* self) {
    auto& check = *static_cast<StopCheck*>(self);
    ++check.asks_;
    check.stopped_ = check.stopped_ || check.rule_(check.asks_);
    return check.stopped_;
  }

  int asks() const { return asks_; }

 private:
  std::function<bool(int)> rule_;
  int asks_ = 0;
  bool stopped_ = false;
};

}  // namespace veltor::testing

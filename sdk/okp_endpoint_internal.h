// What the endpoint's sources share: the clock helpers and the finite-value checks.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace veltor::detail {

// The steady clock in milliseconds, truncated to 32 bits (the executor's clock).
inline uint32_t s_nowMs() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ns) / 1000000u);
}

// Milliseconds from now until deadline on the wrapping 32-bit clock; 0 once it has passed. Every
// deadline test compares this with 0, so deadlines survive the clock's wrap.
inline uint32_t s_until(uint32_t now, uint32_t deadline) {
  const auto left = static_cast<int32_t>(deadline - now);
  return left < 0 ? 0u : static_cast<uint32_t>(left);
}

template <size_t N>
bool s_allFinite(const std::array<float, N>& values) {
  for (const float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

template <size_t N>
bool s_allFinite(const float (&values)[N]) {
  for (const float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace veltor::detail

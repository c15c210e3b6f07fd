#include "sdk/latency.h"

#include <chrono>
#include <cmath>

namespace veltor::detail {

uint64_t s_nowUs() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point epoch = Clock::now();
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count();
  return ns <= 0 ? 0 : static_cast<uint64_t>(ns) / 1000u;
}

void LatencyEstimator::markReceived(uint64_t latencyReferenceUs, uint64_t hostUs) {
  lastReceiveUs_ = hostUs;
  if (previousReceiveUs_ != 0) {
    intervals_[next_] = hostUs - previousReceiveUs_;
    next_ = (next_ + 1) % kIntervals;
    if (count_ < kIntervals) ++count_;
    if (count_ >= 4) {
      double sum = 0.0;
      for (int32_t i = 0; i < count_; ++i) sum += static_cast<double>(intervals_[i]);
      const double mean = sum / count_;
      double squares = 0.0;
      for (int32_t i = 0; i < count_; ++i) {
        const double d = static_cast<double>(intervals_[i]) - mean;
        squares += d * d;
      }
      jitterUs_ = std::sqrt(squares / count_);
    }
  }
  previousReceiveUs_ = hostUs;

  // A reference from the future is a stamp from another run of this clock (its epoch restarts
  // with every process): a controller still echoing a command of an earlier session. The
  // difference would wrap to centuries; such a sample says nothing and is dropped.
  if (latencyReferenceUs == 0 || latencyReferenceUs > hostUs) return;
  const double sample = static_cast<double>(hostUs - latencyReferenceUs) / 1000.0;
  if (!latencyInitialized_) {
    latencyMs_ = sample;
    latencyInitialized_ = true;
    return;
  }
  const float keep = 1.0f - alpha_;
  latencyMs_ = static_cast<double>(keep) * latencyMs_ + static_cast<double>(alpha_) * sample;
}

uint64_t LatencyEstimator::latencyUs() const {
  const double us = latencyMs_ * 1000.0;
  if (!(us > 0.0)) return 0;
  // Samples are bounded by the receive time, so this limit is never reached; it keeps the
  // conversion defined whatever the value.
  if (us >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(us);
}

ReceiveRate LatencyEstimator::receiveHz() const {
  if (count_ < 4) return {};
  uint64_t sum = 0;
  for (int32_t i = 0; i < count_; ++i) sum += intervals_[i];
  ReceiveRate r;
  r.mean_interval_us = static_cast<double>(sum) / count_;
  r.hz = r.mean_interval_us > 0.0 ? 1000000.0 / r.mean_interval_us : 0.0;
  return r;
}

}  // namespace veltor::detail

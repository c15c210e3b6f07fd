// Receive timing of a connection: the SDK's microsecond clock and the estimator that turns the
// arrival times of arm states into a receive rate, a receive jitter and a smoothed latency.
//
// The latency is measured with the controller's help: every streamed command carries a host
// timestamp on the s_nowUs clock, the controller echoes the newest one in its next arm status,
// and the time from that stamp to the status's arrival is one latency sample.
#pragma once

#include <cstdint>

namespace veltor::detail {

// The host's steady clock in whole microseconds since the first call in this process (which
// therefore reads 0). Any thread.
uint64_t s_nowUs();

// What receiveHz() reports: the rate and the mean interval it comes from. Both 0 until four
// intervals are known.
struct ReceiveRate {
  double hz = 0.0;
  double mean_interval_us = 0.0;
};

// Not synchronised: its owner guards it.
class LatencyEstimator {
public:
  static constexpr int32_t kIntervals = 64;

  // One arm status: its latency reference (the host time the controller echoed, 0 when it had
  // none) and its receive time, both on the s_nowUs clock.
  void markReceived(uint64_t latencyReferenceUs, uint64_t hostUs);
  ReceiveRate receiveHz() const;

  uint64_t lastReceiveUs() const { return lastReceiveUs_; }
  double latencyMs() const { return latencyMs_; }
  // The smoothed latency in whole microseconds, truncated.
  uint64_t latencyUs() const;
  double jitterUs() const { return jitterUs_; }
  bool latencyInitialized() const { return latencyInitialized_; }
  int32_t intervalCount() const { return count_; }

private:
  uint64_t lastReceiveUs_ = 0;
  uint64_t previousReceiveUs_ = 0;  // 0: none
  uint64_t intervals_[kIntervals] = {};
  int32_t next_ = 0;
  int32_t count_ = 0;
  double latencyMs_ = 0.0;
  double jitterUs_ = 0.0;  // population standard deviation of the stored intervals
  bool latencyInitialized_ = false;
  float alpha_ = 0.1f;  // weight of a new latency sample
};

}  // namespace veltor::detail

// The receive-timing estimator with synthetic times, and ArmControl without a connection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "sdk/arm.h"
#include "sdk/latency.h"

namespace veltor::detail {
namespace {

// Statuses every `interval` µs from `start`, without latency references.
void receive(LatencyEstimator& e, int n, uint64_t start, uint64_t interval) {
    for (int i = 0; i < n; ++i) e.markReceived(0, start + static_cast<uint64_t>(i) * interval);
}

TEST(LatencyEstimatorTest, RateAndJitterNeedFourIntervals) {
    LatencyEstimator e;
    receive(e, 4, 5000, 1000);  // three intervals
    EXPECT_EQ(e.intervalCount(), 3);
    EXPECT_EQ(e.receiveHz().hz, 0.0);
    EXPECT_EQ(e.receiveHz().mean_interval_us, 0.0);
    e.markReceived(0, 9000);  // the fourth
    EXPECT_DOUBLE_EQ(e.receiveHz().hz, 1000.0);
    EXPECT_DOUBLE_EQ(e.receiveHz().mean_interval_us, 1000.0);
    EXPECT_EQ(e.jitterUs(), 0.0);
    EXPECT_EQ(e.lastReceiveUs(), 9000u);
}

TEST(LatencyEstimatorTest, JitterIsThePopulationDeviationOfTheRing) {
    LatencyEstimator e;
    // Intervals 900, 1100, 900, 1100: mean 1000, deviation 100.
    const uint64_t times[] = {1000, 1900, 3000, 3900, 5000};
    for (uint64_t t : times) e.markReceived(0, t);
    EXPECT_DOUBLE_EQ(e.jitterUs(), 100.0);
    EXPECT_DOUBLE_EQ(e.receiveHz().hz, 1000.0);
    // The ring keeps the newest 64: after 100 even intervals of 500 µs the old ones are gone.
    receive(e, 101, 10000, 500);
    EXPECT_EQ(e.intervalCount(), 64);
    EXPECT_DOUBLE_EQ(e.receiveHz().hz, 2000.0);
    EXPECT_EQ(e.jitterUs(), 0.0);
}

TEST(LatencyEstimatorTest, AFirstReceiveTimeOfZeroRecordsNoInterval) {
    // The clock's first reading in a process is 0, which also means "no previous status".
    LatencyEstimator e;
    e.markReceived(0, 0);
    e.markReceived(0, 1000);
    EXPECT_EQ(e.intervalCount(), 0);
    e.markReceived(0, 2000);
    EXPECT_EQ(e.intervalCount(), 1);
}

TEST(LatencyEstimatorTest, LatencyIsSmoothedWithAlphaOneTenth) {
    LatencyEstimator e;
    e.markReceived(1'000'000, 1'010'000);  // 10 ms
    EXPECT_DOUBLE_EQ(e.latencyMs(), 10.0);
    e.markReceived(2'000'000, 2'020'000);  // 20 ms
    // 0.9 and 0.1 in single precision: 10.99999979...
    EXPECT_NEAR(e.latencyMs(), 11.0, 1e-6);
    EXPECT_LT(e.latencyMs(), 11.0);
    EXPECT_EQ(e.latencyUs(), 10999u);  // as ArmControl::estimatedLatency reports it: 10.999 ms
}

TEST(LatencyEstimatorTest, SamplesWithoutOrFromBeyondTheReceiveTimeAreDropped) {
    LatencyEstimator e;
    e.markReceived(0, 5000);  // no reference yet
    EXPECT_FALSE(e.latencyInitialized());
    // A controller echoing a stamp of an earlier process: later than this clock's now.
    e.markReceived(900'000'000, 6000);
    EXPECT_FALSE(e.latencyInitialized());
    EXPECT_EQ(e.latencyMs(), 0.0);
    e.markReceived(6500, 7000);  // 0.5 ms
    EXPECT_DOUBLE_EQ(e.latencyMs(), 0.5);
    e.markReceived(UINT64_MAX, 8000);
    EXPECT_DOUBLE_EQ(e.latencyMs(), 0.5);
    EXPECT_TRUE(std::isfinite(e.latencyMs()));
    e.markReceived(9000, 9000);  // a zero latency is a sample
    EXPECT_NEAR(e.latencyMs(), 0.45, 1e-6);
}

TEST(LatencyEstimatorTest, ClockCountsUpInMicroseconds) {
    const uint64_t a = s_nowUs();
    const uint64_t b = s_nowUs();
    EXPECT_LE(a, b);
}

TEST(ArmControlTest, WithoutAConnection) {
    ArmControl c;
    EXPECT_EQ(c.firmwarePeriod().toMilliseconds(), 2.0);
    EXPECT_EQ(c.stateAge().toMilliseconds(), 0.0);
    EXPECT_EQ(c.estimatedLatency().toMilliseconds(), 0.0);
    EXPECT_EQ(c.receiveJitterUs(), 0.0);
    EXPECT_EQ(c.receiveHz(), 0.0);
    c.finishMotion();  // nothing to stop
    c.stopControl();
}

}  // namespace
}  // namespace veltor::detail

// Discovery may run on several threads at once while a test installs and removes seams.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sdk/discovery.h"
#include "tests/sdk/discovery_fakes.h"

namespace veltor {
namespace {

using testing::FakeBus;
using testing::seamWith;

TEST(DiscoveryThreads, DiscoveriesSeeAWholeSeamWhileSeamsComeAndGo) {
  FakeBus outer({{.serial = "outer"}});
  // The inner seam reports two devices with "Arm" first, so any result can be told apart from the
  // outer seam's single "outer" device.
  FakeBus inner({{.serial = "inner", .product = "Arm"}, {.serial = "inner2"}});
  detail::ScopedDeviceSeam use(seamWith(&outer));

  constexpr int kPasses = 300;
  std::atomic<bool> torn{false};
  std::vector<std::thread> discoverers;
  for (int t = 0; t < 2; ++t) {
    discoverers.emplace_back([&] {
      for (int i = 0; i < kPasses; ++i) {
        const DeviceDiscoveryResult result = discoverDevices({.probe = false});
        const size_t n = result.devices.size();
        // A result passes only if it matches one seam whole: one device with serial "outer", or
        // two with "Arm" first. Anything else counts as torn.
        if (result.error != DeviceDiscoveryError::None || n == 0 || n > 2 ||
            (n == 1 && result.devices[0].usb.serial_number != "outer") ||
            (n == 2 && result.devices[0].display_name != "Arm")) {
          torn = true;
        }
      }
    });
  }
  std::thread churn([&] {
    // Each pass installs the inner seam, and the scoped object's lifetime ends with the statement,
    // so the outer seam returns before the next pass.
    for (int i = 0; i < kPasses; ++i) detail::ScopedDeviceSeam again(seamWith(&inner));
  });
  for (auto& t : discoverers) t.join();
  churn.join();

  EXPECT_FALSE(torn);
  // Two discoverers making 300 passes each give 600 discoveries, and each is expected to reach
  // exactly one of the two buses.
  EXPECT_EQ(outer.calls() + inner.calls(), 2u * kPasses);
  EXPECT_EQ(discoverDevices({}).devices.size(), 1u);  // the outer seam is back
}

}  // namespace
}  // namespace veltor

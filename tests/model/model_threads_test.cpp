// The kernels keep no state: threads running every operation at once on one shared model object
// get exactly the results of a single-threaded run.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <thread>
#include <vector>

#include "model/model.h"

namespace {

using Arm = veltor::Model<veltor::SkelmoreTraits>;

constexpr int kStates = 32;
// Output slots: 16 for the pose, 36 each for the two Jacobians and the mass matrix, and 6 each for
// gravity and Coriolis, 142 floats in all.
constexpr int kResult = 16 + 36 + 36 + 36 + 6 + 6;

struct Input {
  float q[6], dq[6], g[3];
};

std::array<float, kResult> runAll(const Arm& arm, const Input& in) {
  // Zero-filled, so an element no kernel writes still compares equal.
  std::array<float, kResult> r{};
  float* o = r.data();
  arm.fk(in.q, o);
  arm.zeroJacobian(in.q, o + 16);
  arm.bodyJacobian(in.q, o + 52);
  arm.mass(in.q, o + 88);
  arm.gravity(in.q, in.g, o + 124);
  arm.coriolis(in.q, in.dq, o + 130);
  return r;
}

TEST(ModelThreads, ConcurrentCallsOnOneObjectGiveTheSingleThreadedResults) {
  std::mt19937 rng(51);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::vector<Input> inputs(kStates);
  for (Input& in : inputs) {
    for (float& v : in.q) v = u(rng);
    for (float& v : in.dq) v = u(rng);
    for (float& v : in.g) v = 3 * u(rng);
  }
  const Arm arm;
  std::vector<std::array<float, kResult>> expected;
  // Reference results come from the same const object, on one thread, before any worker starts.
  for (const Input& in : inputs) expected.push_back(runAll(arm, in));

  constexpr int kThreads = 4;
  // One counter per thread, so no two threads write the same int.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round)
        for (int n = 0; n < kStates; ++n) {
          // Thread t starts 7*t states ahead, e.g. t = 3, n = 20 reads state (20 + 21) % 32 = 9.
          const int k = (n + t * 7) % kStates;  // threads work on different states at once
          // Exact equality over all 142 floats, with no tolerance.
          if (runAll(arm, inputs[k]) != expected[k]) ++mismatches[t];
        }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace

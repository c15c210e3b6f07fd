// Each operation takes exactly one sine-and-cosine per joint angle its result depends on, and
// none when it has nothing to compute. This executable puts its own sincosf in front of the C
// library's, records the angles, and forwards to the real one.
#include <dlfcn.h>
#include <math.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "model/model.h"

namespace {

// Built on the first call rather than at namespace scope, so the recorder exists even if sincosf
// runs while other objects in this executable, such as kArm, are still being initialized.
std::vector<float>& calls() {
  static std::vector<float> angles;
  return angles;
}

using SinCos = void (*)(float, float*, float*);

SinCos real() {
  // RTLD_NEXT looks the symbol up in the objects loaded after this one, which skips the sincosf
  // defined below and finds the C library's; the pointer is looked up once and cached, and it is
  // null if no later definition exists.
  static const SinCos fn = reinterpret_cast<SinCos>(dlsym(RTLD_NEXT, "sincosf"));
  return fn;
}

}  // namespace

// Because this definition has the library's C name and signature, calls to sincosf in this
// executable bind here first. Each angle is appended before the call is forwarded, so the results
// stay those of the real function.
extern "C" void sincosf(float x, float* s, float* c) noexcept {
  calls().push_back(x);
  real()(x, s, c);
}

namespace {

using Arm = veltor::Model<veltor::SkelmoreTraits>;
const Arm kArm;

const float kQ[6] = {0.11f, 0.22f, 0.33f, 0.44f, 0.55f, 0.66f};
const float kG[3] = {0.5f, -0.5f, -9.81f};
const float kDq[6] = {1, 2, 3, 4, 5, 6};

// The record is cleared, the operation runs, and the angles are sorted so that call order does not
// matter. Duplicates are kept, so an angle evaluated twice shows up as two entries and fails the
// comparison.
std::vector<float> anglesTaken(const std::function<void()>& op) {
  calls().clear();
  op();
  std::vector<float> taken = calls();
  std::sort(taken.begin(), taken.end());
  return taken;
}

// kQ ascends, so indices given in ascending order yield a vector that is already sorted, as
// anglesTaken's output is.
std::vector<float> joints(std::initializer_list<int> indices) {
  std::vector<float> v;
  for (int i : indices) v.push_back(kQ[i]);
  return v;
}

TEST(ModelSinCos, OneCallPerAngleTheResultDependsOn) {
  // If the lookup failed, every sincosf call would jump through a null pointer.
  ASSERT_NE(real(), nullptr);
  float out[36];
  struct Case {
    const char* name;
    std::function<void()> op;
    std::vector<float> expected;
  };
  // Each expected set lists the joints whose angles that result depends on; for example,
  // zeroJacobian leaves out joint 5, and bodyJacobian, mass and coriolis leave out joint 0.
  const Case cases[] = {
      {"fk", [&] { kArm.fk(kQ, out); }, joints({0, 1, 2, 3, 4, 5})},
      {"zeroJacobian", [&] { kArm.zeroJacobian(kQ, out); }, joints({0, 1, 2, 3, 4})},
      {"bodyJacobian", [&] { kArm.bodyJacobian(kQ, out); }, joints({1, 2, 3, 4, 5})},
      {"mass", [&] { kArm.mass(kQ, out); }, joints({1, 2, 3, 4, 5})},
      {"gravity", [&] { kArm.gravity(kQ, kG, out); }, joints({0, 1, 2, 3, 4, 5})},
      {"coriolis", [&] { kArm.coriolis(kQ, kDq, out); }, joints({1, 2, 3, 4, 5})},
  };
  for (const Case& c : cases) EXPECT_EQ(anglesTaken(c.op), c.expected) << c.name;
}

TEST(ModelSinCos, NothingIsEvaluatedWithoutAResultToCompute) {
  float out[36];
  // A null output, or a null velocity or gravity input, must leave nothing to compute, and a null
  // q stands for all-zero angles.
  const std::function<void()> idle[] = {
      [] { kArm.fk(kQ, nullptr); },
      [] { kArm.zeroJacobian(kQ, nullptr); },
      [] { kArm.bodyJacobian(kQ, nullptr); },
      [] { kArm.mass(kQ, nullptr); },
      [] { kArm.gravity(kQ, kG, nullptr); },
      [] { kArm.coriolis(kQ, kDq, nullptr); },
      [&] { kArm.gravity(kQ, nullptr, out); },
      [&] { kArm.coriolis(kQ, nullptr, out); },
      // Zero angles need no evaluation at all.
      [&] { kArm.fk(nullptr, out); },
      [&] { kArm.mass(nullptr, out); },
      [&] { kArm.gravity(nullptr, kG, out); },
  };
  // The index is streamed so that a failure names the case.
  for (size_t i = 0; i < std::size(idle); ++i) EXPECT_TRUE(anglesTaken(idle[i]).empty()) << i;
}

}  // namespace

// The float kernels: the arm's known values, the pointer conventions, the structure every result
// must have, and agreement with the double-precision reference over random joint states.
#include "model/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/model/reference.h"

namespace veltor::model_test {
namespace {

using Arm = veltor::Model<veltor::SkelmoreTraits>;
// Checks the float kernels of the six-joint arm, all called on the one constant kArm, against
// listed values, their pointer rules, properties that must hold at any angles, and the double
// reference. Each kernel writes into a caller's buffer. call fills that buffer with NaN first, so
// an element left unwritten fails, and expectClose scales one tolerance by the largest expected
// element or a floor. Random joint states come from fixed seeds, so every run sees the same
// inputs.
const Arm kArm;

double largest(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Float results are compared against the largest element of the expected result.
void expectClose(const std::vector<float>& got, const std::vector<double>& want, double rel,
                 double floor, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  // One tolerance serves every element: with rel 2e-6 and a largest expected value of 0.4544, each
  // element may be off by about 9.1e-7.
  const double tol = rel * std::max(largest(want), floor);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

std::vector<double> flat(const Mat6& m) {
  std::vector<double> v;
  for (const auto& row : m) v.insert(v.end(), row.begin(), row.end());
  return v;
}

std::vector<float> call(const std::function<void(float*)>& op, size_t n) {
  // NaN is written first, so an element the kernel leaves unwritten fails EXPECT_NEAR.
  std::vector<float> out(n, std::numeric_limits<float>::quiet_NaN());
  op(out.data());
  return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  // Compares bit patterns rather than values, so 0 and -0 count as different.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Listed {
  const char* name;
  std::function<void(float*)> op;
  std::vector<double> expected;
};

TEST(Model, ListedValues) {
  static const float zero[6] = {};
  static const float down[3] = {0, 0, -9.81f}, east[3] = {1, 0, 0}, north[3] = {0, 1, 0};
  static const float bent[6] = {0.2f, 0.4f, -0.3f, 0.5f, 0.1f, -0.6f};
  static const float spin0[6] = {1, 0, 0, 0, 0, 0}, spin1[6] = {0, 1, 0, 0, 0, 0};
  // The row-major zero-frame Jacobian at zero angles, with one column per joint. At zero the
  // flange orientation is the identity, so the body Jacobian equals it.
  const std::vector<double> jacobianAtZero = {
      0, 0.0556391, -0.0556391, 0.0043609, 0, 0,  // vx
      0.212599, 0, 0, 0, -0.1544, 0,              // vy
      0, -0.1944, 0.4544, 0.2244, 0, 0,           // vz
      0, 0, 0, 0, 0, 1,                           // wx
      0, 1, -1, -1, 0, 0,                         // wy
      1, 0, 0, 0, -1, 0};                         // wz
  const std::vector<Listed> cases = {
      {"fk at zero", [](float* o) { kArm.fk(zero, o); },
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.212599, 0, 0.1576391, 1}},
      {"zeroJacobian at zero", [](float* o) { kArm.zeroJacobian(zero, o); }, jacobianAtZero},
      {"bodyJacobian at zero", [](float* o) { kArm.bodyJacobian(zero, o); }, jacobianAtZero},
      {"mass at zero",
       [](float* o) { kArm.mass(zero, o); },
       {0.05573686, 6.803769e-05, -6.946622e-05, -8.266361e-06, -0.0104471, -2.543242e-06,
        6.803769e-05, 0.06778017, -0.04261111, -0.01852988, -7.750554e-06, 0,
        -6.946622e-05, -0.04261111, 0.1751011, 0.05243606, 7.750554e-06, 0,
        -8.266361e-06, -0.01852988, 0.05243606, 0.02121428, 6.311637e-06, 0,
        -0.0104471, -7.750554e-06, 7.750554e-06, 6.311637e-06, 0.007406836, 1.57303e-06,
        -2.543242e-06, 0, 0, 0, 1.57303e-06, 0.0005521007}},
      {"gravity down at zero", [](float* o) { kArm.gravity(zero, down, o); },
       {0, 1.069647, 4.998949, 1.279306, 0, 0}},
      {"gravity east at zero", [](float* o) { kArm.gravity(zero, east, o); },
       {-0.004603641, -0.1264533, 0.1260571, 0.02046417, 2.398195e-05, 0}},
      {"gravity north at zero", [](float* o) { kArm.gravity(zero, north, o); },
       {0.05470524, 0, 0, 0, 0.0522391, 1.66706e-05}},
      {"gravity down bent", [](float* o) { kArm.gravity(bent, down, o); },
       {0, 0.7846109, 4.803423, 1.29116, 0.01019239, 9.317723e-05}},
      {"coriolis joint 1 spinning", [](float* o) { kArm.coriolis(zero, spin0, o); },
       {0, -0.005887882, 0.005901164, 0.0008994751, 1.395726e-06, -6.35e-06}},
      {"coriolis joint 2 spinning", [](float* o) { kArm.coriolis(zero, spin1, o); },
       {0.0004782447, 0, -0.03277484, -0.00843843, 4.831739e-07, 6.35e-06}},
  };
  for (const Listed& c : cases)
    expectClose(call(c.op, c.expected.size()), c.expected, 2e-6, 0, c.name);

  // The 2e-6 tolerance is scaled by the largest mass entry, 0.1751, which allows about 3.5e-7;
  // that is loose for m[35], which is only 0.00055, so this check pins it to 1e-10.
  std::vector<float> m = call([](float* o) { kArm.mass(zero, o); }, 36);
  EXPECT_NEAR(m[35], 0.00055210065, 1e-10);
}

// Every operation, its output length, and a way to call it with or without each input.
struct Op {
  const char* name;
  size_t n;
  std::function<void(const float* q, float* out)> run;
};

// Fixed gravity and joint rates, so ops() can call every kernel with joint angles alone.
const float kG[3] = {0.3f, -1.2f, -9.81f};
const float kDq[6] = {0.7f, -1.1f, 1.9f, -0.4f, 2.3f, -2.8f};

const std::vector<Op>& ops() {
  static const std::vector<Op> all = {
      {"fk", 16, [](const float* q, float* o) { kArm.fk(q, o); }},
      {"zeroJacobian", 36, [](const float* q, float* o) { kArm.zeroJacobian(q, o); }},
      {"bodyJacobian", 36, [](const float* q, float* o) { kArm.bodyJacobian(q, o); }},
      {"mass", 36, [](const float* q, float* o) { kArm.mass(q, o); }},
      {"gravity", 6, [](const float* q, float* o) { kArm.gravity(q, kG, o); }},
      {"coriolis", 6, [](const float* q, float* o) { kArm.coriolis(q, kDq, o); }},
  };
  return all;
}

TEST(Model, NullJointsMeanZeroAnglesAndEachOperationWritesExactlyItsResult) {
  const float zero[6] = {};
  const float q[6] = {0.3f, -0.7f, 1.1f, 0.4f, -2.0f, 2.9f};
  for (const Op& op : ops()) {
    // A null joint pointer must give, bit for bit, the result for all-zero angles.
    std::vector<float> a = call([&](float* o) { op.run(nullptr, o); }, op.n);
    std::vector<float> b = call([&](float* o) { op.run(zero, o); }, op.n);
    EXPECT_TRUE(sameBits(a, b)) << op.name;

    // Sentinels around the result stay; every element inside is written.
    std::vector<float> buf(op.n + 8, -12345.0f);
    // The result starts 4 floats in, which leaves four -12345 sentinels on each side.
    op.run(q, buf.data() + 4);
    for (size_t i = 0; i < buf.size(); ++i) {
      const bool inside = i >= 4 && i < 4 + op.n;
      if (inside)
        EXPECT_NE(buf[i], -12345.0f) << op.name << " element " << i - 4;
      else
        EXPECT_EQ(buf[i], -12345.0f) << op.name << " wrote outside at " << int(i) - 4;
    }
    op.run(q, nullptr);  // must not touch anything
  }
}

TEST(Model, NullGravityOrVelocitiesGiveZeroTorques) {
  const float q[6] = {0.3f, -0.7f, 1.1f, 0.4f, -2.0f, 2.9f};
  const float zeros[6] = {};
  // Seven elements with the last set to 99 show that exactly six torques are written, each 0 when
  // g or dq is null.
  std::vector<float> out(7, 99.0f);
  kArm.gravity(q, nullptr, out.data());
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 0, 99}));
  std::fill(out.begin(), out.end(), 99.0f);
  kArm.coriolis(q, nullptr, out.data());
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 0, 99}));
  std::fill(out.begin(), out.end(), 99.0f);
  kArm.coriolis(q, zeros, out.data());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], 0.0f);
  // With every pointer null, the calls must return without writing.
  kArm.gravity(nullptr, nullptr, nullptr);
  kArm.coriolis(nullptr, nullptr, nullptr);
}

// Each test passes its own seed, so it gets its own fixed set of n joint-angle vectors, each angle
// uniform in [-range, range].
std::vector<std::array<float, 6>> randomAngles(unsigned seed, int n, float range) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-range, range);
  std::vector<std::array<float, 6>> out(n);
  for (auto& q : out)
    for (float& v : q) v = u(rng);
  return out;
}

TEST(Model, JacobianAndPoseStructureHoldForAnyAngles) {
  for (auto q : randomAngles(31, 64, 3.2f)) {
    const auto J = call([&](float* o) { kArm.zeroJacobian(q.data(), o); }, 36);
    // J is row-major with rows vx, vy, vz, wx, wy, wz. Element 30 is joint 1's wz, so joint 1
    // always turns about the base z axis, and 12, 18 and 24 are its vz, wx and wy.
    EXPECT_EQ(J[30], 1.0f);
    // 31 to 33 are the wz of joints 2 to 4, and 5, 11 and 17 are joint 6's linear velocity; all
    // must be exactly zero at any angles.
    for (int i : {12, 18, 24, 31, 32, 33, 5, 11, 17}) EXPECT_EQ(J[i], 0.0f) << i;
    const auto T = call([&](float* o) { kArm.fk(q.data(), o); }, 16);
    // The bottom entry of each rotation column is 0 and the last element is 1, as in a homogeneous
    // column-major transform.
    EXPECT_EQ(T[3], 0.0f);
    EXPECT_EQ(T[7], 0.0f);
    EXPECT_EQ(T[11], 0.0f);
    EXPECT_EQ(T[15], 1.0f);

    // The flange position and the zero-frame Jacobian ignore joint 6.
    auto turned = q;
    turned[5] += 1.25f;
    EXPECT_TRUE(sameBits(J, call([&](float* o) { kArm.zeroJacobian(turned.data(), o); }, 36)));
    const auto T6 = call([&](float* o) { kArm.fk(turned.data(), o); }, 16);
    EXPECT_TRUE(std::equal(T.begin() + 12, T.end(), T6.begin() + 12));

    // The rotation is orthonormal.
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) {
        double d = 0;
        // Column a of the rotation sits at T[4a] to T[4a+2], so these dot products must form the
        // identity.
        for (int r = 0; r < 3; ++r) d += double(T[4 * a + r]) * T[4 * b + r];
        EXPECT_NEAR(d, a == b ? 1.0 : 0.0, 1e-6) << a << b;
      }

    // Joint 1 turns the flange position about the base z axis and keeps its height.
    auto base = q;
    base[0] = 0;
    const auto T0 = call([&](float* o) { kArm.fk(base.data(), o); }, 16);
    // Rotating the position found with q[0] = 0 by q[0] about z must give the actual position,
    // while the height must match exactly.
    const double c = std::cos(double(q[0])), s = std::sin(double(q[0]));
    EXPECT_NEAR(T[12], c * T0[12] - s * T0[13], 1e-6);
    EXPECT_NEAR(T[13], s * T0[12] + c * T0[13], 1e-6);
    EXPECT_EQ(T[14], T0[14]);

    // The body Jacobian is the zero-frame one seen through the flange rotation.
    const auto B = call([&](float* o) { kArm.bodyJacobian(q.data(), o); }, 36);
    std::vector<double> rotated(36, 0.0);
    for (int half = 0; half < 2; ++half)
      for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 6; ++col)
          for (int k = 0; k < 3; ++k)
            rotated[6 * (3 * half + r) + col] += double(T[4 * r + k]) * J[6 * (3 * half + k) + col];
    expectClose(B, rotated, 2e-6, 0, "body from zero-frame");
  }
}

TEST(Model, TurningTheWholeArmAboutTheBaseAxisChangesOnlyWhatItShould) {
  const float down[3] = {0, 0, -9.81f};
  for (auto q : randomAngles(32, 32, 3.2f)) {
    auto turned = q;
    // Any new value of joint 1 works: with gravity along the base axis none of these results may
    // depend on it, so they are compared exactly.
    turned[0] = -q[0] + 0.9f;
    const auto runAll = [&](const float* qq) {
      std::vector<float> r = call([&](float* o) { kArm.mass(qq, o); }, 36);
      const auto b = call([&](float* o) { kArm.bodyJacobian(qq, o); }, 36);
      const auto c = call([&](float* o) { kArm.coriolis(qq, kDq, o); }, 6);
      const auto g = call([&](float* o) { kArm.gravity(qq, down, o); }, 6);
      r.insert(r.end(), b.begin(), b.end());
      r.insert(r.end(), c.begin(), c.end());
      r.insert(r.end(), g.begin(), g.end());
      return r;
    };
    EXPECT_EQ(runAll(q.data()), runAll(turned.data()));
  }
}

TEST(Model, MassMatrixIsExactlySymmetricAndPositiveDefinite) {
  for (auto q : randomAngles(33, 64, 3.2f)) {
    const auto M = call([&](float* o) { kArm.mass(q.data(), o); }, 36);
    double L[6][6] = {};
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j) {
        // Symmetry is required bit for bit, and then a Cholesky factorisation in double checks
        // that every pivot stays positive.
        EXPECT_EQ(M[6 * i + j], M[6 * j + i]) << i << "," << j;
        double s = M[6 * i + j];
        for (int k = 0; k < j; ++k) s -= L[i][k] * L[j][k];
        if (i == j) {
          ASSERT_GT(s, 0.0) << "pivot " << i;
          L[i][i] = std::sqrt(s);
        } else {
          L[i][j] = s / L[j][j];
        }
      }
  }
}

TEST(Model, GravityIsLinearInGAndCoriolisQuadraticInDq) {
  for (auto q : randomAngles(34, 32, 3.2f)) {
    const float g2[3] = {2 * kG[0], 2 * kG[1], 2 * kG[2]};
    float dq2[6];
    for (int i = 0; i < 6; ++i) dq2[i] = 2 * kDq[i];
    const auto g = call([&](float* o) { kArm.gravity(q.data(), kG, o); }, 6);
    const auto gg = call([&](float* o) { kArm.gravity(q.data(), g2, o); }, 6);
    const auto c = call([&](float* o) { kArm.coriolis(q.data(), kDq, o); }, 6);
    const auto cc = call([&](float* o) { kArm.coriolis(q.data(), dq2, o); }, 6);
    for (int i = 0; i < 6; ++i) {
      // Scaling by a power of two is exact in floating point.
      EXPECT_EQ(gg[i], 2 * g[i]) << i;
      // Doubling dq must quadruple each Coriolis torque exactly.
      EXPECT_EQ(cc[i], 4 * c[i]) << i;
    }
  }
}

TEST(Model, NonFiniteInputsPropagate) {
  // A NaN in joint 2 must reach the flange x and z and the first mass entry.
  float q[6] = {0.1f, std::numeric_limits<float>::quiet_NaN(), 0.2f, 0.3f, 0.4f, 0.5f};
  const auto T = call([&](float* o) { kArm.fk(q, o); }, 16);
  EXPECT_TRUE(std::isnan(T[12]) && std::isnan(T[14]));
  const auto M = call([&](float* o) { kArm.mass(q, o); }, 36);
  EXPECT_TRUE(std::isnan(M[0]));
  // An infinite rate on joint 3 must leave that joint's Coriolis torque non-finite.
  float dq[6] = {0, 0, std::numeric_limits<float>::infinity(), 0, 0, 0};
  q[1] = 0.6f;
  const auto C = call([&](float* o) { kArm.coriolis(q, dq, o); }, 6);
  EXPECT_FALSE(std::isfinite(C[2]));
}

// The kernels against the reference over random joint states. Tolerances are 2e-6 of the
// largest element; gravity and Coriolis torques can cancel down to far below the terms they are
// made of, so their comparison also has a floor of about 1e-6 of those terms' size
// (about 1 kg m |g| for gravity and 0.2 kg m^2 |dq|^2 for Coriolis).
TEST(Model, MatchesTheReferenceOverRandomStates) {
  std::mt19937 rng(35);
  std::uniform_real_distribution<float> angle(-3.2f, 3.2f), rate(-3.0f, 3.0f), acc(-5.0f, 5.0f),
      grav(-10.0f, 10.0f);
  for (int n = 0; n < 256; ++n) {
    float q[6], dq[6], ddq[6], g[3];
    Joints qd, dqd, ddqd;
    Vec3 gd;
    for (int i = 0; i < 6; ++i) {
      qd[i] = q[i] = angle(rng);
      dqd[i] = dq[i] = rate(rng);
      ddqd[i] = ddq[i] = acc(rng);
    }
    for (int i = 0; i < 3; ++i) gd[i] = g[i] = grav(rng);
    const std::string at = "state " + std::to_string(n);
    // With |g| = 10 the gravity floor gives 2e-6 * 0.5 * 10 = 1e-5, and with |dq|^2 = 20 the
    // Coriolis floor gives 2e-6 * 0.1 * 20 = 4e-6.
    const double gNorm = std::sqrt(dot(gd, gd));
    double dqNorm2 = 0;
    for (double v : dqd) dqNorm2 += v * v;

    const auto T = fk(qd);
    expectClose(call([&](float* o) { kArm.fk(q, o); }, 16), {T.begin(), T.end()}, 2e-6, 0,
                "fk " + at);
    expectClose(call([&](float* o) { kArm.zeroJacobian(q, o); }, 36), flat(zeroJacobian(qd)),
                2e-6, 0, "zeroJacobian " + at);
    expectClose(call([&](float* o) { kArm.bodyJacobian(q, o); }, 36), flat(bodyJacobian(qd)),
                2e-6, 0, "bodyJacobian " + at);
    const Mat6 Md = mass(qd);
    const auto M = call([&](float* o) { kArm.mass(q, o); }, 36);
    expectClose(M, flat(Md), 2e-6, 0, "mass " + at);
    const Joints Gd = gravity(qd, gd);
    const auto G = call([&](float* o) { kArm.gravity(q, g, o); }, 6);
    expectClose(G, {Gd.begin(), Gd.end()}, 2e-6, 0.5 * gNorm, "gravity " + at);
    const Joints Cd = coriolis(qd, dqd);
    const auto C = call([&](float* o) { kArm.coriolis(q, dq, o); }, 6);
    expectClose(C, {Cd.begin(), Cd.end()}, 2e-6, 0.1 * dqNorm2, "coriolis " + at);

    // Together they are the inverse dynamics with the base accelerating at -g.
    const Joints tau = inverseDynamics(qd, dqd, ddqd, gd);
    std::vector<float> sum(6);
    for (int i = 0; i < 6; ++i) {
      // G + C + M ddq is summed in double from the float results, so only the kernels' own error
      // shows.
      double s = double(G[i]) + C[i];
      for (int j = 0; j < 6; ++j) s += double(M[6 * i + j]) * ddq[j];
      sum[i] = float(s);
    }
    double ddqNorm = 0;
    for (double v : ddqd) ddqNorm = std::max(ddqNorm, std::fabs(v));
    // The floor adds the scales of all three terms, with the largest |ddq| weighted by 0.2.
    expectClose(sum, {tau.begin(), tau.end()}, 2e-6,
                0.5 * gNorm + 0.1 * dqNorm2 + 0.2 * ddqNorm, "inverse dynamics " + at);
  }
}

}  // namespace
}  // namespace veltor::model_test

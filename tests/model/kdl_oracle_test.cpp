// Orocos KDL as a second, independent oracle: it must agree with the double reference to
// double rounding, and with the float kernels as closely as the reference does.
#include <gtest/gtest.h>

#include <kdl/chaindynparam.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "model/model.h"
#include "tests/model/kdl_arm.h"
#include "tests/model/reference.h"

namespace veltor::model_test {
namespace {

// Computes the six-joint arm's pose, both Jacobians, mass matrix, gravity and Coriolis torques
// with Orocos KDL, laid out as the model lays them out, then checks them against the double
// reference and the float kernels. runKdl fills a KdlResults from one joint state, and flat turns
// a Mat6 into a row-major vector. expectClose compares two vectors with a tolerance scaled by the
// larger of a floor and the expected result's largest element. The reference must match KDL to
// 1e-12, and the kernels to 2e-6 with gravity and Coriolis floors tied to |g| and |dq|^2.
struct KdlResults {
  std::vector<double> fk, zeroJacobian, bodyJacobian, mass, gravity, coriolis;
};

KdlResults runKdl(const KDL::Chain& chain, const Joints& q, const Joints& dq, const Vec3& g) {
  KDL::JntArray jq(6), jdq(6), out(6);
  for (int i = 0; i < 6; ++i) {
    jq(i) = q[i];
    jdq(i) = dq[i];
  }
  KdlResults r;
  KDL::Frame pose;
  EXPECT_GE(KDL::ChainFkSolverPos_recursive(chain).JntToCart(jq, pose), 0);
  // The rotation is read column by column and then laid out as a column-major 4x4 matrix: each
  // column followed by 0, then the position and 1, the same as the kernels' fk output, which has
  // the position in elements 12 to 14.
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 3; ++row) r.fk.push_back(pose.M(row, c));
  r.fk = {r.fk[0], r.fk[1], r.fk[2], 0, r.fk[3], r.fk[4], r.fk[5], 0,
          r.fk[6], r.fk[7], r.fk[8], 0, pose.p.x(), pose.p.y(), pose.p.z(), 1};
  KDL::Jacobian J(6);
  EXPECT_GE(KDL::ChainJntToJacSolver(chain).JntToJac(jq, J), 0);
  // KDL's Jacobian rows are linear velocity and then angular velocity, stored here row-major.
  for (int row = 0; row < 6; ++row)
    for (int c = 0; c < 6; ++c) r.zeroJacobian.push_back(J(row, c));
  // Re-expressing the base through the inverse flange orientation puts both halves in the flange
  // frame, giving the body Jacobian; the reference point does not move.
  J.changeBase(pose.M.Inverse());
  for (int row = 0; row < 6; ++row)
    for (int c = 0; c < 6; ++c) r.bodyJacobian.push_back(J(row, c));
  // One ChainDynParam serves mass, gravity and Coriolis; out is reused by the last two, and each
  // result is copied out before it is overwritten.
  KDL::ChainDynParam dyn(chain, KDL::Vector(g[0], g[1], g[2]));
  KDL::JntSpaceInertiaMatrix M(6);
  EXPECT_GE(dyn.JntToMass(jq, M), 0);
  for (int row = 0; row < 6; ++row)
    for (int c = 0; c < 6; ++c) r.mass.push_back(M(row, c));
  EXPECT_GE(dyn.JntToGravity(jq, out), 0);
  for (int i = 0; i < 6; ++i) r.gravity.push_back(out(i));
  EXPECT_GE(dyn.JntToCoriolis(jq, jdq, out), 0);
  for (int i = 0; i < 6; ++i) r.coriolis.push_back(out(i));
  return r;
}

std::vector<double> flat(const Mat6& m) {
  std::vector<double> v;
  for (const auto& row : m) v.insert(v.end(), row.begin(), row.end());
  return v;
}

void expectClose(const std::vector<double>& got, const std::vector<double>& want, double rel,
                 double floor, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  // The tolerance is rel times the larger of floor and the largest expected magnitude: a mass
  // matrix whose largest entry is 0.1751 gets 2e-6 * 0.1751 = 3.5e-7 for every element.
  double largest = floor;
  for (double w : want) largest = std::max(largest, std::fabs(w));
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], rel * largest) << what << " element " << i;
}

TEST(ModelKdlOracle, AgreesWithTheReferenceAndTheKernels) {
  const KDL::Chain chain = kdlArm();
  ASSERT_EQ(chain.getNrOfJoints(), 6u);
  const veltor::Model<veltor::SkelmoreTraits> arm;
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> angle(-3.2f, 3.2f), rate(-3.0f, 3.0f),
      grav(-10.0f, 10.0f);
  for (int n = 0; n < 64; ++n) {
    float q[6], dq[6], g[3];
    Joints qd, dqd;
    Vec3 gd;
    for (int i = 0; i < 6; ++i) {
      qd[i] = q[i] = angle(rng);
      dqd[i] = dq[i] = rate(rng);
    }
    for (int i = 0; i < 3; ++i) gd[i] = g[i] = grav(rng);
    const std::string at = " state " + std::to_string(n);
    const KdlResults k = runKdl(chain, qd, dqd, gd);

    const auto T = fk(qd);
    const Joints G = gravity(qd, gd), C = coriolis(qd, dqd);
    // KDL and the double reference must agree to 1e-12 of the largest element, which leaves room
    // only for double rounding.
    expectClose(k.fk, {T.begin(), T.end()}, 1e-12, 0, "fk" + at);
    expectClose(k.zeroJacobian, flat(zeroJacobian(qd)), 1e-12, 0, "zeroJacobian" + at);
    expectClose(k.bodyJacobian, flat(bodyJacobian(qd)), 1e-12, 0, "bodyJacobian" + at);
    expectClose(k.mass, flat(mass(qd)), 1e-12, 0, "mass" + at);
    expectClose(k.gravity, {G.begin(), G.end()}, 1e-12, 0, "gravity" + at);
    expectClose(k.coriolis, {C.begin(), C.end()}, 1e-12, 0, "coriolis" + at);

    // Runs a float kernel into a vector of n elements and widens the result to double for
    // comparison.
    const auto run = [](size_t n, auto op) {
      std::vector<float> f(n);
      op(f.data());
      return std::vector<double>(f.begin(), f.end());
    };
    // These set the gravity and Coriolis floors as in the kernel tests: with |g| = 10 the gravity
    // tolerance is at least 2e-6 * 0.5 * 10 = 1e-5.
    double gNorm = std::sqrt(gd[0] * gd[0] + gd[1] * gd[1] + gd[2] * gd[2]), dq2 = 0;
    for (double v : dqd) dq2 += v * v;
    expectClose(run(16, [&](float* o) { arm.fk(q, o); }), k.fk, 2e-6, 0, "kernel fk" + at);
    expectClose(run(36, [&](float* o) { arm.zeroJacobian(q, o); }), k.zeroJacobian, 2e-6, 0,
                "kernel zeroJacobian" + at);
    expectClose(run(36, [&](float* o) { arm.bodyJacobian(q, o); }), k.bodyJacobian, 2e-6, 0,
                "kernel bodyJacobian" + at);
    expectClose(run(36, [&](float* o) { arm.mass(q, o); }), k.mass, 2e-6, 0,
                "kernel mass" + at);
    expectClose(run(6, [&](float* o) { arm.gravity(q, g, o); }), k.gravity, 2e-6, 0.5 * gNorm,
                "kernel gravity" + at);
    expectClose(run(6, [&](float* o) { arm.coriolis(q, dq, o); }), k.coriolis, 2e-6, 0.1 * dq2,
                "kernel coriolis" + at);
  }
}

}  // namespace
}  // namespace veltor::model_test

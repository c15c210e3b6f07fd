// Checks of the double-precision reference against identities that trust neither it nor the
// kernels: derivatives of the pose, of the potential and of the mass matrix taken by central
// finite differences, and the kinetic energy measured from finite-difference link velocities.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/model/reference.h"

namespace veltor::model_test {
namespace {

constexpr double kH = 1e-6;  // finite-difference step, rad

std::vector<Joints> randomJoints(unsigned seed, int n, double range) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-range, range);
  std::vector<Joints> out(n);
  for (Joints& q : out)
    for (double& v : q) v = u(rng);
  return out;
}

Joints step(Joints q, int j, double h) {
  q[j] += h;
  return q;
}

Joints along(Joints q, const Joints& dq, double h) {
  for (int i = 0; i < 6; ++i) q[i] += h * dq[i];
  return q;
}

Mat3 rotationOf(const std::array<double, 16>& T) {
  Mat3 R{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) R[r][c] = T[4 * c + r];
  return R;
}

// Angular velocity from dR R^T (or R^T dR for the body frame): the vee of its skew part.
Vec3 vee(const Mat3& W) {
  return {(W[2][1] - W[1][2]) / 2, (W[0][2] - W[2][0]) / 2, (W[1][0] - W[0][1]) / 2};
}

Mat3 diff(const Mat3& a, const Mat3& b, double scale) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = (a[i][j] - b[i][j]) * scale;
  return r;
}

Mat6 massDerivative(const Joints& q, int k) {
  const Mat6 a = mass(step(q, k, kH)), b = mass(step(q, k, -kH));
  Mat6 d{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) d[i][j] = (a[i][j] - b[i][j]) / (2 * kH);
  return d;
}

TEST(ModelReference, TablesGiveTheListedMassesAndOrigins) {
  const ArmTable& t = armTable();
  double total = 0;
  for (const LinkRow& row : t) total += row.mass;
  // The listed total is rounded down: the six listed masses add up to 3.2043086.
  EXPECT_NEAR(total, 3.2043085, 1.5e-7);
  // Composite masses of links 2..6, 3..6, 4..6, 5..6, the merge reduced masses and fractions.
  const double composite[4] = {2.9440215, 1.8287039, 1.1888517, 0.7756342};
  const double mu[5] = {0.19327414, 0.26959258, 0.41597185, 0.69278896, 0.23914391};
  const double frac[5] = {0.5285997, 0.652423, 0.6501062, 0.6211585, 0.91876966};
  double outer = t[5].mass;
  for (int link = 4, k = 0; link >= 0; --link, ++k) {
    EXPECT_NEAR(t[link].mass * outer / (t[link].mass + outer), mu[k], 1e-7) << link;
    EXPECT_NEAR(outer / (t[link].mass + outer), frac[k], 1e-7) << link;
    outer += t[link].mass;
    if (link >= 1) {
      EXPECT_NEAR(outer, composite[3 - k], 1e-7) << link;
    }
  }
  const Chain c = chain(Joints{});
  const Vec3 origins[7] = {{0, 0, 0},         {0, 0, 0},
                           {0.018199, 0, 0.102}, {-0.241801, 0, 0.102},
                           {-0.011801, 0, 0.162}, {0.058199, 0, 0.1576391},
                           {0.212599, 0, 0.1576391}};
  for (int i = 1; i <= 6; ++i)
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(c.o[i][r], origins[i][r], 1e-12) << i << "," << r;
}

TEST(ModelReference, ZeroJacobianIsTheDerivativeOfThePose) {
  for (const Joints& q : randomJoints(11, 24, M_PI)) {
    const Mat6 J = zeroJacobian(q);
    for (int j = 0; j < 6; ++j) {
      const auto Tp = fk(step(q, j, kH)), Tm = fk(step(q, j, -kH));
      const Mat3 R = rotationOf(fk(q));
      const Vec3 w = vee(mul(diff(rotationOf(Tp), rotationOf(Tm), 1 / (2 * kH)), transpose(R)));
      for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(J[r][j], (Tp[12 + r] - Tm[12 + r]) / (2 * kH), 1e-8) << j << "," << r;
        EXPECT_NEAR(J[3 + r][j], w[r], 1e-8) << j << "," << r;
      }
    }
  }
}

TEST(ModelReference, BodyJacobianIsThePoseDerivativeSeenFromTheFlange) {
  for (const Joints& q : randomJoints(12, 24, M_PI)) {
    const Mat6 J = bodyJacobian(q);
    const Mat3 Rt = transpose(rotationOf(fk(q)));
    for (int j = 0; j < 6; ++j) {
      const auto Tp = fk(step(q, j, kH)), Tm = fk(step(q, j, -kH));
      const Vec3 dp{(Tp[12] - Tm[12]) / (2 * kH), (Tp[13] - Tm[13]) / (2 * kH),
                    (Tp[14] - Tm[14]) / (2 * kH)};
      const Vec3 v = mul(Rt, dp);
      const Vec3 w = vee(mul(Rt, diff(rotationOf(Tp), rotationOf(Tm), 1 / (2 * kH))));
      for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(J[r][j], v[r], 1e-8) << j << "," << r;
        EXPECT_NEAR(J[3 + r][j], w[r], 1e-8) << j << "," << r;
      }
    }
  }
}

TEST(ModelReference, GravityIsTheGradientOfThePotentialEnergy) {
  const Vec3 gs[3] = {{0, 0, -9.81}, {1.5, -2.0, 0.5}, {-3.0, 7.0, 4.0}};
  for (const Joints& q : randomJoints(13, 16, M_PI)) {
    for (const Vec3& g : gs) {
      const Joints tau = gravity(q, g);
      for (int j = 0; j < 6; ++j) {
        const double grad =
            (potentialEnergy(step(q, j, kH), g) - potentialEnergy(step(q, j, -kH), g)) / (2 * kH);
        EXPECT_NEAR(tau[j], grad, 1e-8) << j;
      }
    }
  }
}

TEST(ModelReference, MassMatrixIsTheKineticEnergyAndPositiveDefinite) {
  const auto qs = randomJoints(14, 16, M_PI);
  const auto dqs = randomJoints(15, 16, 2.0);
  for (size_t n = 0; n < qs.size(); ++n) {
    const Joints& q = qs[n];
    const Joints& dq = dqs[n];
    const Mat6 M = mass(q);
    // Kinetic energy of the links, their velocities taken from the chain at q +- h dq.
    const Chain cp = chain(along(q, dq, kH)), cm = chain(along(q, dq, -kH)), c0 = chain(q);
    double energy = 0;
    for (int i = 1; i <= 6; ++i) {
      const LinkRow& row = armTable()[i - 1];
      Vec3 v{};
      for (int r = 0; r < 3; ++r) v[r] = (cp.com[i][r] - cm.com[i][r]) / (2 * kH);
      const Vec3 w = vee(mul(diff(cp.R[i], cm.R[i], 1 / (2 * kH)), transpose(c0.R[i])));
      const Mat3 Iw = mul(mul(c0.R[i], row.inertia), transpose(c0.R[i]));
      energy += 0.5 * row.mass * dot(v, v) + 0.5 * dot(w, mul(Iw, w));
    }
    double quadratic = 0;
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 6; ++b) quadratic += 0.5 * dq[a] * M[a][b] * dq[b];
    EXPECT_NEAR(quadratic, energy, 1e-9);

    // Symmetric, and a Cholesky factorisation finds only positive pivots.
    Mat6 L{};
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) EXPECT_NEAR(M[i][j], M[j][i], 1e-15);
      for (int j = 0; j <= i; ++j) {
        double s = M[i][j];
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
}

// C(q, dq) from the Christoffel symbols of the finite-difference derivatives of M:
// C_ij = sum_k 1/2 (dM_ij/dq_k + dM_ik/dq_j - dM_jk/dq_i) dq_k. With this C, dM/dt - 2C is
// skew-symmetric, C dq is the Newton-Euler Coriolis vector, and dq . C dq = 1/2 dq' dM/dt dq.
TEST(ModelReference, CoriolisFollowsFromTheMassMatrix) {
  const auto qs = randomJoints(16, 12, M_PI);
  const auto dqs = randomJoints(17, 12, 3.0);
  for (size_t n = 0; n < qs.size(); ++n) {
    const Joints& q = qs[n];
    const Joints& dq = dqs[n];
    std::array<Mat6, 6> dM;
    for (int k = 0; k < 6; ++k) dM[k] = massDerivative(q, k);
    Mat6 C{}, Mdot{};
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j)
        for (int k = 0; k < 6; ++k) {
          C[i][j] += 0.5 * (dM[k][i][j] + dM[j][i][k] - dM[i][j][k]) * dq[k];
          Mdot[i][j] += dM[k][i][j] * dq[k];
        }
    const Joints c = coriolis(q, dq);
    double power = 0, half = 0;
    for (int i = 0; i < 6; ++i) {
      double Cdq = 0;
      for (int j = 0; j < 6; ++j) {
        Cdq += C[i][j] * dq[j];
        EXPECT_NEAR(Mdot[i][j] - 2 * C[i][j], -(Mdot[j][i] - 2 * C[j][i]), 1e-8) << i << j;
        half += 0.5 * dq[i] * Mdot[i][j] * dq[j];
      }
      EXPECT_NEAR(c[i], Cdq, 1e-8) << i;
      power += dq[i] * c[i];
    }
    EXPECT_NEAR(power, half, 1e-8);
  }
}

TEST(ModelReference, InverseDynamicsIsMassCoriolisAndGravity) {
  const auto qs = randomJoints(18, 12, M_PI);
  const auto dqs = randomJoints(19, 12, 3.0);
  const auto ddqs = randomJoints(20, 12, 5.0);
  const Vec3 g{0.7, -1.3, -9.81};
  for (size_t n = 0; n < qs.size(); ++n) {
    const Joints tau = inverseDynamics(qs[n], dqs[n], ddqs[n], g);
    const Mat6 M = mass(qs[n]);
    const Joints c = coriolis(qs[n], dqs[n]), G = gravity(qs[n], g);
    for (int i = 0; i < 6; ++i) {
      double expected = c[i] + G[i];
      for (int j = 0; j < 6; ++j) expected += M[i][j] * ddqs[n][j];
      EXPECT_NEAR(tau[i], expected, 1e-12) << i;
    }
  }
}

// Link 1 only turns about the base axis: the z of its centre of mass and the rest of its inertia
// tensor reach no output, which is why holding them as zero is sound.
TEST(ModelReference, LinkOneUnusedParametersReachNoOutput) {
  ArmTable changed = armTable();
  changed[0].com[2] = 0.05;
  changed[0].inertia = Mat3{Vec3{0.002, 0.0003, -0.0004}, Vec3{0.0003, 0.003, 0.0005},
                            Vec3{-0.0004, 0.0005, changed[0].inertia[2][2]}};
  const Vec3 g{0.4, -0.8, -9.81};
  const auto qs = randomJoints(21, 8, M_PI);
  const auto dqs = randomJoints(22, 8, 3.0);
  for (size_t n = 0; n < qs.size(); ++n) {
    const Mat6 a = mass(qs[n]), b = mass(qs[n], changed);
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) EXPECT_NEAR(a[i][j], b[i][j], 1e-15);
    const Joints ga = gravity(qs[n], g), gb = gravity(qs[n], g, changed);
    const Joints ca = inverseDynamics(qs[n], dqs[n], dqs[n], g);
    const Joints cb = inverseDynamics(qs[n], dqs[n], dqs[n], g, changed);
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(ga[i], gb[i], 1e-14);
      EXPECT_NEAR(ca[i], cb[i], 1e-14);
    }
  }
}

}  // namespace
}  // namespace veltor::model_test

/*
 * Builds a double-precision model of the six-joint arm from a table of six link rows. chain walks
 * the table once per call and collects each frame's rotation, origin, joint axis and centre of
 * mass in base coordinates; every dynamics and kinematics function starts from it. fk and the
 * Jacobians read the last frame, mass and gravity sum per-link terms over the joints up to each
 * link, and inverseDynamics runs a forward motion pass and a backward force pass. The only state
 * is the function-local static table.
 */
#include "tests/model/reference.h"

#include <cmath>

namespace veltor::model_test {

namespace {

// The three products of inertia are each written into both mirror slots, so the result is always
// symmetric.
Mat3 inertia(double ixx, double iyy, double izz, double ixy, double ixz, double iyz) {
  return Mat3{Vec3{ixx, ixy, ixz}, Vec3{ixy, iyy, iyz}, Vec3{ixz, iyz, izz}};
}

Mat3 identity() { return Mat3{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}; }

// Axis 0 is x, 1 is y, and any other value falls through to z.
Mat3 elementary(int axis, double a) {
  const double c = std::cos(a), s = std::sin(a);
  switch (axis) {
    case 0: return Mat3{Vec3{1, 0, 0}, Vec3{0, c, -s}, Vec3{0, s, c}};
    case 1: return Mat3{Vec3{c, 0, s}, Vec3{0, 1, 0}, Vec3{-s, 0, c}};
    default: return Mat3{Vec3{c, -s, 0}, Vec3{s, c, 0}, Vec3{0, 0, 1}};
  }
}

Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 scale(double k, const Vec3& a) { return {k * a[0], k * a[1], k * a[2]}; }

}  // namespace

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

Mat3 transpose(const Mat3& m) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = m[j][i];
  return r;
}

Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}

Vec3 mul(const Mat3& a, const Vec3& v) {
  Vec3 r{};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) r[i] += a[i][k] * v[k];
  return r;
}

const ArmTable& armTable() {
  // Built once, on the first call, and shared by every later caller.
  static const ArmTable table{{
      {{0, 0, 0}, 2, +1, 0.26028714, {0.002892852, -0.00243379, 0},
       inertia(0, 0, 0.00033554, 0, 0, 0)},
      {{0.018199, 0, 0.102}, 1, +1, 1.1153176, {-0.12834932, -0.00222483, 0.00035524},
       inertia(0.00059176, 0.01566528, 0.01575576, -4.1e-06, -3.036e-05, -2.31e-06)},
      {{-0.26, 0, 0}, 1, -1, 0.63985217, {0.1652453, -0.00170876, 0.05354643},
       inertia(0.00052956, 0.00496672, 0.00490024, -4.31e-05, -0.0006419, -2.107e-05)},
      {{0.23, 0, 0.06}, 1, -1, 0.41321743, {0.05777801, -0.00089887, 0.053455},
       inertia(0.00040776, 0.00054904, 0.00046357, -1.976e-05, -0.00020722, -1.79e-05)},
      {{0.07, 0, -0.0043609}, 2, -1, 0.36563426, {0.00141338, -6.559e-05, 0.00476275},
       inertia(0.00020248, 0.00019804, 0.00013989, -5.1e-07, 5e-06, -4.8e-08)},
      {{0.1544, 0, 0}, 0, +1, 0.41, {-0.028248, 0, 4.066e-05},
       inertia(0.0005521, 0.00025962, 0.00074134, 0, 5.3e-07, 6.35e-06)},
  }};
  return table;
}

Chain chain(const Joints& q, const ArmTable& t) {
  // Index 0 of z and com is never written and stays zero.
  Chain c{};
  c.R[0] = identity();
  c.o[0] = {0, 0, 0};
  for (int i = 1; i <= 6; ++i) {
    const LinkRow& row = t[i - 1];
    Vec3 axis{0, 0, 0};
    // The sign goes into the unit axis, e.g. axis 1 with sign -1 gives (0, -1, 0). Turning by
    // sign*q about the unsigned axis matches that signed axis.
    axis[row.axis] = row.sign;
    // The translation is applied before joint i's rotation and read in frame i-1, so o[i] and z[i]
    // do not depend on q[i-1].
    c.o[i] = add(c.o[i - 1], mul(c.R[i - 1], row.translation));
    c.z[i] = mul(c.R[i - 1], axis);
    c.R[i] = mul(c.R[i - 1], elementary(row.axis, row.sign * q[i - 1]));
    // The centre of mass is placed after R[i], so it moves with joint i.
    c.com[i] = add(c.o[i], mul(c.R[i], row.com));
  }
  return c;
}

std::array<double, 16> fk(const Joints& q, const ArmTable& t) {
  const Chain c = chain(q, t);
  std::array<double, 16> out{};
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) out[4 * col + row] = c.R[6][row][col];
  for (int row = 0; row < 3; ++row) out[12 + row] = c.o[6][row];
  out[15] = 1;
  return out;
}

Mat6 zeroJacobian(const Joints& q, const ArmTable& t) {
  const Chain c = chain(q, t);
  Mat6 J{};
  for (int j = 1; j <= 6; ++j) {
    // Rows 0-2 hold the velocity of o[6], rows 3-5 the angular velocity, one column per joint.
    const Vec3 v = cross(c.z[j], sub(c.o[6], c.o[j]));
    for (int r = 0; r < 3; ++r) {
      J[r][j - 1] = v[r];
      J[3 + r][j - 1] = c.z[j][r];
    }
  }
  return J;
}

Mat6 bodyJacobian(const Joints& q, const ArmTable& t) {
  // Rotates both halves of each base-frame column by R6 transposed into flange axes.
  const Mat3 Rt = transpose(chain(q, t).R[6]);
  const Mat6 J0 = zeroJacobian(q, t);
  Mat6 J{};
  for (int col = 0; col < 6; ++col)
    for (int half = 0; half < 2; ++half)
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) J[3 * half + r][col] += Rt[r][k] * J0[3 * half + k][col];
  return J;
}

Mat6 mass(const Joints& q, const ArmTable& t) {
  const Chain c = chain(q, t);
  Mat6 M{};
  for (int i = 1; i <= 6; ++i) {
    const LinkRow& row = t[i - 1];
    // Rotates the link's inertia into base axes.
    const Mat3 Iw = mul(mul(c.R[i], row.inertia), transpose(c.R[i]));
    // Jc and Jw of link i, 3x6 each.
    std::array<Vec3, 6> Jc{}, Jw{};
    // Columns for joints beyond link i stay zero, so those joints get nothing from this link.
    for (int j = 1; j <= i; ++j) {
      Jc[j - 1] = cross(c.z[j], sub(c.com[i], c.o[j]));
      Jw[j - 1] = c.z[j];
    }
    for (int a = 0; a < 6; ++a)
      for (int b = 0; b < 6; ++b)
        M[a][b] += row.mass * dot(Jc[a], Jc[b]) + dot(Jw[a], mul(Iw, Jw[b]));
  }
  return M;
}

Joints gravity(const Joints& q, const Vec3& g, const ArmTable& t) {
  const Chain c = chain(q, t);
  Joints tau{};
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= i; ++j)
      tau[j - 1] -= t[i - 1].mass * dot(cross(c.z[j], sub(c.com[i], c.o[j])), g);
  return tau;
}

double potentialEnergy(const Joints& q, const Vec3& g, const ArmTable& t) {
  const Chain c = chain(q, t);
  double v = 0;
  for (int i = 1; i <= 6; ++i) v -= t[i - 1].mass * dot(g, c.com[i]);
  return v;
}

Joints inverseDynamics(const Joints& q, const Joints& dq, const Joints& ddq, const Vec3& g,
                       const ArmTable& t) {
  const Chain c = chain(q, t);
  // Forward pass in base coordinates. The base accelerates at -g, which stands in for gravity.
  std::array<Vec3, 7> w{}, dw{}, ao{};
  std::array<Vec3, 7> F{}, N{};
  // Giving the base an acceleration of -g puts each link's weight into F.
  ao[0] = scale(-1, g);
  for (int i = 1; i <= 6; ++i) {
    // Acceleration of o[i] from o[i-1] through the rotating lever r.
    const Vec3 r = sub(c.o[i], c.o[i - 1]);  // fixed in frame i-1
    ao[i] = add(ao[i - 1], add(cross(dw[i - 1], r), cross(w[i - 1], cross(w[i - 1], r))));
    w[i] = add(w[i - 1], scale(dq[i - 1], c.z[i]));
    // The axis is fixed in frame i-1, so it turns at w[i-1].
    dw[i] = add(dw[i - 1], add(scale(ddq[i - 1], c.z[i]), scale(dq[i - 1], cross(w[i - 1], c.z[i]))));
    const Vec3 rc = sub(c.com[i], c.o[i]);
    const Vec3 ac = add(ao[i], add(cross(dw[i], rc), cross(w[i], cross(w[i], rc))));
    const LinkRow& row = t[i - 1];
    const Mat3 Iw = mul(mul(c.R[i], row.inertia), transpose(c.R[i]));
    F[i] = scale(row.mass, ac);
    // Newton and Euler equations about the centre of mass, in base axes.
    N[i] = add(mul(Iw, dw[i]), cross(w[i], mul(Iw, w[i])));
  }
  // Backward pass: force and moment about o[i] that link i-1 exerts on links i..6.
  Joints tau{};
  // Both start at zero: no load acts beyond the flange.
  Vec3 f{0, 0, 0}, n{0, 0, 0};
  for (int i = 6; i >= 1; --i) {
    // For link 6, f is still zero, so the lever chosen there adds nothing.
    const Vec3 outerOrigin = i < 6 ? c.o[i + 1] : c.o[6];
    // Moment about o[i]: the link's own N, the outer moment, F about o[i] and the outer force
    // acting at o[i+1].
    n = add(add(N[i], n), add(cross(sub(c.com[i], c.o[i]), F[i]), cross(sub(outerOrigin, c.o[i]), f)));
    f = add(F[i], f);
    // Only the component along joint i's axis is the joint torque.
    tau[i - 1] = dot(c.z[i], n);
  }
  return tau;
}

Joints coriolis(const Joints& q, const Joints& dq, const ArmTable& t) {
  // Zero acceleration and zero gravity leave only the velocity-product terms; with dq zero as well
  // every torque is zero.
  return inverseDynamics(q, dq, Joints{}, Vec3{0, 0, 0}, t);
}

}  // namespace veltor::model_test

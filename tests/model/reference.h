// Double-precision reference model of the six-joint arm for the model tests.
//
// Written directly from the arm's kinematic and inertial tables, with generic loops over the
// chain and textbook formulations that share nothing with the float kernels: homogeneous
// transforms for the pose, z x (p - o) columns for the Jacobian, the sum of m Jc'Jc + Jw'RIR'Jw
// for the mass matrix, -sum m Jc'g for gravity, and a world-frame recursive Newton-Euler pass
// for inverse dynamics.
#pragma once

#include <array>

namespace veltor::model_test {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;  // row-major: m[row][col]
using Mat6 = std::array<std::array<double, 6>, 6>;
using Joints = std::array<double, 6>;

struct LinkRow {
  Vec3 translation;  // from the previous frame's origin, in the previous frame
  int axis;          // 0 x, 1 y, 2 z
  double sign;       // +1 or -1
  double mass;
  Vec3 com;          // in the link's own frame
  Mat3 inertia;      // about the centre of mass, in the link's own frame axes
};

using ArmTable = std::array<LinkRow, 6>;

// The arm's tables, link 1's unused parameters held as zero.
const ArmTable& armTable();

// Poses of every frame: R[i], o[i] for i = 1..6 (index 0 is the base), z[i] the axis of joint i
// in base coordinates.
struct Chain {
  std::array<Mat3, 7> R;
  std::array<Vec3, 7> o;
  std::array<Vec3, 7> z;
  std::array<Vec3, 7> com;  // link centres of mass in base coordinates, index 1..6
};

Chain chain(const Joints& q, const ArmTable& t = armTable());

std::array<double, 16> fk(const Joints& q, const ArmTable& t = armTable());
Mat6 zeroJacobian(const Joints& q, const ArmTable& t = armTable());
Mat6 bodyJacobian(const Joints& q, const ArmTable& t = armTable());
Mat6 mass(const Joints& q, const ArmTable& t = armTable());
Joints gravity(const Joints& q, const Vec3& g, const ArmTable& t = armTable());
double potentialEnergy(const Joints& q, const Vec3& g, const ArmTable& t = armTable());
// Joint torques for motion (q, dq, ddq) under gravitational acceleration g.
Joints inverseDynamics(const Joints& q, const Joints& dq, const Joints& ddq, const Vec3& g,
                       const ArmTable& t = armTable());
Joints coriolis(const Joints& q, const Joints& dq, const ArmTable& t = armTable());

// Small vector helpers shared by the tests.
Vec3 cross(const Vec3& a, const Vec3& b);
double dot(const Vec3& a, const Vec3& b);
Vec3 sub(const Vec3& a, const Vec3& b);
Mat3 transpose(const Mat3& m);
Mat3 mul(const Mat3& a, const Mat3& b);
Vec3 mul(const Mat3& a, const Vec3& v);

}  // namespace veltor::model_test

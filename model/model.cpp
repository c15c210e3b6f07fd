#include "model/model.h"

#include <math.h>  // sincosf

namespace veltor {

namespace {

using T = SkelmoreTraits;
using Axis = SkelmoreTraits::Axis;

// The kernels below are unrolled for this chain: joint 1 about +z, 2 about +y, 3 and 4 about
// -y, 5 about -z, 6 about +x, and every joint offset in its frame's x-z plane.
static_assert(T::kJointAxis[0] == Axis::PosZ && T::kJointAxis[1] == Axis::PosY &&
              T::kJointAxis[2] == Axis::NegY && T::kJointAxis[3] == Axis::NegY &&
              T::kJointAxis[4] == Axis::NegZ && T::kJointAxis[5] == Axis::PosX);
static_assert(T::kJointOffset[0][0] == 0.0 && T::kJointOffset[0][1] == 0.0 &&
              T::kJointOffset[0][2] == 0.0);
static_assert(T::kJointOffset[1][1] == 0.0 && T::kJointOffset[2][1] == 0.0 &&
              T::kJointOffset[3][1] == 0.0 && T::kJointOffset[4][1] == 0.0 &&
              T::kJointOffset[5][1] == 0.0);
static_assert(T::kJointOffset[2][2] == 0.0 && T::kJointOffset[5][2] == 0.0);
// Link 1's unused parameters are held as zero, which the gravity and Coriolis kernels rely on.
static_assert(T::kLinkCom[0][2] == 0.0 && T::kLinkInertia[0][0] == 0.0 &&
              T::kLinkInertia[0][1] == 0.0 && T::kLinkInertia[0][3] == 0.0 &&
              T::kLinkInertia[0][4] == 0.0 && T::kLinkInertia[0][5] == 0.0);

constexpr float f(double v) { return static_cast<float>(v); }

struct V3 {
  float x, y, z;
};

// Symmetric 3x3 matrix.
struct S3 {
  float xx, yy, zz, xy, xz, yz;
};

inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator*(float k, V3 a) { return {k * a.x, k * a.y, k * a.z}; }
inline V3 cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 mul(const S3& m, V3 v) {
  return {m.xx * v.x + m.xy * v.y + m.xz * v.z, m.xy * v.x + m.yy * v.y + m.yz * v.z,
          m.xz * v.x + m.yz * v.y + m.zz * v.z};
}
inline S3 operator+(const S3& a, const S3& b) {
  return {a.xx + b.xx, a.yy + b.yy, a.zz + b.zz, a.xy + b.xy, a.xz + b.xz, a.yz + b.yz};
}

// Crosses with a joint axis scaled by v: a x (v, 0, 0), a x (0, v, 0), a x (0, 0, v).
inline V3 crossX(V3 a, float v) { return {0.0f, a.z * v, -a.y * v}; }
inline V3 crossY(V3 a, float v) { return {-a.z * v, 0.0f, a.x * v}; }
inline V3 crossZ(V3 a, float v) { return {a.y * v, -a.x * v, 0.0f}; }

// Constant vectors in a link frame's x-z plane (every joint offset of this arm), and along its
// x axis; crossing with them skips the products with their zero components.
struct XZ {
  float x, z;
};
struct X {
  float x;
};
inline V3 cross(V3 a, XZ t) { return {a.y * t.z, a.z * t.x - a.x * t.z, -a.y * t.x}; }
inline V3 cross(XZ t, V3 b) { return {-t.z * b.y, t.z * b.x - t.x * b.z, t.x * b.y}; }
inline V3 cross(V3 a, X t) { return {0.0f, a.z * t.x, -a.y * t.x}; }
inline V3 cross(X t, V3 b) { return {0.0f, -t.x * b.z, t.x * b.y}; }

// Sine and cosine of one angle.
struct SC {
  float s, c;
};

// Sines and cosines of the joint angles selected by Mask (bit i for joint i), one sincosf each,
// written straight into place; a null q stands for zero angles.
template <unsigned Mask>
inline void angles(const float* q, SC (&a)[6]) {
  if (q == nullptr) {
    a[0] = a[1] = a[2] = a[3] = a[4] = a[5] = SC{0.0f, 1.0f};
    return;
  }
  if constexpr ((Mask & 1u) != 0) sincosf(q[0], &a[0].s, &a[0].c);
  if constexpr ((Mask & 2u) != 0) sincosf(q[1], &a[1].s, &a[1].c);
  if constexpr ((Mask & 4u) != 0) sincosf(q[2], &a[2].s, &a[2].c);
  if constexpr ((Mask & 8u) != 0) sincosf(q[3], &a[3].s, &a[3].c);
  if constexpr ((Mask & 16u) != 0) sincosf(q[4], &a[4].s, &a[4].c);
  if constexpr ((Mask & 32u) != 0) sincosf(q[5], &a[5].s, &a[5].c);
}
constexpr unsigned kAll = 0x3Fu;        // joints 1 to 6
constexpr unsigned kNoWristRoll = 0x1Fu;  // joints 1 to 5
constexpr unsigned kNoBaseYaw = 0x3Eu;    // joints 2 to 6

inline SC minus(SC a, SC b) { return {a.s * b.c - a.c * b.s, a.c * b.c + a.s * b.s}; }
inline SC plus(SC a, SC b) { return {a.s * b.c + a.c * b.s, a.c * b.c - a.s * b.s}; }

// Elementary rotations by the angle r (R v) and by its negative (R^T v).
inline V3 rotX(SC r, V3 v) { return {v.x, r.c * v.y - r.s * v.z, r.s * v.y + r.c * v.z}; }
inline V3 rotXT(SC r, V3 v) { return {v.x, r.c * v.y + r.s * v.z, r.c * v.z - r.s * v.y}; }
inline V3 rotY(SC r, V3 v) { return {r.c * v.x + r.s * v.z, v.y, r.c * v.z - r.s * v.x}; }
inline V3 rotYT(SC r, V3 v) { return {r.c * v.x - r.s * v.z, v.y, r.s * v.x + r.c * v.z}; }
inline V3 rotZ(SC r, V3 v) { return {r.c * v.x - r.s * v.y, r.s * v.x + r.c * v.y, v.z}; }
inline V3 rotZT(SC r, V3 v) { return {r.c * v.x + r.s * v.y, r.c * v.y - r.s * v.x, v.z}; }

// R I R^T for elementary rotations.
inline S3 rotX(SC r, const S3& m) {
  const float cc = r.c * r.c, ss = r.s * r.s, cs = r.c * r.s;
  return {m.xx,
          cc * m.yy - 2.0f * cs * m.yz + ss * m.zz,
          ss * m.yy + 2.0f * cs * m.yz + cc * m.zz,
          r.c * m.xy - r.s * m.xz,
          r.s * m.xy + r.c * m.xz,
          cs * (m.yy - m.zz) + (cc - ss) * m.yz};
}
inline S3 rotY(SC r, const S3& m) {
  const float cc = r.c * r.c, ss = r.s * r.s, cs = r.c * r.s;
  return {cc * m.xx + 2.0f * cs * m.xz + ss * m.zz,
          m.yy,
          ss * m.xx - 2.0f * cs * m.xz + cc * m.zz,
          r.c * m.xy + r.s * m.yz,
          cs * (m.zz - m.xx) + (cc - ss) * m.xz,
          r.c * m.yz - r.s * m.xy};
}
inline S3 rotZ(SC r, const S3& m) {
  const float cc = r.c * r.c, ss = r.s * r.s, cs = r.c * r.s;
  return {cc * m.xx - 2.0f * cs * m.xy + ss * m.yy,
          ss * m.xx + 2.0f * cs * m.xy + cc * m.yy,
          m.zz,
          cs * (m.xx - m.yy) + (cc - ss) * m.xy,
          r.c * m.xz - r.s * m.yz,
          r.s * m.xz + r.c * m.yz};
}

// Parallel-axis term of a merge: mu (|d|^2 E - d d^T).
inline S3 shift(float mu, V3 d) {
  const float xx = d.x * d.x, yy = d.y * d.y, zz = d.z * d.z;
  return {mu * (yy + zz), mu * (xx + zz), mu * (xx + yy),
          -mu * (d.x * d.y), -mu * (d.x * d.z), -mu * (d.y * d.z)};
}

// Chain constants.
constexpr float kA2 = f(T::kJointOffset[1][0]), kD2 = f(T::kJointOffset[1][2]);
constexpr float kL3 = f(T::kJointOffset[2][0]);
constexpr float kA4 = f(T::kJointOffset[3][0]), kD4 = f(T::kJointOffset[3][2]);
constexpr float kA5 = f(T::kJointOffset[4][0]), kD5 = f(T::kJointOffset[4][2]);
constexpr float kL6 = f(T::kJointOffset[5][0]);
constexpr X kT3{kL3};
constexpr XZ kT4{kA4, kD4};
constexpr XZ kT5{kA5, kD5};
constexpr X kT6{kL6};

constexpr V3 offset(int i) {
  return {f(T::kJointOffset[i][0]), f(T::kJointOffset[i][1]), f(T::kJointOffset[i][2])};
}

// Inertial constants, derived in double and rounded once.
constexpr double kM[6] = {T::kLinkMass[0], T::kLinkMass[1], T::kLinkMass[2],
                          T::kLinkMass[3], T::kLinkMass[4], T::kLinkMass[5]};
// Composite masses of links i..6.
constexpr double kMc6 = kM[5];
constexpr double kMc5 = kM[4] + kMc6;
constexpr double kMc4 = kM[3] + kMc5;
constexpr double kMc3 = kM[2] + kMc4;
constexpr double kMc2 = kM[1] + kMc3;

constexpr float linkMass(int i) { return f(kM[i]); }
constexpr V3 com(int i) {
  return {f(T::kLinkCom[i][0]), f(T::kLinkCom[i][1]), f(T::kLinkCom[i][2])};
}
constexpr V3 firstMoment(int i) {
  return {f(kM[i] * T::kLinkCom[i][0]), f(kM[i] * T::kLinkCom[i][1]),
          f(kM[i] * T::kLinkCom[i][2])};
}
constexpr S3 inertia(int i) {
  const auto& I = T::kLinkInertia[i];
  return {f(I[0]), f(I[1]), f(I[2]), f(I[3]), f(I[4]), f(I[5])};
}
// Reduced mass and centre-of-mass fraction of merging link i with the composite of links
// i+1..6 of mass mo.
constexpr float reduced(int i, double mo) { return f(kM[i] * mo / (kM[i] + mo)); }
constexpr float fraction(int i, double mo) { return f(mo / (kM[i] + mo)); }

// Link 6's centre of mass and first moment, which lie in its x-z plane.
static_assert(T::kLinkCom[5][1] == 0.0);
constexpr XZ kC6{f(T::kLinkCom[5][0]), f(T::kLinkCom[5][2])};
constexpr XZ kH6{f(T::kLinkMass[5] * T::kLinkCom[5][0]), f(T::kLinkMass[5] * T::kLinkCom[5][2])};

// Mass-matrix element of joint 6 with itself: link 6's inertia about the tool axis.
constexpr float kM66 = f(T::kLinkInertia[5][0] +
                         kM[5] * (T::kLinkCom[5][1] * T::kLinkCom[5][1] +
                                  T::kLinkCom[5][2] * T::kLinkCom[5][2]));

// First moment of link i about its own joint origin plus the outer composite's mass carried at
// the next joint's origin: with both in frame i, the gravity moment of links i..6 about joint i
// is this vector rotated into the common frame plus that of links i+1..6 about joint i+1.
constexpr V3 carried(int i, double outer) {
  return {f(kM[i] * T::kLinkCom[i][0] + outer * T::kJointOffset[i + 1][0]),
          f(kM[i] * T::kLinkCom[i][1] + outer * T::kJointOffset[i + 1][1]),
          f(kM[i] * T::kLinkCom[i][2] + outer * T::kJointOffset[i + 1][2])};
}

}  // namespace

// Forward kinematics is composed in frame 1 (the base turned by joint 1), where joints 2 to 4
// all turn about y; the flange axes and origin are then turned about the base z axis.
void Model<SkelmoreTraits>::fk(const float* q, float* out) const noexcept {
  if (out == nullptr) return;
  SC a[6];
  angles<kAll>(q, a);
  const SC a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5];
  const SC p3 = minus(a1, a2);  // pitch of frame 3: q1 - q2
  const SC p4 = minus(p3, a3);  // pitch of frames 4 to 6: q1 - q2 - q3

  // Axes of frame 5 in frame 1; frame 6 turns about frame 5's x axis.
  const V3 x5{p4.c * a4.c, -a4.s, -p4.s * a4.c};
  const V3 y5{p4.c * a4.s, a4.c, -p4.s * a4.s};
  const V3 z5{p4.s, 0.0f, p4.c};
  const V3 y6{a5.c * y5.x + a5.s * z5.x, a5.c * y5.y, a5.c * y5.z + a5.s * z5.z};
  const V3 z6{a5.c * z5.x - a5.s * y5.x, -a5.s * y5.y, a5.c * z5.z - a5.s * y5.z};

  const float px = kA2 + kL3 * a1.c + (kA4 * p3.c + kD4 * p3.s) + (kA5 * p4.c + kD5 * p4.s) +
                   kL6 * x5.x;
  const float pz = kD2 - kL3 * a1.s + (kD4 * p3.c - kA4 * p3.s) + (kD5 * p4.c - kA5 * p4.s) +
                   kL6 * x5.z;
  const V3 p{px, kL6 * x5.y, pz};

  const V3 bx = rotZ(a0, x5), by = rotZ(a0, y6), bz = rotZ(a0, z6), bp = rotZ(a0, p);
  out[0] = bx.x; out[1] = bx.y; out[2] = bx.z; out[3] = 0.0f;
  out[4] = by.x; out[5] = by.y; out[6] = by.z; out[7] = 0.0f;
  out[8] = bz.x; out[9] = bz.y; out[10] = bz.z; out[11] = 0.0f;
  out[12] = bp.x; out[13] = bp.y; out[14] = bp.z; out[15] = 1.0f;
}

// Columns z_j x (p - o_j) over z_j, built in frame 1 and turned about the base z axis. The
// flange lies on joint 6's axis, so q[5] is never needed.
void Model<SkelmoreTraits>::zeroJacobian(const float* q, float* out) const noexcept {
  if (out == nullptr) return;
  SC a[6];
  angles<kNoWristRoll>(q, a);
  const SC a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4];
  const SC p3 = minus(a1, a2);
  const SC p4 = minus(p3, a3);

  // Flange origin relative to each joint origin, in frame 1, summed from the flange inward.
  const V3 e5{kL6 * p4.c * a4.c, -kL6 * a4.s, -kL6 * p4.s * a4.c};
  const V3 e4{e5.x + (kA5 * p4.c + kD5 * p4.s), e5.y, e5.z + (kD5 * p4.c - kA5 * p4.s)};
  const V3 e3{e4.x + (kA4 * p3.c + kD4 * p3.s), e4.y, e4.z + (kD4 * p3.c - kA4 * p3.s)};
  const V3 e2{e3.x + kL3 * a1.c, e3.y, e3.z - kL3 * a1.s};
  const V3 p{e2.x + kA2, e2.y, e2.z + kD2};

  // Joint 5 turns about -z5 = -(sin p4, 0, cos p4); its column is -L6 y5.
  const V3 v5{-kL6 * p4.c * a4.s, -kL6 * a4.c, kL6 * p4.s * a4.s};
  const V3 x5{p4.c * a4.c, -a4.s, -p4.s * a4.c};

  const float c = a0.c, s = a0.s;
  float* r0 = out;       // vx
  float* r1 = out + 6;   // vy
  float* r2 = out + 12;  // vz
  float* r3 = out + 18;  // wx
  float* r4 = out + 24;  // wy
  float* r5 = out + 30;  // wz
  // Joint 1: z x p, about the base z axis.
  r0[0] = -c * p.y - s * p.x;
  r1[0] = c * p.x - s * p.y;
  r2[0] = 0.0f;
  r3[0] = 0.0f; r4[0] = 0.0f; r5[0] = 1.0f;
  // Joint 2 about +y1: y x e2 = (e2z, 0, -e2x).
  r0[1] = c * e2.z;
  r1[1] = s * e2.z;
  r2[1] = -e2.x;
  r3[1] = -s; r4[1] = c; r5[1] = 0.0f;
  // Joints 3 and 4 about -y1.
  r0[2] = -c * e3.z;
  r1[2] = -s * e3.z;
  r2[2] = e3.x;
  r3[2] = s; r4[2] = -c; r5[2] = 0.0f;
  r0[3] = -c * e4.z;
  r1[3] = -s * e4.z;
  r2[3] = e4.x;
  r3[3] = s; r4[3] = -c; r5[3] = 0.0f;
  // Joint 5.
  r0[4] = c * v5.x - s * v5.y;
  r1[4] = s * v5.x + c * v5.y;
  r2[4] = v5.z;
  r3[4] = -c * p4.s; r4[4] = -s * p4.s; r5[4] = -p4.c;
  // Joint 6 about the tool axis, on which the flange origin lies.
  r0[5] = 0.0f; r1[5] = 0.0f; r2[5] = 0.0f;
  r3[5] = c * x5.x - s * x5.y;
  r4[5] = s * x5.x + c * x5.y;
  r5[5] = x5.z;
}

// Columns built in frame 4, where joints 2 to 4 turn about y and the offsets of the wrist are
// constant, then turned into the flange frame by Rz(q4) and Rx(-q5). Seen from the flange the
// whole arm's turn about the base axis does not matter, so q[0] is never needed.
void Model<SkelmoreTraits>::bodyJacobian(const float* q, float* out) const noexcept {
  if (out == nullptr) return;
  SC a[6];
  angles<kNoBaseYaw>(q, a);
  const SC a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5];
  const SC a23 = plus(a2, a3);    // frame 4 relative to frame 2 is Ry(-(q2 + q3))
  const SC p4 = minus(a1, a23);   // frame 4 relative to frame 1 is Ry(q1 - q2 - q3)

  // Flange origin relative to each joint origin, in frame 4.
  const V3 f4{kA5 + kL6 * a4.c, -kL6 * a4.s, kD5};
  const V3 f3{f4.x + (kA4 * a3.c + kD4 * a3.s), f4.y, f4.z + (kD4 * a3.c - kA4 * a3.s)};
  const V3 f2{f3.x + kL3 * a23.c, f3.y, f3.z - kL3 * a23.s};
  const V3 f1{f2.x + (kA2 * p4.c - kD2 * p4.s), f2.y, f2.z + (kA2 * p4.s + kD2 * p4.c)};

  // Frame 4 to flange: v6 = Rx(-q5) Rz(q4) v4.
  const auto toFlange = [&](V3 v) { return rotXT(a5, rotZ(a4, v)); };
  // Joint 1 about z1 = (-sin p4, 0, cos p4) in frame 4.
  const V3 z1{-p4.s, 0.0f, p4.c};
  const V3 l1 = toFlange({-p4.c * f1.y, p4.c * f1.x + p4.s * f1.z, -p4.s * f1.y});
  const V3 w1 = toFlange(z1);
  // Joints 2 to 4 about +-y4: the linear parts lie in the x-z plane of frame 4.
  const auto planar = [&](float ux, float uz) {
    return V3{a4.c * ux, a5.c * (a4.s * ux) + a5.s * uz, a5.c * uz - a5.s * (a4.s * ux)};
  };
  const V3 l2 = planar(f2.z, -f2.x);
  const V3 l3 = planar(-f3.z, f3.x);
  const V3 l4 = planar(-f4.z, f4.x);
  const V3 wy{-a4.s, a5.c * a4.c, -a5.s * a4.c};  // +y4 in the flange frame

  float* r0 = out;
  float* r1 = out + 6;
  float* r2 = out + 12;
  float* r3 = out + 18;
  float* r4 = out + 24;
  float* r5 = out + 30;
  r0[0] = l1.x; r1[0] = l1.y; r2[0] = l1.z; r3[0] = w1.x; r4[0] = w1.y; r5[0] = w1.z;
  r0[1] = l2.x; r1[1] = l2.y; r2[1] = l2.z; r3[1] = wy.x; r4[1] = wy.y; r5[1] = wy.z;
  r0[2] = l3.x; r1[2] = l3.y; r2[2] = l3.z; r3[2] = -wy.x; r4[2] = -wy.y; r5[2] = -wy.z;
  r0[3] = l4.x; r1[3] = l4.y; r2[3] = l4.z; r3[3] = -wy.x; r4[3] = -wy.y; r5[3] = -wy.z;
  // Joint 5 about -z5: its column in the flange frame needs only q5.
  r0[4] = 0.0f; r1[4] = -kL6 * a5.c; r2[4] = kL6 * a5.s;
  r3[4] = 0.0f; r4[4] = -a5.s; r5[4] = -a5.c;
  // Joint 6 about the flange's own x axis.
  r0[5] = 0.0f; r1[5] = 0.0f; r2[5] = 0.0f;
  r3[5] = 1.0f; r4[5] = 0.0f; r5[5] = 0.0f;
}

// Composite rigid bodies built from the tip inward, all in the axes of frame 4 with its origin
// at joint 4: there links 2 and 3 turn about y, link 4 is fixed and links 5 and 6 turn about
// the wrist axes only. Element (i, j), i <= j, is z_i . (N_j + (o_j - o_i) x f_j) with f_j the
// force and N_j the moment about o_j that accelerate composite j..6 about joint j's axis.
void Model<SkelmoreTraits>::mass(const float* q, float* out) const noexcept {
  if (out == nullptr) return;
  SC a[6];
  angles<kNoBaseYaw>(q, a);
  const SC a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5];
  const SC a23 = plus(a2, a3);
  const SC p4 = minus(a1, a23);
  const SC n4{-a4.s, a4.c};  // frames 5 and 6 are turned by Rz(-q4) in frame 4

  // Joint origins and axes in frame 4.
  const V3 o5 = offset(4);
  const V3 x5{a4.c, -a4.s, 0.0f};  // joint 6 axis
  const V3 o6 = o5 + kL6 * x5;
  const V3 o3 = -1.0f * rotY(a3, offset(3));
  const V3 o2 = o3 - rotY(a23, offset(2));
  const V3 o1 = o2 - rotYT(p4, offset(1));
  const V3 z1{-p4.s, 0.0f, p4.c};

  // Links: centres of mass and inertias in frame 4.
  const V3 c6 = o6 + rotZ(n4, rotX(a5, com(5)));
  const S3 i6 = rotZ(n4, rotX(a5, inertia(5)));
  const V3 c5 = o5 + rotZ(n4, com(4));
  const S3 i5 = rotZ(n4, inertia(4));
  const V3 c4 = com(3);
  const S3 i4 = inertia(3);
  const V3 c3 = o3 + rotY(a3, com(2));
  const S3 i3 = rotY(a3, inertia(2));
  const V3 c2 = o2 + rotY(a23, com(1));
  const S3 i2 = rotY(a23, inertia(1));
  const V3 c1 = o1 + rotYT(p4, com(0));

  // Composites of links j..6: centre of mass k_j, inertia about it I_j.
  const V3 d5 = c6 - c5;
  const V3 k5 = c5 + fraction(4, kMc6) * d5;
  const S3 I5 = i5 + i6 + shift(reduced(4, kMc6), d5);
  const V3 d4 = k5 - c4;
  const V3 k4 = c4 + fraction(3, kMc5) * d4;
  const S3 I4 = i4 + I5 + shift(reduced(3, kMc5), d4);
  const V3 d3 = k4 - c3;
  const V3 k3 = c3 + fraction(2, kMc4) * d3;
  const S3 I3 = i3 + I4 + shift(reduced(2, kMc4), d3);
  const V3 d2 = k3 - c2;
  const V3 k2 = c2 + fraction(1, kMc3) * d2;
  const S3 I2 = i2 + I3 + shift(reduced(1, kMc3), d2);
  const V3 d1 = k2 - c1;
  const V3 k1 = c1 + fraction(0, kMc2) * d1;
  // Composite 1..6 is only ever turned about z1: its inertia about that axis suffices.
  const float I1zz = z1.x * z1.x * I2.xx + z1.z * z1.z * I2.zz + 2.0f * z1.x * z1.z * I2.xz +
                     f(T::kLinkInertia[0][2]) +
                     reduced(0, kMc2) * (dot(d1, d1) - dot(z1, d1) * dot(z1, d1));

  // Joint 6: axis x5 through o6.
  const V3 r6 = c6 - o6;
  const V3 F6 = linkMass(5) * cross(x5, r6);
  const V3 N6 = mul(i6, x5) + cross(r6, F6);
  // Joints 5, 4 and 3 turn about -z, -y and -y; their force and moment are formed for the
  // positive axis and the elements below carry the signs. Joint 5 passes through o5.
  const V3 r5 = k5 - o5;
  const V3 F5 = f(kMc5) * V3{-r5.y, r5.x, 0.0f};
  const V3 N5 = V3{I5.xz, I5.yz, I5.zz} + cross(r5, F5);
  // Joints 4, 3 and 2 through o4 (the origin), o3 and o2, formed for +y.
  const V3 r4 = k4;
  const V3 F4 = f(kMc4) * V3{r4.z, 0.0f, -r4.x};
  const V3 N4 = V3{I4.xy, I4.yy, I4.yz} + cross(r4, F4);
  const V3 r3 = k3 - o3;
  const V3 F3 = f(kMc3) * V3{r3.z, 0.0f, -r3.x};
  const V3 N3 = V3{I3.xy, I3.yy, I3.yz} + cross(r3, F3);
  const V3 r2 = k2 - o2;
  const V3 F2 = f(kMc2) * V3{r2.z, 0.0f, -r2.x};
  const V3 N2 = V3{I2.xy, I2.yy, I2.yz} + cross(r2, F2);
  const V3 r1 = k1 - o1;
  const V3 t1 = cross(z1, r1);

  // Moment about o_i of the force and moment (F, N) applied about o_j.
  const auto about = [](V3 N, V3 oj, V3 oi, V3 F) { return N + cross(oj - oi, F); };
  // Signs of the axes: z1, +y (2), -y (3, 4), -z (5), x5 (6).
  const auto y = [](V3 v) { return v.y; };
  const auto zc = [](V3 v) { return v.z; };

  const float m11 = I1zz + f(kM[0] + kMc2) * dot(t1, t1);
  const float m12 = dot(z1, about(N2, o2, o1, F2));
  const float m13 = -dot(z1, about(N3, o3, o1, F3));
  const float m14 = -dot(z1, about(N4, V3{0, 0, 0}, o1, F4));
  const float m15 = -dot(z1, about(N5, o5, o1, F5));
  const float m16 = dot(z1, about(N6, o6, o1, F6));
  const float m22 = y(N2);
  const float m23 = -y(about(N3, o3, o2, F3));
  const float m24 = -y(about(N4, V3{0, 0, 0}, o2, F4));
  const float m25 = -y(about(N5, o5, o2, F5));
  const float m26 = y(about(N6, o6, o2, F6));
  const float m33 = y(N3);
  const float m34 = y(about(N4, V3{0, 0, 0}, o3, F4));
  const float m35 = y(about(N5, o5, o3, F5));
  const float m36 = -y(about(N6, o6, o3, F6));
  const float m44 = y(N4);
  const float m45 = y(cross(o5, F5) + N5);
  const float m46 = -y(N6 + cross(o6, F6));
  const float m55 = zc(N5);
  const float m56 = -zc(about(N6, o6, o5, F6));
  const float m66 = kM66;

  out[0] = m11;  out[1] = m12;  out[2] = m13;  out[3] = m14;  out[4] = m15;  out[5] = m16;
  out[6] = m12;  out[7] = m22;  out[8] = m23;  out[9] = m24;  out[10] = m25; out[11] = m26;
  out[12] = m13; out[13] = m23; out[14] = m33; out[15] = m34; out[16] = m35; out[17] = m36;
  out[18] = m14; out[19] = m24; out[20] = m34; out[21] = m44; out[22] = m45; out[23] = m46;
  out[24] = m15; out[25] = m25; out[26] = m35; out[27] = m45; out[28] = m55; out[29] = m56;
  out[30] = m16; out[31] = m26; out[32] = m36; out[33] = m46; out[34] = m56; out[35] = m66;
}

// Gravity moments of the composites j..6 about each joint origin, accumulated from the tip
// inward in frame 4: torque_j = -z_j . (u_j x g) with u_j = sum over i >= j of m_i (c_i - o_j).
void Model<SkelmoreTraits>::gravity(const float* q, const float* g_vec, float* out) const noexcept {
  if (out == nullptr) return;
  if (g_vec == nullptr) {
    for (int i = 0; i < 6; ++i) out[i] = 0.0f;
    return;
  }
  const V3 g0{g_vec[0], g_vec[1], g_vec[2]};
  SC a[6];
  angles<kAll>(q, a);
  const SC a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5];
  const SC a23 = plus(a2, a3);
  const SC p4 = minus(a1, a23);
  const SC n4{-a4.s, a4.c};

  // g in frame 1, then in frame 4.
  const V3 g = rotYT(p4, rotZT(a0, g0));

  const V3 u6 = rotZ(n4, rotX(a5, firstMoment(5)));
  const V3 u5 = rotZ(n4, carried(4, kMc6)) + u6;
  const V3 u4 = carried(3, kMc5) + u5;
  const V3 u3 = rotY(a3, carried(2, kMc4)) + u4;
  const V3 u2 = rotY(a23, carried(1, kMc3)) + u3;
  const V3 u1 = rotYT(p4, carried(0, kMc2)) + u2;

  const V3 x5{a4.c, -a4.s, 0.0f};
  const V3 t1 = cross(u1, g);
  out[0] = p4.s * t1.x - p4.c * t1.z;  // axis (-sin p4, 0, cos p4)
  out[1] = u2.x * g.z - u2.z * g.x;    // +y
  out[2] = u3.z * g.x - u3.x * g.z;    // -y
  out[3] = u4.z * g.x - u4.x * g.z;    // -y
  out[4] = u5.x * g.y - u5.y * g.x;    // -z
  out[5] = -dot(x5, cross(u6, g));     // joint 6 axis
}

// Recursive Newton-Euler with zero joint accelerations and no gravity, every quantity in its own
// link frame. Link 1 turns about the fixed base axis with no angular acceleration and adds no
// torque of its own, so the pass starts at link 2 and q[0] is never needed.
void Model<SkelmoreTraits>::coriolis(const float* q, const float* dq, float* out) const noexcept {
  if (out == nullptr) return;
  if (dq == nullptr) {
    for (int i = 0; i < 6; ++i) out[i] = 0.0f;
    return;
  }
  const float v0 = dq[0], v1 = dq[1], v2 = dq[2], v3 = dq[3], v4 = dq[4], v5 = dq[5];
  SC a[6];
  angles<kNoBaseYaw>(q, a);
  const SC a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5];

  // Link-frame quantities: angular velocity w, angular acceleration dw, linear acceleration of
  // the frame origin ao. Rotating frame i-1 into frame i is R^T of joint i's turn:
  // Ry(-q1), Ry(q2), Ry(q3), Rz(q4), Rx(-q5). Frame 1 turns at (0, 0, v0) about its fixed
  // origin with no angular acceleration.

  // Link 2, about +y.
  const V3 wp2{-a1.s * v0, 0.0f, a1.c * v0};
  const V3 w2{wp2.x, v1, wp2.z};
  const V3 dw2 = crossY(wp2, v1);
  const float v00 = v0 * v0;
  const V3 ao2{-a1.c * (v00 * kA2), 0.0f, -a1.s * (v00 * kA2)};  // w1 x (w1 x t2), turned

  // Link 3, about -y.
  const V3 wp3 = rotY(a2, w2);
  const V3 w3{wp3.x, wp3.y - v2, wp3.z};
  const V3 dw3 = rotY(a2, dw2) + crossY(wp3, -v2);
  const V3 ao3 = rotY(a2, ao2 + cross(dw2, kT3) + cross(w2, cross(w2, kT3)));

  // Link 4, about -y.
  const V3 wp4 = rotY(a3, w3);
  const V3 w4{wp4.x, wp4.y - v3, wp4.z};
  const V3 dw4 = rotY(a3, dw3) + crossY(wp4, -v3);
  const V3 ao4 = rotY(a3, ao3 + cross(dw3, kT4) + cross(w3, cross(w3, kT4)));

  // Link 5, about -z.
  const V3 wp5 = rotZ(a4, w4);
  const V3 w5{wp5.x, wp5.y, wp5.z - v4};
  const V3 dw5 = rotZ(a4, dw4) + crossZ(wp5, -v4);
  const V3 ao5 = rotZ(a4, ao4 + cross(dw4, kT5) + cross(w4, cross(w4, kT5)));

  // Link 6, about +x.
  const V3 wp6 = rotXT(a5, w5);
  const V3 w6{wp6.x + v5, wp6.y, wp6.z};
  const V3 dw6 = rotXT(a5, dw5) + crossX(wp6, v5);
  const V3 ao6 = rotXT(a5, ao5 + cross(dw5, kT6) + cross(w5, cross(w5, kT6)));

  // Force on each link's centre of mass and moment about it.
  const auto force = [](float m, V3 h, V3 ao, V3 w, V3 dw) {
    return m * ao + cross(dw, h) + cross(w, cross(w, h));
  };
  const auto moment = [](const S3& I, V3 w, V3 dw) { return mul(I, dw) + cross(w, mul(I, w)); };
  const V3 F2 = force(linkMass(1), firstMoment(1), ao2, w2, dw2);
  const V3 F3 = force(linkMass(2), firstMoment(2), ao3, w3, dw3);
  const V3 F4 = force(linkMass(3), firstMoment(3), ao4, w4, dw4);
  const V3 F5 = force(linkMass(4), firstMoment(4), ao5, w5, dw5);
  // Link 6's centre of mass lies in its x-z plane.
  const V3 F6 = linkMass(5) * ao6 + cross(dw6, kH6) + cross(w6, cross(w6, kH6));

  // Backward: force f_i and moment n_i about o_i that link i-1 exerts on links i..6.
  const V3 f6 = F6;
  const V3 n6 = moment(inertia(5), w6, dw6) + cross(kC6, F6);
  const V3 f6b = rotX(a5, f6), n6b = rotX(a5, n6);  // into frame 5
  const V3 f5 = F5 + f6b;
  const V3 n5 = moment(inertia(4), w5, dw5) + cross(com(4), F5) + n6b + cross(kT6, f6b);
  const V3 f5b = rotZT(a4, f5), n5b = rotZT(a4, n5);  // into frame 4
  const V3 f4 = F4 + f5b;
  const V3 n4 = moment(inertia(3), w4, dw4) + cross(com(3), F4) + n5b + cross(kT5, f5b);
  const V3 f4b = rotYT(a3, f4), n4b = rotYT(a3, n4);  // into frame 3
  const V3 f3 = F3 + f4b;
  const V3 n3 = moment(inertia(2), w3, dw3) + cross(com(2), F3) + n4b + cross(kT4, f4b);
  const V3 f3b = rotYT(a2, f3), n3b = rotYT(a2, n3);  // into frame 2
  const V3 f2 = F2 + f3b;
  const V3 n2 = moment(inertia(1), w2, dw2) + cross(com(1), F2) + n3b + cross(kT3, f3b);
  const V3 f2b = rotY(a1, f2), n2b = rotY(a1, n2);  // into frame 1

  out[0] = n2b.z + kA2 * f2b.y;  // z . (n + t2 x f), t2 in the x-z plane
  out[1] = n2.y;
  out[2] = -n3.y;
  out[3] = -n4.y;
  out[4] = -n5.z;
  out[5] = n6.x;
}

}  // namespace veltor

// Kinematics and dynamics model of the six-joint arm: stateless float32 kernels.
//
// Every operation takes raw float arrays owned by the caller:
//   q      6 joint angles in radians (joint order)
//   dq     6 joint velocities in rad/s
//   g_vec  3 components of the gravitational acceleration in base coordinates, m/s^2
// and writes a fixed-size result:
//   fk            16 floats, the flange pose as a column-major 4x4 homogeneous transform
//   zeroJacobian  36 floats, row-major 6x6: rows vx vy vz wx wy wz in base coordinates,
//                 columns joints 1..6
//   bodyJacobian  36 floats, the same Jacobian with both halves in flange coordinates
//   mass          36 floats, row-major symmetric joint-space mass matrix (both triangles)
//   gravity       6 floats, joint torques that hold the arm at rest against g_vec
//   coriolis      6 floats, Coriolis and centrifugal torques C(q, dq) dq
//
// Null pointers: a null q stands for all-zero angles, a null g_vec or dq for the zero vector
// (the torques are then written as zeros), and a null out makes the call do nothing. Lengths are
// the caller's contract and are not checked.
//
// The kernels keep no state and touch only their arguments, so they are reentrant and may be
// called from any number of threads at once. They are straight-line single-precision code with
// one sincosf per joint angle the result depends on, and they never allocate.
#pragma once

namespace veltor {

// The constants of the one arm model. The kernels are written for this chain's structure (the
// axes below, and joint offsets with no y component); model.cpp checks the table against it.
struct SkelmoreTraits {
  enum class Axis { PosX, PosY, PosZ, NegX, NegY, NegZ };

  static constexpr int kJoints = 6;

  // Frame i is frame i-1 moved by kJointOffset[i-1] (metres, in frame i-1) and then turned by
  // joint i's angle about kJointAxis[i-1], which reads the same in both frames.
  static constexpr double kJointOffset[kJoints][3] = {
      {0.0, 0.0, 0.0},           {0.018199, 0.0, 0.102}, {-0.26, 0.0, 0.0},
      {0.23, 0.0, 0.06},         {0.07, 0.0, -0.0043609}, {0.1544, 0.0, 0.0},
  };
  static constexpr Axis kJointAxis[kJoints] = {Axis::PosZ, Axis::PosY, Axis::NegY,
                                               Axis::NegY, Axis::NegZ, Axis::PosX};

  // Link i is fixed to frame i. Masses in kg; centres of mass in metres in the link's frame.
  static constexpr double kLinkMass[kJoints] = {0.26028714, 1.1153176, 0.63985217,
                                                0.41321743, 0.36563426, 0.41};
  static constexpr double kLinkCom[kJoints][3] = {
      {0.002892852, -0.00243379, 0.0},
      {-0.12834932, -0.00222483, 0.00035524},
      {0.1652453, -0.00170876, 0.05354643},
      {0.05777801, -0.00089887, 0.053455},
      {0.00141338, -6.559e-05, 0.00476275},
      {-0.028248, 0.0, 4.066e-05},
  };
  // Inertia about the centre of mass in the link frame's axes, kg m^2, as the tensor's matrix
  // elements Ixx, Iyy, Izz, Ixy, Ixz, Iyz. Link 1 only turns about the base z axis, so only its
  // Izz (with its mass and the x, y of its centre of mass) enters any result; its other elements
  // and the z of its centre of mass are held as zero.
  static constexpr double kLinkInertia[kJoints][6] = {
      {0.0, 0.0, 0.00033554, 0.0, 0.0, 0.0},
      {0.00059176, 0.01566528, 0.01575576, -4.1e-06, -3.036e-05, -2.31e-06},
      {0.00052956, 0.00496672, 0.00490024, -4.31e-05, -0.0006419, -2.107e-05},
      {0.00040776, 0.00054904, 0.00046357, -1.976e-05, -0.00020722, -1.79e-05},
      {0.00020248, 0.00019804, 0.00013989, -5.1e-07, 5e-06, -4.8e-08},
      {0.0005521, 0.00025962, 0.00074134, 0.0, 5.3e-07, 6.35e-06},
  };
};

template <class Traits>
class Model;

template <>
class Model<SkelmoreTraits> {
 public:
  // Flange pose; uses all six angles (the flange position q[0] to q[4] only).
  void fk(const float* q, float* out) const noexcept;
  // Geometric Jacobian of the flange in base coordinates; uses q[0] to q[4].
  void zeroJacobian(const float* q, float* out) const noexcept;
  // The same Jacobian in flange coordinates; uses q[1] to q[5] (turning the whole arm about the
  // base axis changes nothing seen from the flange).
  void bodyJacobian(const float* q, float* out) const noexcept;
  // Joint-space mass matrix; uses q[1] to q[5].
  void mass(const float* q, float* out) const noexcept;
  // Gravity torques; uses all six angles (q[0] only through the horizontal part of g_vec).
  void gravity(const float* q, const float* g_vec, float* out) const noexcept;
  // Coriolis and centrifugal torques; uses q[1] to q[5].
  void coriolis(const float* q, const float* dq, float* out) const noexcept;
};

}  // namespace veltor

// The six-joint arm as an Orocos KDL chain, for the model's oracle test and benchmark.
//
// Each KDL segment is joint i followed by the fixed offset to joint i+1, so a segment's tip
// frame has frame i's orientation with its origin at joint i+1's; KDL expresses a segment's
// inertia in that tip frame, hence the centre of mass is shifted by the offset.
#pragma once

#include <kdl/chain.hpp>
#include <kdl/frames.hpp>
#include <kdl/rigidbodyinertia.hpp>
#include <kdl/rotationalinertia.hpp>
#include <kdl/segment.hpp>

namespace veltor::model_test {

inline KDL::Chain kdlArm() {
  struct Row {
    KDL::Joint::JointType type;
    double scale;
    double next[3];  // offset to the next joint, in this joint's frame
    double mass;
    double com[3];
    double ixx, iyy, izz, ixy, ixz, iyz;
  };
  static const Row rows[6] = {
      {KDL::Joint::RotZ, 1, {0.018199, 0, 0.102}, 0.26028714, {0.002892852, -0.00243379, 0},
       0, 0, 0.00033554, 0, 0, 0},
      {KDL::Joint::RotY, 1, {-0.26, 0, 0}, 1.1153176, {-0.12834932, -0.00222483, 0.00035524},
       0.00059176, 0.01566528, 0.01575576, -4.1e-06, -3.036e-05, -2.31e-06},
      {KDL::Joint::RotY, -1, {0.23, 0, 0.06}, 0.63985217, {0.1652453, -0.00170876, 0.05354643},
       0.00052956, 0.00496672, 0.00490024, -4.31e-05, -0.0006419, -2.107e-05},
      {KDL::Joint::RotY, -1, {0.07, 0, -0.0043609}, 0.41321743,
       {0.05777801, -0.00089887, 0.053455}, 0.00040776, 0.00054904, 0.00046357, -1.976e-05,
       -0.00020722, -1.79e-05},
      {KDL::Joint::RotZ, -1, {0.1544, 0, 0}, 0.36563426, {0.00141338, -6.559e-05, 0.00476275},
       0.00020248, 0.00019804, 0.00013989, -5.1e-07, 5e-06, -4.8e-08},
      {KDL::Joint::RotX, 1, {0, 0, 0}, 0.41, {-0.028248, 0, 4.066e-05}, 0.0005521, 0.00025962,
       0.00074134, 0, 5.3e-07, 6.35e-06},
  };
  KDL::Chain chain;
  for (const Row& r : rows) {
    const KDL::Vector next(r.next[0], r.next[1], r.next[2]);
    const KDL::Vector com(r.com[0], r.com[1], r.com[2]);
    chain.addSegment(KDL::Segment(
        KDL::Joint(r.type, r.scale), KDL::Frame(next),
        KDL::RigidBodyInertia(r.mass, com - next,
                              KDL::RotationalInertia(r.ixx, r.iyy, r.izz, r.ixy, r.ixz, r.iyz))));
  }
  return chain;
}

}  // namespace veltor::model_test

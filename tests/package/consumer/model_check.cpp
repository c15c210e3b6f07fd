// The model alone: the flange pose at the zero angles is a rigid transform.
#include <veltor/model/model.h>

#include <cmath>
#include <cstdio>

int main() {
  const veltor::Model<veltor::SkelmoreTraits> model;
  const float q[6] = {0, 0, 0, 0, 0, 0};
  float pose[16] = {};
  model.fk(q, pose);
  if (pose[15] != 1.0f || std::fabs(pose[0] * pose[0] + pose[1] * pose[1] + pose[2] * pose[2] - 1.0f) > 1e-5f) {
    std::fprintf(stderr, "model_check: the zero pose is no rigid transform\n");
    return 1;
  }
  std::printf("model: flange at [%.4f %.4f %.4f]\n", pose[12], pose[13], pose[14]);
  return 0;
}

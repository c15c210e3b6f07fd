// Runs the C++ model on inputs given as float bit patterns and prints the results the same way,
// so that the Python tests can compare the bound Model with the kernels bit for bit.
//
// Each line of standard input is an operation name followed by its input floats as 8-digit
// hexadecimal IEEE bit patterns: six angles, then for gravity three components of g_vec and for
// coriolis six velocities. Each answer is one line of the result's bit patterns.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"

namespace {

const veltor::Model<veltor::SkelmoreTraits> kArm;

bool run(const std::string& op, const std::vector<float>& in, std::vector<float>& out) {
  const auto need = [&](size_t inputs, size_t outputs) {
    if (in.size() != inputs) return false;
    out.assign(outputs, 0.0f);
    return true;
  };
  if (op == "fk" && need(6, 16)) return kArm.fk(in.data(), out.data()), true;
  if (op == "zero_jacobian" && need(6, 36)) return kArm.zeroJacobian(in.data(), out.data()), true;
  if (op == "body_jacobian" && need(6, 36)) return kArm.bodyJacobian(in.data(), out.data()), true;
  if (op == "mass" && need(6, 36)) return kArm.mass(in.data(), out.data()), true;
  if (op == "gravity" && need(9, 6)) return kArm.gravity(in.data(), in.data() + 6, out.data()), true;
  if (op == "coriolis" && need(12, 6)) return kArm.coriolis(in.data(), in.data() + 6, out.data()), true;
  return false;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string op, word;
    words >> op;
    std::vector<float> in, out;
    while (words >> word) in.push_back(std::bit_cast<float>(static_cast<uint32_t>(std::stoul(word, nullptr, 16))));
    if (!run(op, in, out)) {
      std::fprintf(stderr, "model_oracle: bad request: %s\n", line.c_str());
      return 2;
    }
    for (size_t i = 0; i < out.size(); ++i) {
      std::printf(i ? " %08x" : "%08x", std::bit_cast<uint32_t>(out[i]));
    }
    std::printf("\n");
  }
  return 0;
}

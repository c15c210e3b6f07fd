// The arm protocol alone: a streamed command through its message codec and back.
#include <veltor/protocol/okp_arm_messages.h>

#include <cstdint>
#include <cstdio>

int main() {
  // Every field of a streamed command is required, so each is marked present.
  joint_mit_command_view command;
  joint_mit_command_clear(&command);
  command.has_q = command.has_dq = command.has_tau = command.has_kp = command.has_kd = 1;
  command.has_firmware_period_us = command.has_command_sequence = command.has_firmware_gravity = 1;
  command.has_timestamp_us = command.has_command_token = 1;
  for (int j = 0; j < 6; ++j) command.q[j] = 0.25f * static_cast<float>(j);
  command.command_sequence = 42;
  uint8_t buffer[256];
  uint64_t length = 0;
  joint_mit_command_view back;
  if (joint_mit_command_encode(&command, buffer, sizeof buffer, &length) != OKP_ARM_CODEC_OK ||
      joint_mit_command_decode(buffer, length, &back) != OKP_ARM_CODEC_OK ||
      back.command_sequence != 42 || back.q[5] != 1.25f) {
    std::fprintf(stderr, "protocol_check: joint MIT command round trip failed\n");
    return 1;
  }
  std::printf("protocol: joint MIT command round trip in %llu bytes\n",
              static_cast<unsigned long long>(length));
  return 0;
}

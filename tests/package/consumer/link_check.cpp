// The link core alone: a COBS round trip and a context's storage requirements.
#include <veltor/link/quillnet.h>

#include <cstdio>
#include <cstring>

int main() {
  // The message has zero bytes, two of them adjacent, so the encoder has to replace every one of
  // them.
  const unsigned char message[] = {0x11, 0x00, 0x22, 0x00, 0x00, 0x33};
  unsigned char encoded[16];
  unsigned char decoded[16];
  size_t encoded_length = 0;
  size_t decoded_length = 0;
  // The round trip must encode, leave no zero byte in the encoded form, decode, and reproduce the
  // original length and bytes.
  if (qn_cobs_encode(message, sizeof message, encoded, sizeof encoded, &encoded_length) != 0 ||
      std::memchr(encoded, 0, encoded_length) != nullptr ||
      qn_cobs_decode(encoded, encoded_length, decoded, sizeof decoded, &decoded_length) != 0 ||
      decoded_length != sizeof message || std::memcmp(decoded, message, sizeof message) != 0) {
    std::fprintf(stderr, "link_check: COBS round trip failed\n");
    return 1;
  }
  // Value-initialization zeroes every field that is not set, so only max_payload and session_id
  // carry values for the requirement check.
  qn_config_t config{};
  config.max_payload = 256;
  config.session_id = 1;
  qn_requirements_t needs{};
  if (qn_config_requirements(&config, &needs) != 0) {
    std::fprintf(stderr, "link_check: a valid configuration was refused\n");
    return 1;
  }
  std::printf("link: COBS round trip of %zu bytes in %zu\n", decoded_length, encoded_length);
  return 0;
}

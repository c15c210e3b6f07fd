/*
 * Accepts any protocol version 0.0.x, whatever its patch number.
 */
#include "sdk/types.h"

namespace veltor {

bool isProtocolVersionCompatible(const Version& version) {
  return version.major == 0 && version.minor == 0;
}

}  // namespace veltor

/*
 * Fills sixteen bytes from the random source, then overwrites the four version and two variant
 * bits, leaving 122 random.
 */
#include "storage/fs_uuid.h"

#include "frame/random.h"

namespace kez {

void markUuidVersion4(Uuid* u) {
  (*u)[6] = static_cast<uint8_t>(0x40 | ((*u)[6] & 0x0F));
  (*u)[8] = static_cast<uint8_t>(0x80 | ((*u)[8] & 0x3F));
}

Result<Uuid> randomUuid() {
  Uuid u{};
  if (Error e = randomBytes(u.data(), u.size())) return Error::wrap("generate UUID", e);
  markUuidVersion4(&u);
  return u;
}

}  // namespace kez

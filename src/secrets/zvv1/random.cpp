/*
 * Passes on random bytes from the internal source and zeroes string buffers in place.
 */
#include "secrets/zvv1/random.h"

#include <sodium.h>

#include "secrets/zvv1/crypto_internal.h"

namespace zv::zvv1 {

std::string RandomBytes(size_t n) { return internal::RandomBytes(n); }

void Wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

}  // namespace zv::zvv1

// Library start-up and randomness shared by the package's sources.
#pragma once

#include <string>

namespace zv::zvv1::internal {

// Initialises libsodium once (thread-safe); later calls are free.
void EnsureSodium();
// n bytes from the system's secure random source.
std::string RandomBytes(size_t n);
// HKDF-SHA256; false only when the library could not run it.
bool HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t n, std::string& out);

}  // namespace zv::zvv1::internal

// The system random source and the zeroing of secret buffers, for the
// document packages that sit beside the protocol library.
#pragma once

#include <string>

namespace zv::zvv1 {

// n bytes from the system's secure random source.
std::string RandomBytes(size_t n);
// Overwrites the buffer with zeros in a way the compiler keeps.
void Wipe(std::string& s);

// Zeroes the buffer it names on every way out of the scope that holds it.
struct WipeOnExit {
  std::string& b;
  ~WipeOnExit() { Wipe(b); }
};

}  // namespace zv::zvv1

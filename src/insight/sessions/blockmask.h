// The bytes of a 64-byte block that end a run of plain string bytes (a
// quote, a backslash or a control byte), as one bit each, found with
// vector compares. The line scanner finds where a string stops in the mask
// of its block, and reuses the mask for every token of the block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv::sessions {

// Bit i is set when block[i] is '"', '\\' or below 0x20. block holds 64
// readable bytes.
uint64_t StringStops(const char* block);

// The same for the n bytes at p (n < 64): the bits past n are clear.
uint64_t StringStopsTail(const char* p, size_t n);

}  // namespace zv::sessions

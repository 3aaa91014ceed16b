// The bytes of a 64-byte block that matter to the line scanner, as one bit
// each, found with vector compares. ClassifyBlocks is the scanner's
// structural pass: for a run of blocks in one loop it finds the quotes that close or open a string
// (not those a backslash escapes), and the bytes that make a string
// invalid, so the scanner finds a string's end, and whether it is valid
// JSON, from the bits alone however long it is and however many escapes it
// holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv::sessions {

// One block's bits.
struct BlockBits {
  uint64_t Quotes = 0;      // '"' that no backslash escapes
  uint64_t Backslashes = 0; // every '\\'
  // Bytes no string may hold: control bytes, a byte a backslash escapes
  // that no escape names, and a byte of the four after "\u" that is not a
  // hex digit.
  uint64_t Bad = 0;
};

// What a block leaves to the next: an escape begun on its last byte, and
// the hex digits a "\u" near its end still needs.
struct BlockCarry {
  uint64_t Escaped = 0;  // bit 0: the next block's first byte is escaped
  uint64_t NeedHex = 0;  // the next block's first bytes that must be hex
};

// Classifies the n blocks of 64 bytes at p into out[0..n), in order, from
// and into carry. A run starts with a zero carry at a byte outside any
// string (a line's start).
void ClassifyBlocks(const char* p, size_t n, BlockCarry* carry, BlockBits* out);

// The same for the last n bytes of a run (n < 64), as if spaces followed.
void ClassifyTail(const char* p, size_t n, BlockCarry* carry, BlockBits* out);

// The vector forms ClassifyBlocks chooses from, for tests that hold each
// to the same answer. Available says whether this processor runs it.
// (The enum keeps the style it was written in.)
enum class VectorForm { Plain, SSE2, AVX2, AVX512 };  // NOLINT(readability-identifier-naming)
bool Available(VectorForm form);
void ClassifyBlocksWith(VectorForm form, const char* p, size_t n, BlockCarry* carry,
                        BlockBits* out);

// The bytes of n classified blocks a string's scan stops at, in order:
// every quote, and every backslash or invalid byte inside a string, each
// as (its offset counted from block 0) << 1, plus 1 for a valid quote.
// first is the index of bits[0]; *in_string (all ones or zero) says
// whether it starts inside a string, and is left saying the same of the
// block after the last. Writes the events at out and returns how many; out
// has room for 64 * n + kEventSlack, as the vector form writes whole
// registers past the last event.
inline constexpr size_t kEventSlack = 16;
size_t ListEvents(const BlockBits* bits, size_t n, size_t first, uint64_t* in_string,
                  uint32_t* out);
// The forms ListEvents chooses from: a loop over each event, and one
// vector compress a block where the processor has it.
enum class EventForm { kPlain, kAVX512 };
bool Available(EventForm form);
size_t ListEventsWith(EventForm form, const BlockBits* bits, size_t n, size_t first,
                      uint64_t* in_string, uint32_t* out);

}  // namespace zv::sessions

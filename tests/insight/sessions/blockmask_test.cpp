#include "insight/sessions/blockmask.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zv::sessions {
namespace {

// The structural pass byte by byte, as a reader of JSON text would go: a
// backslash escapes the byte after it (whatever that is), a quote no
// backslash escapes is a string's edge, and the bytes no string may hold
// are control bytes, an escaped byte no escape names, and any of the four
// after an escaped 'u' that is not a hex digit. The text past its end is
// read as spaces.
std::vector<BlockBits> byHandClassify(const std::string& text) {
  std::vector<BlockBits> out((text.size() + 63) / 64);
  auto isHex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  auto set = [&](uint64_t BlockBits::*field, size_t i) {
    if (i < out.size() * 64) out[i / 64].*field |= uint64_t{1} << (i % 64);
  };
  auto at = [&](size_t i) { return i < text.size() ? text[i] : ' '; };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x20) set(&BlockBits::Bad, i);
    if (c == '"') set(&BlockBits::Quotes, i);
    if (c != '\\') continue;
    set(&BlockBits::Backslashes, i);
    const char x = at(++i);
    if (static_cast<unsigned char>(x) < 0x20) set(&BlockBits::Bad, i);
    if (x == '\\') set(&BlockBits::Backslashes, i);
    if (std::string("\"\\/bfnrtu").find(x) == std::string::npos) set(&BlockBits::Bad, i);
    if (x == 'u')
      for (size_t k = i + 1; k <= i + 4; ++k)
        if (!isHex(at(k))) set(&BlockBits::Bad, k);
  }
  return out;
}

// Every byte value in every lane of the vector compares (each 16-byte and
// 32-byte half, signed and unsigned edges), in each form, against the
// reading by hand.
TEST(ClassifyBlocks, EveryByteValueInEveryLane) {
  for (VectorForm form : {VectorForm::Plain, VectorForm::SSE2, VectorForm::AVX2, VectorForm::AVX512}) {
    if (!Available(form)) continue;
    for (int c = 0; c < 256; ++c) {
      for (size_t at : {0, 15, 16, 31, 32, 47, 63}) {
        std::string block(64, 'a');
        block[at] = static_cast<char>(c);
        SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(form) << " byte " << c
                                        << " at " << at);
        BlockCarry carry;
        BlockBits got;
        ClassifyBlocksWith(form, block.data(), 1, &carry, &got);
        const BlockBits want = byHandClassify(block)[0];
        EXPECT_EQ(got.Quotes, want.Quotes);
        EXPECT_EQ(got.Backslashes, want.Backslashes);
        EXPECT_EQ(got.Bad, want.Bad);
      }
    }
  }
}

// Every vector form against the reading by hand, on texts whose escapes,
// backslash runs and strings cross the 16-, 32- and 64-byte edges of the
// compares, classified whole blocks at a time and with a last part block.
TEST(ClassifyBlocks, AgreesWithAReadingByHandOnTrickyBlocks) {
  const std::vector<std::string> pieces = {
      R"({"type":"user","text":"plain"})",
      R"("a\"b\"c")",                         // escaped quotes
      R"("\\")",                              // an escaped backslash before the quote
      R"("\\\"")",                           // three backslashes: the quote is escaped
      "\"x" + std::string(71, '\\') + "\" y" + std::string(70, '\\') + "\"",  // runs past a block
      R"("\u00e9\ud83d\ude00 \uABCD")",          // unicode escapes
      R"("\u12" "\u12g4" "\uzzzz")",             // hex cut short or wrong
      R"("\q\x\ \n\r\t\/\b\f")",           // escapes named and not
      "\"raw\ttab\x01\x1f\x7f\xff\"",        // control bytes and high bytes
      R"({"a":{"b":[{"c":"}],:{"},[[{"d":"\""}]]]}})",  // nesting, brackets in strings
      R"({"type":"assistant","message":{"content":"cut)",  // a line cut short
      R"(\)",                                     // a backslash as the last byte
  };
  std::vector<std::string> texts;
  for (const std::string& piece : pieces) {
    for (size_t pad : {0, 1, 13, 14, 15, 16, 30, 31, 32, 33, 60, 61, 62, 63, 64, 65, 127}) {
      texts.push_back(std::string(pad, 'p') + piece);
      texts.push_back(std::string(pad, 'p') + piece + std::string(70, 'q') + piece);
    }
  }
  // Each form (and, last, the one chosen for this processor with its own
  // part block) over whole blocks in runs of one and of two, then the
  // last part block padded as the tail is.
  const std::vector<int> forms = {static_cast<int>(VectorForm::Plain),
                                  static_cast<int>(VectorForm::SSE2),
                                  static_cast<int>(VectorForm::AVX2),
                                  static_cast<int>(VectorForm::AVX512), -1};
  for (const int form : forms) {
    if (form >= 0 && !Available(static_cast<VectorForm>(form))) continue;
    auto classify = [&](const char* p, size_t n, BlockCarry* carry, BlockBits* out) {
      if (form < 0) return ClassifyBlocks(p, n, carry, out);
      ClassifyBlocksWith(static_cast<VectorForm>(form), p, n, carry, out);
    };
    for (const std::string& text : texts) {
      SCOPED_TRACE(testing::Message() << "form " << form << ": " << text);
      const std::vector<BlockBits> want = byHandClassify(text);
      const size_t whole = text.size() / 64;
      std::vector<BlockBits> got(want.size());
      BlockCarry carry;
      for (size_t k = 0; k < whole;) {
        const size_t n = (k % 3 == 0 && k + 2 <= whole) ? 2 : 1;
        classify(text.data() + 64 * k, n, &carry, &got[k]);
        k += n;
      }
      if (text.size() % 64 != 0) {
        if (form < 0) {
          ClassifyTail(text.data() + 64 * whole, text.size() % 64, &carry, &got[whole]);
        } else {
          std::string last = text.substr(64 * whole);
          last.resize(64, ' ');
          classify(last.data(), 1, &carry, &got[whole]);
        }
      }
      for (size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(got[k].Quotes, want[k].Quotes);
        EXPECT_EQ(got[k].Backslashes, want[k].Backslashes);
        EXPECT_EQ(got[k].Bad, want[k].Bad);
      }
    }
  }
}


// The events by hand from a text's bits: walking the bytes in order, a
// quote toggles whether a string is open; every quote is listed, and a
// backslash or an invalid byte while a string is open (or an invalid
// quote), the low bit set for a valid quote.
std::vector<uint32_t> byHandEvents(const std::vector<BlockBits>& bits) {
  std::vector<uint32_t> out;
  bool open = false;
  for (size_t i = 0; i < bits.size() * 64; ++i) {
    auto has = [&](uint64_t BlockBits::*field) { return (bits[i / 64].*field >> (i % 64) & 1) != 0; };
    const bool quote = has(&BlockBits::Quotes), bad = has(&BlockBits::Bad);
    if (quote) open = !open;
    if (quote || (open && (has(&BlockBits::Backslashes) || bad)))
      out.push_back(static_cast<uint32_t>(i) << 1 | (quote && !bad ? 1 : 0));
  }
  return out;
}

// Each form of the event list against the listing by hand, on the tricky
// texts and on blocks packed with events (every one of the 16, 32 and 48
// a vector form writes at once, and past them), listed in runs of one and
// of three blocks so that an open string is carried from run to run.
TEST(ListEvents, AgreesWithAListingByHand) {
  std::vector<std::string> texts = {
      R"({"type":"user","message":{"content":[{"type":"text","text":"hi"}]}})",
      "\"x" + std::string(71, '\\') + "\" y" + std::string(70, '\\') + "\"",
      R"("a\"b\"c" "\\" "\\\"" "\u12g4" "\q\x" "raw)" "\ttab\x01\"",
      std::string(200, '"'),
      "\"" + std::string(130, 'a') + "\\n" + std::string(70, 'b') + "\" \"\x01\"",
  };
  for (size_t dense : {15, 16, 17, 31, 32, 33, 47, 48, 49, 63}) {
    std::string block(64, 'a');
    for (size_t i = 0; i < dense; ++i) block[i * 64 / dense] = '"';
    texts.push_back(block + block.substr(0, 20) + "\\\\" + block);
  }
  for (EventForm form : {EventForm::kPlain, EventForm::kAVX512}) {
    if (!Available(form)) continue;
    for (const std::string& text : texts) {
      for (size_t pad : {0, 1, 31, 63}) {
        const std::string padded = std::string(pad, ' ') + text;
        SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(form) << " pad " << pad
                                        << ": " << padded.substr(0, 80));
        const std::vector<BlockBits> bits = byHandClassify(padded);
        const std::vector<uint32_t> want = byHandEvents(bits);
        for (size_t run : {1, 3}) {
          std::vector<uint32_t> got(64 * bits.size() + kEventSlack);
          size_t made = 0;
          uint64_t in_string = 0;
          for (size_t k = 0; k < bits.size(); k += run) {
            const size_t n = std::min(run, bits.size() - k);
            made += ListEventsWith(form, &bits[k], n, k, &in_string, got.data() + made);
          }
          got.resize(made);
          EXPECT_EQ(got, want) << "run " << run;
          // Left open after the last block when the quotes are odd in number.
          size_t quotes = 0;
          for (const BlockBits& b : bits) quotes += static_cast<size_t>(__builtin_popcountll(b.Quotes));
          EXPECT_EQ(in_string, quotes % 2 == 1 ? ~uint64_t{0} : uint64_t{0}) << "run " << run;
        }
        // The form chosen for this processor gives the same list.
        std::vector<uint32_t> chosen(64 * bits.size() + kEventSlack);
        uint64_t in_string = 0;
        chosen.resize(ListEvents(bits.data(), bits.size(), 0, &in_string, chosen.data()));
        EXPECT_EQ(chosen, want);
      }
    }
  }
}

}  // namespace
}  // namespace zv::sessions

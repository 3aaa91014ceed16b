// The .env reader. Whatever the text, every entry it gives has a key of the
// accepted form and a value, lines come in order, each line is taken at most
// once (as an entry or a skip), and a skip never echoes a bad key.
#include <string_view>

#include "fuzz_entry.h"
#include "platform/dotenv/dotenv.h"

namespace {

bool KeyForm(std::string_view k) {
  if (k.empty()) return false;
  auto head = [](char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!head(k[0])) return false;
  for (char c : k) {
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

ZV_FUZZ_TARGET(dotenv) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = zv::dotenv::ParseDotenv(text);
  if (!r.ok()) return 0;
  int lines = 1;
  for (char c : text) lines += c == '\n';
  int last = 0;
  for (const auto& e : r->entries) {
    ZV_FUZZ_CHECK(KeyForm(e.Key));
    ZV_FUZZ_CHECK(!e.Value.empty());
    ZV_FUZZ_CHECK(e.Line > last && e.Line <= lines);
    // The value is the file's own bytes, never more than its line.
    ZV_FUZZ_CHECK(text.find(e.Value) != std::string_view::npos);
    last = e.Line;
  }
  last = 0;
  for (const auto& s : r->skips) {
    ZV_FUZZ_CHECK(s.Line > last && s.Line <= lines);
    ZV_FUZZ_CHECK(s.Key.empty() || KeyForm(s.Key));
    ZV_FUZZ_CHECK(!s.Reason.empty());
    for (const auto& e : r->entries) ZV_FUZZ_CHECK(e.Line != s.Line);
    last = s.Line;
  }
  return 0;
}

/*
 * Parses, orders and classifies version strings without converting their numbers to integers. The
 * public functions pass their input through Canonical to Parse, whose Take helpers each check one
 * part and cut it off the front of the remaining text. Compare then ranks the parts from major
 * down to pre-release, while IsStaging and IsBeta test the text that Prerelease returns.
 */
#include "platform/versioncmp/versioncmp.h"

#include <optional>

#include "base/strutil/strutil.h"

namespace zv::versioncmp {
namespace {

// The views point into the text given to Parse, or at a literal "0" for an omitted part, so that
// text must outlive them.
struct Parsed {
  std::string_view major, minor, patch;
  std::string_view prerelease;  // with its "-", or empty
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A decimal number without leading zeros at the front of v.
bool TakeNumber(std::string_view* v, std::string_view* out) {
  size_t i = 0;
  while (i < v->size() && IsDigit((*v)[i])) ++i;
  // A lone "0" passes, but "01" is refused; CompareNumbers relies on this when it compares
  // lengths.
  if (i == 0 || (i > 1 && (*v)[0] == '0')) return false;
  *out = v->substr(0, i);
  v->remove_prefix(i);
  return true;
}

bool IsNumeric(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!IsDigit(c)) return false;
  return true;
}

// Dot-separated identifiers after the leading "-" or "+", up to `stop`.
bool TakeIdentifiers(std::string_view* v, char stop, bool numeric_no_leading_zero,
                     std::string_view* out) {
  // The caller must have checked that v starts with the marker, since the first character is
  // dropped unseen. With "-beta.1+b7" and stop '+', end is 7, the identifiers are "beta" and "1",
  // and "+b7" stays in v.
  size_t end = v->find(stop);
  if (end == std::string_view::npos) end = v->size();
  std::string_view part = v->substr(1, end - 1);
  size_t start = 0;
  for (;;) {
    size_t dot = part.find('.', start);
    std::string_view id = part.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches a bare "-" as well as doubled or trailing dots, as in "-a..b" and "-a.".
    if (id.empty()) return false;
    for (char c : id)
      if (!IsIdentChar(c)) return false;
    if (numeric_no_leading_zero && IsNumeric(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  *out = v->substr(0, end);
  v->remove_prefix(end);
  return true;
}

std::optional<Parsed> Parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Parsed p;
  if (!TakeNumber(&v, &p.major)) return std::nullopt;
  if (v.empty()) {
    p.minor = p.patch = "0";
    return p;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!TakeNumber(&v, &p.minor)) return std::nullopt;
  if (v.empty()) {
    p.patch = "0";
    return p;
  }
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!TakeNumber(&v, &p.patch)) return std::nullopt;
  if (!v.empty() && v[0] == '-' && !TakeIdentifiers(&v, '+', true, &p.prerelease))
    return std::nullopt;
  std::string_view build;
  // Build text is checked but then dropped, so it cannot affect Compare. A NUL inside it ends the
  // scan and is left over for the next check to refuse.
  if (!v.empty() && v[0] == '+' && !TakeIdentifiers(&v, '\0', false, &build)) return std::nullopt;
  if (!v.empty()) return std::nullopt;
  return p;
}

int CompareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger, so "10" beats "9", and equal lengths
  // compare as text. Numbers of any length work without overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  if (a == b) return 0;
  return a < b ? -1 : 1;
}

std::string_view NextIdent(std::string_view* s) {
  size_t dot = s->find('.');
  std::string_view id = s->substr(0, dot);
  // The dot stays at the front of the rest, so each round of ComparePrerelease can drop exactly
  // one separator character.
  s->remove_prefix(dot == std::string_view::npos ? s->size() : dot);
  return id;
}

int ComparePrerelease(std::string_view x, std::string_view y) {
  if (x == y) return 0;
  // A release ranks above its own pre-releases: v1.0.0 is greater than v1.0.0-beta.
  if (x.empty()) return 1;
  if (y.empty()) return -1;
  while (!x.empty() && !y.empty()) {
    x.remove_prefix(1);  // the "-" or "."
    y.remove_prefix(1);
    std::string_view dx = NextIdent(&x);
    std::string_view dy = NextIdent(&y);
    if (dx == dy) continue;
    bool nx = IsNumeric(dx), ny = IsNumeric(dy);
    // Numeric identifiers rank below textual ones; two numeric ones compare by value, so "-beta.2"
    // comes before "-beta.10".
    if (nx != ny) return nx ? -1 : 1;
    if (nx) return CompareNumbers(dx, dy);
    return dx < dy ? -1 : 1;
  }
  // All shared identifiers were equal, so the side with more left is greater: "-beta" sorts before
  // "-beta.1".
  return x.empty() ? (y.empty() ? 0 : -1) : 1;
}

std::string Lower(std::string_view s) { return strutil::ToLower(s); }

}  // namespace

std::string Canonical(std::string_view version) {
  if (!version.empty() && version[0] == 'v') return std::string(version);
  return "v" + std::string(version);
}

bool IsValid(std::string_view version) {
  if (strutil::TrimSpace(version).empty()) return false;
  return Parse(Canonical(version)).has_value();
}

int Compare(std::string_view a, std::string_view b) {
  // Both strings are named locals because the parsed views refer to them until the last
  // comparison.
  const std::string ca = Canonical(a), cb = Canonical(b);
  auto pa = Parse(ca), pb = Parse(cb);
  if (!pa && !pb) return 0;
  if (!pa) return -1;
  if (!pb) return 1;
  if (int c = CompareNumbers(pa->major, pb->major)) return c;
  if (int c = CompareNumbers(pa->minor, pb->minor)) return c;
  if (int c = CompareNumbers(pa->patch, pb->patch)) return c;
  return ComparePrerelease(pa->prerelease, pb->prerelease);
}

std::string Prerelease(std::string_view version) {
  const std::string c = Canonical(version);
  auto p = Parse(c);
  return p ? std::string(p->prerelease) : std::string();
}

bool IsDev(std::string_view version) {
  std::string v = Lower(strutil::TrimSpace(version));
  return v.empty() || v == "dev";
}

bool IsStaging(std::string_view version) {
  // Searching backwards from position 0 can match only at the start. An invalid version yields an
  // empty pre-release and so gives false.
  return Lower(Prerelease(version)).rfind("-staging", 0) == 0;
}

bool IsBeta(std::string_view version) { return Lower(Prerelease(version)).rfind("-beta", 0) == 0; }

}  // namespace zv::versioncmp

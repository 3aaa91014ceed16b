/*
 * Derives from each secret value the byte strings it may appear as, indexes them, and finds them
 * in text, errors and output files. SecretFormsOf builds the list, the SecretForms constructor
 * sorts it and fills one gram index for exact and one for case-blind forms, and Occurrences is the
 * search that FindSpans and MatchForm share. Two properties carry the rest: SecretFormsOf keeps no
 * form under kMinSecretBytes, and the list runs from longest to shortest. The index is only read
 * after construction, so one set can be shared through a const pointer.
 */
#include "core/execbroker/secretforms.h"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "core/execbroker/execbroker.h"
#include "core/execbroker/snapshot.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/root.h"

namespace zv::execbroker {
namespace {

// 2^20 slots of one bit each, so the bit table of one index takes 131,072 bytes.
constexpr int kBits = 20;
constexpr size_t kGram = 4;
// The widest step that cannot jump over a form: the shortest has 8 bytes and so 5 places for a
// 4-byte gram, offsets 0 to 4.
constexpr size_t kStride = kMinSecretBytes - kGram + 1;  // 5
constexpr size_t kMaxEntries = 1024;
constexpr size_t kChunk = 65536;

uint32_t Load32(const char* p) {
  uint32_t v;
  // memcpy reads at any alignment. Byte order does not matter as long as text and forms are loaded
  // the same way.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// ASCII A-Z to a-z in each of four bytes; other bytes unchanged.
uint32_t Lower32(uint32_t x) {
  // Without the top bit of each byte the sums below cannot carry into the next byte: the largest,
  // 0x7f + 0x3f, is 0xbe.
  const uint32_t heptets = x & 0x7f7f7f7fu;
  // 'A' is 0x41, and 0x41 + 0x3f is 0x80; '@' stops at 0x7f.
  const uint32_t geA = heptets + 0x3f3f3f3fu;  // high bit: byte >= 'A'
  // 'Z' is 0x5a, and 0x5a + 0x25 is 0x7f; '[' is the first to reach 0x80.
  const uint32_t gtZ = heptets + 0x25252525u;  // high bit: byte > 'Z'
  // ~x rejects bytes from 0x80 up, whose low seven bits can look like a letter: 0xc1 masks to
  // 0x41.
  const uint32_t upper = geA & ~gtZ & ~x & 0x80808080u;
  // 0x80 shifted right by 2 is 0x20, the bit that separates 'A' (0x41) from 'a' (0x61).
  return x | (upper >> 2);
}

// Must agree with Lower32, or a candidate found by its gram would fail the byte comparison in
// scan.
char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The product wraps modulo 2^32 and its top 20 bits choose the slot. Different grams can share a
// slot, which costs a map lookup but loses no match.
uint32_t Slot(uint32_t gram) { return (gram * 0x9E3779B1u) >> (32 - kBits); }

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

std::string Base64(std::string_view s, bool url, bool pad) {
  // EVP_EncodeBlock writes 4 characters for each group of 3 bytes begun, then a NUL that n does
  // not count: 8 bytes need 12 + 1.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  if (!pad)
    while (!out.empty() && out.back() == '=') out.pop_back();
  if (url)
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string HexLower(std::string_view s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The quoted JSON text without its quotes.
std::string Unquoted(std::string s) { return s.substr(1, s.size() - 2); }

// Expects text already quoted for JSON: ASCII, escapes included, is copied byte by byte, and code
// points from 0x80 up are rewritten.
std::string AsciiEscaped(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t n = strutil::DecodeRune(s.substr(i), &cp);
    if (n == 0 || cp < 0x80) {
      out += s[i++];
      continue;
    }
    if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    }
    i += n;
  }
  return out;
}

std::string Marker(std::string_view name) { return fmt::format("[redacted:secret:{}]", name); }

}  // namespace

// ---------------------------------------------------------------------------
// The forms and their index.

std::vector<std::string> JsonEscapes(std::string_view v) {
  std::string html = Unquoted(json::Quote(v, true));
  std::string plain = Unquoted(json::Quote(v, false));
  std::string ascii = AsciiEscaped(plain);
  return {std::move(html), std::move(plain), std::move(ascii)};
}

SecretForms::SecretForms(std::vector<SecretForm> forms) : forms_(std::move(forms)) {
  // Sorting must come before indexing, since Gram.form is a position in the sorted list.
  // ScanSecretOutputs relies on the first entry being the longest.
  std::stable_sort(forms_.begin(), forms_.end(), [](const SecretForm& a, const SecretForm& b) {
    if (a.value.size() != b.value.size()) return a.value.size() > b.value.size();
    return a.value < b.value;
  });
  for (Index& ix : index_) ix.bits.assign((size_t{1} << kBits) / 64, 0);
  for (uint32_t f = 0; f < forms_.size(); ++f) {
    const SecretForm& form = forms_[f];
    // The gram at offset 4 covers bytes 4 to 7, so a shorter value would be read past its end. It
    // stays in the list but is not searched for.
    if (form.value.size() < kMinSecretBytes) continue;
    Index& ix = index_[form.fold ? 1 : 0];
    // All five offsets are entered because the search lands on just one of them: a form starting
    // at 12 is met at p = 15, with gram offset 3.
    for (uint32_t off = 0; off < kStride; ++off) {
      const uint32_t g = Load32(form.value.data() + off);
      const uint32_t s = Slot(g);
      ix.bits[s / 64] |= uint64_t{1} << (s % 64);
      ix.grams.emplace(g, Gram{f, off});
    }
  }
}

void SecretForms::scan(std::string_view text, bool fold, const std::function<void(size_t, size_t)>& found) const {
  const Index& ix = index_[fold ? 1 : 0];
  if (ix.grams.empty()) return;
  const char* t = text.data();
  const size_t n = text.size();
  const uint64_t* bits = ix.bits.data();
  // Of the five gram places after a start exactly one is a multiple of 5, so an occurrence of a
  // form is reported once.
  for (size_t p = 0; p + kGram <= n; p += kStride) {
    uint32_t g = Load32(t + p);
    if (fold) g = Lower32(g);
    const uint32_t s = Slot(g);
    // A clear bit proves that no form has this gram; a set bit may be a collision, so the map is
    // asked next.
    if ((bits[s / 64] >> (s % 64) & 1) == 0) continue;
    auto [lo, hi] = ix.grams.equal_range(g);
    for (auto it = lo; it != hi; ++it) {
      const Gram& c = it->second;
      // The form would have to begin before the text, and the unsigned subtraction below would
      // wrap.
      if (p < c.offset) continue;
      const size_t start = p - c.offset;
      const std::string& v = forms_[c.form].value;
      if (start + v.size() > n) continue;
      bool same = true;
      if (fold) {
        // Only the text is folded here; the form's value must already be lower case, as HexLower
        // makes it.
        for (size_t k = 0; k < v.size() && same; ++k) same = LowerByte(t[start + k]) == v[k];
      } else {
        same = std::memcmp(t + start, v.data(), v.size()) == 0;
      }
      if (same) found(c.form, start);
    }
  }
}

// Exact hits come first, then case-blind ones, so positions do not ascend over the whole call.
// FindSpans sorts them; MatchForm needs only the smallest form index.
void SecretForms::Occurrences(std::string_view text, const std::function<void(size_t, size_t)>& found) const {
  scan(text, false, found);
  scan(text, true, found);
}

SecretForms SecretFormsOf(const std::map<std::string, std::string>& values) {
  std::vector<SecretForm> out;
  std::set<std::pair<std::string, bool>> seen;
  auto offer = [&](const std::string& name, std::string value, bool fold) {
    // Each text is kept once per fold flag. The map runs in name order, so when two grants yield
    // the same form, the first name labels it.
    if (value.size() < kMinSecretBytes || !seen.emplace(value, fold).second) return;
    out.push_back(SecretForm{name, std::move(value), fold});
  };
  for (const auto& [name, raw] : values) {
    const std::string variants[] = {raw, std::string(strutil::TrimSpace(raw)), strutil::ToValidUTF8(raw)};
    for (const std::string& v : variants) {
      offer(name, v, false);
      // The suffixes cover a value encoded together with its line ending, as piping echo into
      // base64 does; the ending changes the last characters of the encoding.
      for (const auto& [url, pad] : {std::pair{false, true}, {false, false}, {true, true}, {true, false}})
        for (const char* suffix : {"", "\n", "\r\n"}) offer(name, Base64(v + suffix, url, pad), false);
      // In a longer stream the value may begin at any of the three positions of a 3-byte group.
      // Skipping j bytes reaches a group boundary, and only whole groups are kept because a
      // partial one depends on the bytes that follow: 10 bytes at j = 2 leave d = 6, or 8
      // characters.
      for (size_t j = 0; j < 3 && j < v.size(); ++j) {
        const size_t d = (v.size() - j) / 3 * 3;
        offer(name, Base64(std::string_view(v).substr(j, d), false, false), false);
        offer(name, Base64(std::string_view(v).substr(j, d), true, false), false);
      }
      // One folded form covers upper, lower and mixed case.
      offer(name, HexLower(v), true);
      for (std::string& e : JsonEscapes(v)) offer(name, std::move(e), false);
    }
  }
  return SecretForms(std::move(out));
}

// ---------------------------------------------------------------------------
// Striking.

std::vector<SecretSpan> FindSpans(std::string_view text, const SecretForms& forms) {
  struct Hit {
    size_t start, end, form;
  };
  std::vector<Hit> hits;
  forms.Occurrences(text, [&](size_t form, size_t start) {
    hits.push_back(Hit{start, start + forms.list()[form].value.size(), form});
  });
  // At equal starts the longer hit comes first and so names the span; the form index settles what
  // is left, which makes the result independent of the order of discovery.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    return a.form < b.form;
  });
  std::vector<SecretSpan> spans;
  for (const Hit& h : hits) {
    // Strictly less: hits 0-8 and 4-12 merge into 0-12 under the first one's name, while 0-8 and
    // 8-16 stay two spans.
    if (!spans.empty() && h.start < spans.back().end) {
      spans.back().end = std::max(spans.back().end, h.end);
      continue;
    }
    spans.push_back(SecretSpan{h.start, h.end, forms.list()[h.form].name});
  }
  return spans;
}

std::string StrikeForms(std::string_view text, const SecretForms& forms) {
  const std::vector<SecretSpan> spans = FindSpans(text, forms);
  if (spans.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const SecretSpan& s : spans) {
    out.append(text.substr(at, s.start - at));
    out += Marker(s.name);
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

Redactor WithSecretForms(Redactor previous, std::shared_ptr<const SecretForms> forms) {
  // The result is an empty function when previous is empty too; RedactError tests for that before
  // calling.
  if (!forms || forms->empty()) return previous;
  // Forms are struck first, because previous could alter part of a secret and so hide the rest
  // from the search.
  return [previous = std::move(previous), forms = std::move(forms)](std::string_view text) {
    std::string struck = StrikeForms(text, *forms);
    return previous ? previous(struck) : struck;
  };
}

std::string StrikeTruncatedTail(std::string_view bytes, const SecretForms& forms) {
  std::optional<std::string> low;
  auto subject = [&](bool fold) -> std::string_view {
    if (!fold) return bytes;
    if (!low) low = Lowered(bytes);
    return *low;
  };
  // A text that ends in a whole form is returned unchanged. For the form abcdabcd the beginning
  // abcd also matches the tail, and cutting only that would break the form apart.
  for (const SecretForm& f : forms.list())
    if (subject(f.fold).ends_with(f.value)) return std::string(bytes);
  size_t best = 0;
  const std::string* name = nullptr;
  for (const SecretForm& f : forms.list()) {
    const std::string_view t = subject(f.fold);
    // Tries the longest beginning first, at most one byte short of the form, and stops at 4 bytes
    // or when it cannot beat best. On a tie the form earlier in the list gives the name.
    for (size_t i = std::min(t.size(), f.value.size() - 1); i >= 4 && i > best; --i)
      if (t.ends_with(std::string_view(f.value).substr(0, i))) {
        best = i;
        name = &f.name;
        break;
      }
  }
  if (best == 0) return std::string(bytes);
  return std::string(bytes.substr(0, bytes.size() - best)) + fmt::format("[redacted:secret:{}:partial]", *name);
}

zv::Error RedactError(const zv::Error& err, const Redactor& redactor) {
  if (!err || !redactor) return err;
  const std::string msg = err.Message();
  const std::string redacted = redactor(msg);
  // An error whose text needs no change is returned as it is, cause chain included.
  if (redacted == msg) return err;
  if (const Error* rec = ErrorOf(err); rec != nullptr && !rec->Code.empty()) {
    // MakeError is given the code again, so a leading code is cut from the text to keep it from
    // being doubled.
    const std::string prefix = rec->Code + ": ";
    return MakeError(rec->Code, redacted.starts_with(prefix) ? redacted.substr(prefix.size()) : redacted);
  }
  return zv::Error::New(redacted);
}

// ---------------------------------------------------------------------------
// The output scan.

const SecretForm* MatchForm(std::string_view bytes, const SecretForms& forms) {
  // The list's size stands for no match, as no form has that index.
  size_t first = forms.list().size();
  forms.Occurrences(bytes, [&](size_t form, size_t) { first = std::min(first, form); });
  return first < forms.list().size() ? &forms.list()[first] : nullptr;
}

namespace {

struct Scanned {
  int64_t read = 0;
  const SecretForm* form = nullptr;
  zv::Error err;
};

// Reads fd to its end or limit, keeping keep - 1 bytes across chunks so
// that an occurrence crossing a boundary is seen whole.
Scanned ScanReader(int fd, const SecretForms& forms, size_t keep, int64_t limit) {
  // keep is the longest form's length and must be at least 1, or keep - 1 would wrap. With 40, the
  // last 39 bytes stay in front of the next chunk.
  Scanned s;
  std::string buf;
  buf.reserve(keep + kChunk);
  std::string chunk(kChunk, '\0');
  while (s.read < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), limit - s.read));
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s.err = zv::Error::New(std::strerror(errno));
      return s;
    }
    if (n == 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
    s.read += n;
    if ((s.form = MatchForm(buf, forms)) != nullptr) return s;
    if (buf.size() > keep - 1) buf.erase(0, buf.size() - (keep - 1));
  }
  return s;
}

// scanned and entries are totals for the whole tree, so one object serves one scan.
struct OutputWalk {
  const fsutil::Root& root;
  const SecretForms& forms;
  size_t keep;
  int64_t budget;
  int64_t scanned = 0;
  size_t entries = 0;

  Status Exposed(const SecretForm& f) {
    return MakeError(kCodeSecretExposed,
                     fmt::format("the run output holds secret {}; nothing was copied", strutil::Quote(f.name)));
  }

  Status dir(const std::string& rel) {
    auto list = root.ReadDir(rel.empty() ? "." : rel);
    if (!list.ok()) return MakeError(kCodeSnapshotRefused, "the run output cannot be read", list.error());
    std::vector<std::string> names;
    for (const fsutil::DirEntry& d : *list) names.push_back(d.name);
    // Sorted, so that which secret or failure is reported first does not depend on the directory's
    // own order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) ZV_TRY_STATUS(entry(rel.empty() ? name : rel + "/" + name));
    return {};
  }

  Status entry(const std::string& rel) {
    auto info = root.Lstat(rel);
    if (!info.ok()) return MakeError(kCodeSnapshotRefused, "the run output cannot be read", info.error());
    if (++entries > kMaxEntries)
      return MakeError(kCodeLimitExceeded,
                       fmt::format("the run output holds more than {} entries; nothing was copied", kMaxEntries));
    // The whole relative path is matched, so a form that spans a slash is found too; '/' is a
    // digit of standard Base64.
    if (const SecretForm* f = MatchForm(rel, forms)) return Exposed(*f);
    if (info->IsDir()) return dir(rel);
    if (!info->IsRegular() || scanned > budget) return {};
    auto f = fsutil::OpenFileNoFollow(root, rel);
    if (!f.ok()) return MakeError(kCodeSnapshotRefused, "a run output file cannot be opened", f.error());
    // Allows one byte beyond what is left, so that scanned can pass the budget: with a budget of
    // 100 and 40 bytes scanned the limit is 61.
    Scanned s = ScanReader(f->file.fd(), forms, keep, budget - scanned + 1);
    scanned += s.read;
    if (s.err) return MakeError(kCodeSnapshotRefused, "a run output file cannot be read", s.err);
    if (s.form != nullptr) return Exposed(*s.form);
    return {};
  }
};

}  // namespace

Status ScanSecretOutputs(const std::string& dir, const SecretForms& forms, int64_t budget) {
  if (forms.empty()) return {};
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) return MakeError(kCodeSnapshotRefused, "the run output directory cannot be opened", root.error());
  // front() is the longest form and gives the overlap ScanReader keeps; the test for empty forms
  // above makes it valid.
  OutputWalk walk{*root, forms, forms.list().front().value.size(), budget};
  return walk.dir("");
}

}  // namespace zv::execbroker

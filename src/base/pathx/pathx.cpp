#include "base/pathx/pathx.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include <errno.h>
#include <limits.h>
#include <unistd.h>

namespace zv::pathx {

namespace {

// Whether the element after the slash at j (j + 1 < n) keeps the path
// clean: it is not empty, "." or "..".
inline bool ElementAfterSlashOk(const char* s, size_t n, size_t j) {
  const char c = s[j + 1];
  if (c == '/') return false;
  if (c != '.') return true;
  if (j + 2 == n || s[j + 2] == '/') return false;
  return !(s[j + 2] == '.' && (j + 3 == n || s[j + 3] == '/'));
}

// A high bit in each byte of x that is zero, and in no other.
inline uint64_t ZeroBytes(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Whether Clean would give p back unchanged: not empty, no empty element
// (no "//", no trailing "/" but the root's), no "." element but a lone
// ".", and no ".." element but a relative path's leading ones.
bool AlreadyClean(std::string_view p) {
  const size_t n = p.size();
  if (n == 0) return false;
  if (n == 1) return true;  // "/", "." or a one-letter name
  const char* s = p.data();
  if (s[n - 1] == '/') return false;
  size_t i = 0;
  if (s[0] != '/') {
    // A relative path's leading ".." elements stay; the element after them
    // has no slash before it to be found by below.
    while (i + 3 <= n && s[i] == '.' && s[i + 1] == '.' && s[i + 2] == '/') i += 3;
    if (i + 2 == n && s[i] == '.' && s[i + 1] == '.') return true;
    if (s[i] == '/') return false;
    if (s[i] == '.' && (i + 1 == n || s[i + 1] == '/')) return false;
  }
  // Every other element follows a slash, and only one that begins with a
  // slash or a dot can be empty, "." or "..": eight bytes at a time, the
  // slashes whose next byte is either ('.' and '/' differ in the low bit
  // only) are looked at one by one.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kSlashes = 0x2f2f2f2f2f2f2f2full;
  size_t j = i;
  // The byte order makes the lowest set bit the first byte.
  if constexpr (std::endian::native == std::endian::little) {
    for (; j + 9 <= n; j += 8) {
      uint64_t w, next;
      std::memcpy(&w, s + j, 8);
      std::memcpy(&next, s + j + 1, 8);
      uint64_t m = ZeroBytes(w ^ kSlashes) & ZeroBytes((next | kOnes) ^ kSlashes);
      while (m != 0) {
        const size_t at = j + static_cast<size_t>(std::countr_zero(m) >> 3);
        if (!ElementAfterSlashOk(s, n, at)) return false;
        m &= m - 1;
      }
    }
  }
  for (; j + 1 < n; ++j)
    if (s[j] == '/' && !ElementAfterSlashOk(s, n, j)) return false;
  return true;
}

}  // namespace

std::string Clean(std::string_view p) {
  // Most paths handed in are clean already: one look, one copy.
  if (AlreadyClean(p)) return std::string(p);
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  // r reads p; dotdot is the length of out that ".." may not back over.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      r++;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      r++;  // "." element
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;  // ".." element
      if (out.size() > dotdot) {
        // Back up over the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        // Nothing left to undo in a relative path: keep the "..".
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
      // "/.." stays "/".
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; r++) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

template <typename Range>
std::string JoinRange(const Range& parts) {
  std::string joined;
  bool any = false;
  for (const auto& e : parts) {
    // Elements before the first non-empty one are skipped; empty ones later
    // collapse when the result is cleaned.
    if (!any && std::string_view(e).empty()) continue;
    if (any) joined.push_back('/');
    joined.append(std::string_view(e));
    any = true;
  }
  if (!any) return std::string();
  // Joined clean parts are most often clean as they stand: no second copy.
  if (AlreadyClean(joined)) return joined;
  return Clean(joined);
}

}  // namespace

std::string Join(std::initializer_list<std::string_view> parts) { return JoinRange(parts); }

std::string JoinAll(const std::vector<std::string>& parts) { return JoinRange(parts); }

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // Everything before the last slash: cleaning it gives what cleaning it
  // with that slash would, and a clean folder path (the usual case) is
  // handed back in one look instead of being rebuilt.
  return Clean(p.substr(0, slash));
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; i--) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  auto fail = [&] {
    return Error::New("Rel: can't make " + std::string(targpath) + " relative to " +
                      std::string(basepath));
  };
  // Clean arguments (the usual case) are read where they are.
  std::string base_own, targ_own;
  std::string_view base = basepath, targ = targpath;
  if (!AlreadyClean(base)) base = base_own = Clean(basepath);
  if (!AlreadyClean(targ)) targ = targ_own = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base = {};
  if (targ == ".") targ = {};  // so that Rel("a", ".") is "..", not "../."
  bool base_slashed = !base.empty() && base[0] == '/';
  bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return fail();

  // Move base[b0:bi] and targ[t0:ti] to the first elements that differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    if (targ.substr(t0, ti - t0) != base.substr(b0, bi - b0)) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left in base names a folder whose name is not known lexically.
  if (base.substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Base elements left: go up over each of them, then down into target.
    std::string out = "..";
    for (size_t k = b0; k < bl; k++)
      if (base[k] == '/') out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ.substr(t0));
    }
    return out;
  }
  return std::string(targ.substr(t0));
}

bool IsLocal(std::string_view p) {
  if (p.empty() || IsAbs(p)) return false;
  std::string c = Clean(p);
  return c != ".." && c.rfind("../", 0) != 0;
}

std::vector<std::string> Elements(std::string_view p) {
  std::string c = Clean(p);
  std::vector<std::string> out;
  if (c == ".") return out;
  size_t start = 0;
  while (start <= c.size()) {
    size_t slash = c.find('/', start);
    if (slash == std::string::npos) slash = c.size();
    if (slash > start) out.push_back(c.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool IsWithin(std::string_view base, std::string_view child) {
  std::string b = Clean(base);
  std::string c = Clean(child);
  if (b == c) return true;
  if (b == "/") return IsAbs(c);
  if (b == ".") return !IsAbs(c) && c != ".." && c.rfind("../", 0) != 0;
  return c.size() > b.size() && c.compare(0, b.size(), b) == 0 && c[b.size()] == '/';
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Error::New(std::string("getwd: ") + std::strerror(errno));
  return Join({buf, p});
}

}  // namespace zv::pathx

/*
 * Turns paths into comparison keys and uses hash maps and sets to find paths that cannot be stored
 * side by side. FoldKey decomposes, folds and decomposes again, with FoldMapping handling one code
 * point at a time; ASCII text takes a shortcut that only lower-cases. DirPrefixes supplies the
 * directories a file path implies, which CheckFileDirs compares byte for byte and CheckCollisions
 * compares by key. Several containers hold views, so the entries and directory strings passed in
 * must stay alive and unchanged during a check.
 */
#include "install/skilltree/collision.h"

#include <utf8proc.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "install/skilltree/path.h"

namespace zv::skilltree {

namespace {

bool IsASCII(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

void AppendUTF8(std::string* out, char32_t c) {
  // Four bytes are enough because no code point takes more in UTF-8.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Well-formed UTF-8 of text: ill-formed bytes become U+FFFD.
std::string WellFormed(std::string_view text) {
  if (ValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) AppendUTF8(&out, DecodeRune(text, &i));
  return out;
}

std::string Nfd(std::string_view text) {
  // Decomposition leaves ASCII unchanged, so the library call and its allocation can be skipped.
  if (IsASCII(text)) return std::string(text);
  std::string in = WellFormed(text);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                        static_cast<utf8proc_ssize_t>(in.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  if (n < 0) return in;  // cannot happen on well-formed input
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  // utf8proc_map allocates its output with malloc and leaves it to the caller, so it is copied
  // into result first and then released with free.
  std::free(out);
  return result;
}

// Formerly asciiLower.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace

int FoldMapping(char32_t c, char32_t out[3]) {
  if (c < 0x80) {
    out[0] = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
    return 1;
  }
  if (c > 0x10FFFF) {
    out[0] = c;
    return 1;
  }
  utf8proc_int32_t buf[4];
  int boundclass = 0;
  auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 4, UTF8PROC_CASEFOLD,
                                   &boundclass);
  // Covers an error (negative), an empty result, and a mapping that would overrun the three places
  // of out; the code point then stands for itself. A normal expansion passes: U+00DF gives n = 2
  // and the two letters "ss".
  if (n < 1 || n > 3) {
    out[0] = c;
    return 1;
  }
  for (int i = 0; i < n; ++i) out[i] = static_cast<char32_t>(buf[i]);
  return static_cast<int>(n);
}

std::string Fold(std::string_view text) {
  if (IsASCII(text)) return AsciiLower(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    char32_t m[3];
    int n = FoldMapping(DecodeRune(text, &i), m);
    for (int k = 0; k < n; ++k) AppendUTF8(&out, m[k]);
  }
  return out;
}

std::string FoldKey(std::string_view text) {
  if (IsASCII(text)) return AsciiLower(text);
  // The first NFD makes composed and decomposed spellings equal before folding, and the second
  // restores Form D where folding yields something composed. U+00C9 becomes E plus U+0301, then e
  // plus U+0301, which is also the key of an e already followed by U+0301.
  return Nfd(Fold(Nfd(text)));
}

long NextSlash(std::string_view path, size_t pos) {
  if (pos >= path.size()) return -1;
  size_t i = path.find('/', pos);
  return i == std::string_view::npos ? -1 : static_cast<long>(i);
}

void DirPrefixes(std::string_view path, const std::function<void(std::string_view)>& action) {
  // For "a/b/c.md" the action gets "a" and then "a/b"; the last segment is not passed on. The
  // prefixes are views into path, so whoever stores them depends on its lifetime.
  for (long i = NextSlash(path, 0); i >= 0; i = NextSlash(path, static_cast<size_t>(i) + 1))
    action(path.substr(0, static_cast<size_t>(i)));
}

Status CheckFileDirs(const std::vector<const Entry*>& files, const std::vector<std::string>& dirs) {
  std::unordered_map<std::string_view, std::string_view> prefixOwner;
  // emplace keeps the first owner of a prefix, so a message names the earliest file listed under
  // that directory.
  for (const Entry* f : files)
    DirPrefixes(f->Path, [&](std::string_view p) { prefixOwner.emplace(p, f->Path); });
  for (const Entry* f : files) {
    // With files "a" and "a/b", the prefix "a" is owned by "a/b", so the lookup for file "a" hits
    // and the tree is refused.
    auto it = prefixOwner.find(f->Path);
    if (it != prefixOwner.end())
      return NewError(std::string(kCodeUnsafePath), f->Path,
                      "is a file and also the directory of {}", Q(it->second));
  }
  std::unordered_set<std::string_view> dirSet(dirs.begin(), dirs.end());
  for (const Entry* f : files)
    if (dirSet.count(f->Path))
      return MakeError(std::string(kCodeUnsafePath), f->Path,
                       "is a file and also a directory entry");
  return {};
}

Status CheckCollisions(const std::vector<const Entry*>& files,
                       const std::vector<std::string>& dirs) {
  // 1. File against file.
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const Entry* f : files) keys.push_back(FoldKey(f->Path));
  // The map's keys are views into the strings of keys, so that vector must be complete before this
  // map is filled and must not change afterwards.
  std::unordered_map<std::string_view, std::string_view> fileKeys;
  fileKeys.reserve(files.size() * 2);
  for (size_t i = 0; i < files.size(); ++i) {
    const Entry* f = files[i];
    // A path listed twice fails here too, since equal paths have equal keys.
    auto [it, inserted] = fileKeys.emplace(keys[i], f->Path);
    if (!inserted)
      return NewError(std::string(kCodeCaseCollision), f->Path,
                      "collides with {} under case folding", Q(it->second));
  }

  // 2. Directory against directory: the first conflict is kept for later.
  struct DirOwner {
    std::string_view dir;
    std::string_view file;
  };
  // Owns its key strings, unlike fileKeys, because the folded prefix is a temporary that nothing
  // else keeps.
  std::unordered_map<std::string, DirOwner> dirKeys;
  // A prefix met before with the same bytes changes nothing: its key is
  // known, and any conflict it makes was noted the first time.
  std::unordered_set<std::string_view> seenPrefixes;
  Status dirConflict;
  for (const Entry* f : files) {
    DirPrefixes(f->Path, [&](std::string_view prefix) {
      if (!seenPrefixes.insert(prefix).second) return;
      // With "Docs/a" before "docs/b", the key "docs" is taken by "Docs" of the first file, so the
      // prefix "docs" of the second file becomes the conflict.
      auto [it, inserted] = dirKeys.emplace(FoldKey(prefix), DirOwner{prefix, f->Path});
      if (inserted || it->second.dir == prefix || dirConflict) return;
      dirConflict = NewError(std::string(kCodeCaseCollision), f->Path,
                             "directory {} collides with directory {} of {} under case folding",
                             Q(prefix), Q(it->second.dir), Q(it->second.file));
    });
  }

  // 3. File against directory.
  for (size_t i = 0; i < files.size(); ++i) {
    const Entry* f = files[i];
    // The file's key from step 1 is looked up among the directory keys: file "Docs" has the key
    // "docs", which "docs/a" has already claimed for its directory. Such a failure is returned
    // ahead of a stored dirConflict.
    auto it = dirKeys.find(keys[i]);
    if (it != dirKeys.end())
      return NewError(std::string(kCodeCaseCollision), f->Path,
                      "collides under case folding with the directory of {}", Q(it->second.file));
  }

  // 4. Directory entry against file.
  for (const std::string& d : dirs) {
    std::string key = FoldKey(d);
    auto it = fileKeys.find(key);
    if (it != fileKeys.end())
      return NewError(std::string(kCodeCaseCollision), std::string(it->second),
                      "collides under case folding with directory entry {}", Q(d));
  }

  // 5. Two spellings of one directory.
  return dirConflict;
}

}  // namespace zv::skilltree

/*
 * Builds immutable trees from files and answers lookups on them. NewTree hashes the files, lets
 * skilltree::Build decide which entries stand, and keeps the bytes of those paths only. Lookups go
 * through EntryRef, a binary search in the manifest, and DataRef, a map lookup; FindEntry and
 * FindFile copy what these return. A null state is the empty tree, so accessors test for it before
 * reading. IsText is separate and checks raw bytes.
 */
#include "core/skilloverlay/tree.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/digest/sha256.h"

namespace zv::skilloverlay {
namespace {

// Digest returns a reference, so the empty tree needs a string that outlives the call. NoEntries
// does the same for entries.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

const std::vector<skilltree::Entry>& NoEntries() {
  static const std::vector<skilltree::Entry> none;
  return none;
}

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence that starts at s[i] with a
// non-ASCII byte, or 0 (overlong forms, surrogates and code points past
// U+10FFFF are not well formed).
size_t Utf8Sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Tests the bound before it reads, since b does not. The caller must pass an i inside s.
  const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char lead = b(0);
  // Leads C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes; both
  // fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 80 80 has the right shape but encodes a value below U+0800, so it is refused. ED A0 would
    // begin the surrogates.
    if ((lead == 0xE0 && b(1) < 0xA0) || (lead == 0xED && b(1) > 0x9F)) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((lead == 0xF0 && b(1) < 0x90) || (lead == 0xF4 && b(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool IsText(std::string_view bytes) {
  // Text is mostly ASCII: eight bytes at a time until a byte that is zero or
  // has its high bit set, then one sequence at a time.
  constexpr uint64_t kHigh = 0x8080808080808080ULL, kLow = 0x0101010101010101ULL;
  size_t i = 0;
  while (i < bytes.size()) {
    if (i + 8 <= bytes.size()) {
      uint64_t w;
      // memcpy reads the word without needing aligned data.
      std::memcpy(&w, bytes.data() + i, 8);
      // Subtracting 1 from a zero byte borrows and sets its high bit, while a byte such as 0x61
      // becomes 0x60 and stays clear. A borrow can also mark a neighbour of a zero byte, which
      // does no harm: the slow path then looks byte by byte.
      if (((w | ((w - kLow) & ~w)) & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8Sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sha256Hex(std::string_view bytes) { return digest::Sha256Hex(bytes); }

const std::string& Tree::Digest() const {
  return state_ ? state_->manifest.Digest : EmptyText();
}

skilltree::Manifest Tree::Manifest() const {
  return state_ ? state_->manifest : skilltree::Manifest{};
}

std::vector<std::string> Tree::Paths() const {
  std::vector<std::string> out;
  for (const auto& e : entries()) out.push_back(e.Path);
  return out;
}

const std::vector<skilltree::Entry>& Tree::entries() const {
  return state_ ? state_->manifest.Files : NoEntries();
}

const skilltree::Entry* Tree::EntryRef(std::string_view path) const {
  const auto& files = entries();
  // Needs the manifest's files in raw byte order, which is also how string_view compares.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const skilltree::Entry& e, std::string_view p) {
                               return std::string_view(e.Path) < p;
                             });
  if (it == files.end() || it->Path != path) return nullptr;
  return &*it;
}

const std::string* Tree::DataRef(std::string_view path) const {
  if (!state_) return nullptr;
  auto it = state_->data.find(path);
  return it == state_->data.end() ? nullptr : &it->second;
}

std::optional<skilltree::Entry> Tree::FindEntry(std::string_view path) const {
  const skilltree::Entry* e = EntryRef(path);
  if (!e) return std::nullopt;
  return *e;
}

std::optional<File> Tree::FindFile(std::string_view path) const {
  const skilltree::Entry* e = EntryRef(path);
  if (!e) return std::nullopt;
  return File{e->Path, e->Mode, *DataRef(path)};
}

bool Tree::ModeAssumed() const {
  return state_ && state_->manifest.ModeSource == skilltree::kModeSourceAssumed;
}

Tree Tree::WithModeSource(std::string_view modeSource) const {
  if (!state_) return *this;
  // Copies the whole state, bytes included, because other trees may share the old one.
  auto s = std::make_shared<State>(*state_);
  s->manifest.ModeSource = std::string(modeSource);
  return Tree(std::move(s));
}

Result<Tree> NewTree(const std::vector<File>& files) {
  std::vector<skilltree::Entry> entries;
  entries.reserve(files.size());
  std::map<std::string, std::string, std::less<>> data;
  for (const File& f : files) {
    skilltree::Entry e;
    e.Path = f.Path;
    e.Mode = f.Mode;
    e.Size = static_cast<int64_t>(f.Data.size());
    e.SHA256 = sha256Hex(f.Data);
    entries.push_back(std::move(e));
    data[f.Path] = f.Data;
  }
  ZV_ASSIGN_OR_RETURN(skilltree::Manifest manifest, skilltree::Build(entries));
  auto state = std::make_shared<Tree::State>();
  // Moves map nodes over without copying the bytes; files that Build left out die with data.
  // Manifest paths must be spelled as in the input, or extract finds nothing and DataRef returns
  // null.
  for (const auto& e : manifest.Files) {
    auto node = data.extract(e.Path);
    state->data.insert(std::move(node));
  }
  // Comes after the loop, which still reads manifest.Files.
  state->manifest = std::move(manifest);
  return Tree(std::move(state));
}

}  // namespace zv::skilloverlay

/*
 * Turns a flat list of tree entries into a validated manifest named by a SHA-256 digest.
 * BuildListed checks the limits over the list, splits the entries into Views, runs TreeRules on
 * them, then sorts the files, writes their canonical text and hashes it. The first failure ends
 * the build, so the order of these steps decides which error a caller sees. Views points into the
 * caller's list, which must stay unchanged meanwhile. The tar helpers turn header fields into the
 * kinds and modes that ValidateEntry judges.
 */
#include "install/skilltree/tree.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>

#include "install/skilltree/collision.h"
#include "install/skilltree/path.h"

namespace zv::skilltree {

// The byte limits are 32 MiB for one file (32 * 1024 * 1024 = 33554432) and 256 MiB for the tree.
// Limits are inclusive: 4096 files pass, the 4097th fails.
const Limits defaultLimits = {
    .maxEntries = 10000,
    .maxFiles = 4096,
    .maxFileBytes = 33554432,
    .maxTreeBytes = 268435456,
};

namespace {

// The three views of a listed tree handed to every rule.
struct Views {
  // Links and other special entries are in here too until ValidateEntry, the first rule, refuses
  // them; later steps can rely on KindFile alone.
  std::vector<const Entry*> files;  // non-noise entries but directories and global headers
  std::vector<const Entry*> named;  // non-noise entries
  std::vector<std::string> dirs;    // non-noise directory paths, one trailing "/" removed
};

using Rule = std::function<Status(const Views&)>;

Rule ForEachNamed(Status (*check)(const Entry&)) {
  return [check](const Views& v) -> Status {
    for (const Entry* e : v.named) ZV_TRY_STATUS(check(*e));
    return {};
  };
}

Rule ForEachFile(Status (*check)(const Entry&)) {
  return [check](const Views& v) -> Status {
    for (const Entry* e : v.files) ZV_TRY_STATUS(check(*e));
    return {};
  };
}

// The first key, in ascending byte order, that the predicate refuses.
const std::string* FirstRecord(const std::map<std::string, std::string>& records,
                               bool (*refused)(const std::string&)) {
  for (const auto& [k, v] : records)
    if (refused(k)) return &k;
  return nullptr;
}

bool IsSparseKey(const std::string& k) { return k.rfind("GNU.sparse.", 0) == 0; }
// A PAX global header applies to the entries after it, so these keys could change the name, link
// target or size of files whose own headers say otherwise.
bool IsRefusedGlobalKey(const std::string& k) {
  return k == "path" || k == "linkpath" || k == "size" || IsSparseKey(k);
}

// Formerly `code`.
std::string_view CodeText(std::string_view c) { return c; }

// Formerly validateEntry.
Status ValidateEntry(const Entry& e) {
  const std::string unsupported(CodeText(kCodeUnsupportedEntry));
  switch (e.Kind) {
    case KindDir:
      return {};
    case KindGlobalHeader:
      if (const std::string* k = FirstRecord(e.PAXRecords, IsRefusedGlobalKey))
        return NewError(unsupported, e.Path, "PAX global header carries record {}", Q(*k));
      return {};
    case KindFile:
      if (const std::string* k = FirstRecord(e.PAXRecords, IsSparseKey))
        return NewError(unsupported, e.Path, "PAX record {} marks a sparse file", Q(*k));
      if (e.Mode != kModeRegular && e.Mode != kModeExecutable)
        return NewError(unsupported, e.Path, "mode {} is not a regular file mode", Q(e.Mode));
      if (e.Size < 0) return NewError(unsupported, e.Path, "size {} is negative", e.Size);
      if (!IsLowerHex64(e.SHA256))
        return MakeError(unsupported, e.Path, "sha256 is not 64 lowercase hex characters");
      return {};
    default:
      if (!e.reason.empty()) return MakeError(unsupported, e.Path, e.reason);
      return NewError(unsupported, e.Path, "entry is not a regular file (kind {})",
                      static_cast<int>(e.Kind));
  }
}

// Formerly checkEntryPath.
Status CheckEntryPath(const Entry& e) {
  if (e.Kind == KindGlobalHeader) return {};
  std::string_view p = e.Path;
  if (e.Kind == KindDir && !p.empty() && p.back() == '/') p.remove_suffix(1);
  return CheckPathRules(p);
}

Status CheckFileNFC(const Entry& e) { return CheckNFC(e.Path); }

// Formerly treeRules.
const std::vector<Rule>& TreeRules() {
  // Each rule sees the whole tree before the next one starts, so a bad mode in the last entry is
  // reported ahead of an unsafe path in the first. ValidateEntry must stay in front: the later
  // steps count on its having refused special kinds.
  static const std::vector<Rule> rules = {
      ForEachNamed(ValidateEntry),
      ForEachNamed(CheckEntryPath),
      ForEachFile(CheckFileNFC),
      [](const Views& v) -> Status {
        if (v.files.empty())
          return MakeError(std::string(kCodeEmpty), "", "tree contains no files");
        return {};
      },
      [](const Views& v) { return CheckFileDirs(v.files, v.dirs); },
      [](const Views& v) { return CheckCollisions(v.files, v.dirs); },
  };
  return rules;
}

// Formerly checkLimits.
Status CheckLimits(const std::vector<Entry>& entries, const Limits& limits) {
  const std::string exceeded(kCodeLimitExceeded);
  int64_t files = 0;
  int64_t sum = 0;
  for (const Entry& e : entries) {
    if (e.Kind != KindFile) continue;
    if (++files > limits.maxFiles)
      return NewError(exceeded, e.Path, "tree has more than {} files", limits.maxFiles);
    // A negative size counts as zero so that it can't lower the sum and make room for other files;
    // ValidateEntry refuses it afterwards.
    int64_t size = e.Size < 0 ? 0 : e.Size;
    if (size > limits.maxFileBytes)
      return NewError(exceeded, e.Path, "file exceeds {} bytes", limits.maxFileBytes);
    sum += size;
    if (sum > limits.maxTreeBytes)
      return NewError(exceeded, e.Path, "tree exceeds {} bytes", limits.maxTreeBytes);
  }
  return {};
}

// The path ends its line so that spaces in it can't shift the other fields. These bytes are what
// the digest covers, so a change of layout gives the same files a new digest.
void AppendCanonical(std::string* out, const std::vector<const Entry*>& sorted) {
  size_t need = kSchema.size() + 1;
  // The 24 covers three spaces, one newline and up to 20 characters for a 64-bit size.
  for (const Entry* e : sorted) need += e->Mode.size() + e->SHA256.size() + e->Path.size() + 24;
  out->reserve(out->size() + need);
  out->append(kSchema);
  out->push_back('\n');
  for (const Entry* e : sorted) {
    out->append(e->Mode);
    out->push_back(' ');
    out->append(e->SHA256);
    out->push_back(' ');
    fmt::format_to(std::back_inserter(*out), "{}", e->Size);
    out->push_back(' ');
    out->append(e->Path);
    out->push_back('\n');
  }
}

}  // namespace

// The order ignores the locale: "a.txt" comes before "a/b" because '.' is 0x2E and '/' is 0x2F.
// The digest depends on it.
bool PathLess(const std::string& a, const std::string& b) { return a < b; }

// Upper case is refused because the hash goes into the digest text as it stands: the same content
// written "AB" and "ab" would give two digests.
bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string HexLower(const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

std::string DigestOf(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return "sha256:" + HexLower(md, len);
}

std::string Serialize(const Manifest& manifest) {
  std::vector<const Entry*> sorted;
  sorted.reserve(manifest.Files.size());
  for (const Entry& e : manifest.Files) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry* a, const Entry* b) { return PathLess(a->Path, b->Path); });
  std::string out;
  AppendCanonical(&out, sorted);
  return out;
}

Result<Manifest> BuildListed(const std::vector<Entry>& entries, int64_t listedCount,
                             const Limits& limits, std::string_view modeSource) {
  // listedCount may exceed entries.size(), because the directory walk also counts noise
  // directories and further special entries that it doesn't record.
  if (listedCount > limits.maxEntries)
    return NewError(std::string(kCodeLimitExceeded), "", "tree has {} entries, more than {}",
                    listedCount, limits.maxEntries);
  ZV_TRY_STATUS(CheckLimits(entries, limits));

  Views views;
  views.files.reserve(entries.size());
  views.named.reserve(entries.size());
  for (const Entry& e : entries) {
    // Global headers skip the noise test, so their records reach ValidateEntry whatever their path
    // looks like.
    if (e.Kind != KindGlobalHeader && IsNoiseEntry(e)) continue;
    views.named.push_back(&e);
    if (e.Kind == KindDir) {
      std::string_view p = e.Path;
      if (!p.empty() && p.back() == '/') p.remove_suffix(1);
      views.dirs.emplace_back(p);
    } else if (e.Kind != KindGlobalHeader) {
      views.files.push_back(&e);
    }
  }
  for (const Rule& rule : TreeRules()) ZV_TRY_STATUS(rule(views));

  std::sort(views.files.begin(), views.files.end(),
            [](const Entry* a, const Entry* b) { return PathLess(a->Path, b->Path); });
  std::string text;
  AppendCanonical(&text, views.files);

  Manifest m;
  m.Schema = std::string(kSchema);
  m.Digest = DigestOf(text);
  m.ModeSource = std::string(modeSource);
  m.Files.reserve(views.files.size());
  for (const Entry* e : views.files) m.Files.push_back(*e);
  return m;
}

Result<Manifest> Build(const std::vector<Entry>& entries) {
  return BuildListed(entries, static_cast<int64_t>(entries.size()), defaultLimits,
                     kModeSourceRecorded);
}

EntryKind TarEntryKind(const TarHeader& h) {
  switch (h.Typeflag) {
    case '\0':
      // Old tar headers use a NUL flag for files and directories alike; a trailing slash on the
      // name marks the directory.
      return (!h.Name.empty() && h.Name.back() == '/') ? KindDir : KindFile;
    case '0':
      return KindFile;
    case '1':
      return KindHardLink;
    case '2':
      return KindSymlink;
    case '5':
      return KindDir;
    case 'g':
      return KindGlobalHeader;
    default:
      return KindOther;
  }
}

std::string HeaderMode(const TarHeader& h) {
  // Only the file type bits are dropped: 0100644 becomes 0644 and matches, while a setuid 04755
  // keeps its extra bit and comes out as "04755".
  int64_t perm = h.Mode & ~static_cast<int64_t>(0170000);
  if (perm == 0644) return std::string(kModeRegular);
  if (perm == 0755) return std::string(kModeExecutable);
  // Negating as unsigned is defined even for the smallest int64_t; a mode of -1 gives "0-1", which
  // ValidateEntry refuses.
  if (h.Mode < 0) return fmt::format("0-{:o}", -static_cast<uint64_t>(h.Mode));
  return fmt::format("0{:o}", h.Mode);
}

}  // namespace zv::skilltree

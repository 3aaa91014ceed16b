/*
 * Records which binaries are trusted for each adapter in trust.json and tells which adapter a
 * given executable path belongs to. Load reads the file, checks its seal and fills pins_ and
 * names_; Match then looks for an exact pinned path first and a known file name second. Pin,
 * AddBinary and RemoveBinary validate their input and pass a change function to Store, which
 * re-reads the file under a lock, compares it with memory, writes the sealed result and refreshes
 * memory. Both file schemas decode into the same TrustEntry form.
 */
#include "secrets/secrets/trust.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/statefile.h"

namespace zv::secrets {

namespace {

// Programs that run other programs or scripts, so their path says nothing about which agent is
// running. Lookups use names from NormalizeExecName, so an entry must be lower case and without a
// Windows extension to match.
constexpr std::string_view kWrapperExecNames[] = {
    "sh",     "dash",  "bash",   "zsh", "ksh",  "fish", "ash",   "busybox", "pwsh",
    "powershell", "cmd", "node", "deno", "bun", "bunx", "npx", "npm", "pnpm",
    "yarn",   "python", "python3", "uv", "uvx", "tsx", "env", "nodejs", "pypy",
    "pypy3",  "py",    "pyw",    "perl", "ruby", "php", "osascript", "cscript", "wscript"};

// Extends the wrapper table for IsUnpinnableExec only; a name found just here, such as java, is
// still accepted by ValidateBinary and Match.
constexpr std::string_view kUnpinnableExecNames[] = {
    "nodejs", "perl", "ruby", "php",  "lua", "java", "osascript", "tclsh", "sudo",
    "doas",   "py",   "pythonw", "wsl", "wscript", "cscript", "mshta", "conhost", "rundll32"};

constexpr int kTrustSchemaMax = 2;
// The optimistic check of each write stays; the lock closes the window
// between the re-read and the rename in which two writers of one adapter
// could both pass it.
constexpr auto kTrustLockWait = std::chrono::seconds(5);

bool InTable(std::string_view name, const std::string_view* begin, const std::string_view* end) {
  return std::find(begin, end, name) != end;
}

// Returns an empty string if the whole name consists of strippable characters, which callers have
// to test for.
std::string StripTrailing(std::string_view name, std::string_view chars) {
  size_t n = name.size();
  while (n > 0 && chars.find(name[n - 1]) != std::string_view::npos) --n;
  return std::string(name.substr(0, n));
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error Plain(std::string text) { return Error::New(std::move(text)); }

}  // namespace

// The length is 7 characters of prefix plus 64 hex digits. The prefix must be lower case, but
// upper-case digits pass, so input is put through NormalizeFingerprint before it is stored or
// compared.
bool FingerprintValid(std::string_view fp) {
  if (fp.size() != 71 || !strutil::HasPrefix(fp, "sha256:")) return false;
  for (char c : fp.substr(7))
    if (!IsHexDigit(c)) return false;
  return true;
}

// Gives the first 12 hex digits for display, or an empty string for a malformed fingerprint.
std::string FingerprintShort(std::string_view fp) {
  return FingerprintValid(fp) ? std::string(fp.substr(7, 12)) : std::string();
}

std::string NormalizeFingerprint(std::string_view fp) { return strutil::ToLower(strutil::TrimSpace(fp)); }

// Reduces a path to a comparable program name: last component, lower case, one extension removed.
// Both slash kinds are separators on each platform, so C:\Tools\Node.EXE becomes node.
std::string NormalizeExecName(std::string_view name) {
  std::string cleaned = pathx::Clean(name);
  size_t cut = cleaned.find_last_of("/\\");
  std::string last = cut == std::string::npos ? cleaned : cleaned.substr(cut + 1);
  last = strutil::ToLower(last);
  for (std::string_view ext : {".exe", ".cmd", ".bat", ".com"})
    if (strutil::HasSuffix(last, ext)) {
      last.resize(last.size() - ext.size());
      // Only one extension goes: tool.cmd.exe becomes tool.cmd.
      break;
    }
  return last;
}

std::string NormalizeAdapterName(std::string_view name) { return NormalizeExecName(strutil::TrimSpace(name)); }

bool InWrapperTable(std::string_view name) {
  return InTable(name, std::begin(kWrapperExecNames), std::end(kWrapperExecNames));
}

// Tries the name as it stands, then without a version suffix: python3.11 loses "3.11" and matches
// python, node-18 matches node. A name made of digits alone strips to nothing and is no wrapper.
bool IsWrapperExec(std::string_view path) {
  std::string name = NormalizeExecName(path);
  if (InWrapperTable(name)) return true;
  std::string stripped = StripTrailing(name, "0123456789.-");
  return !stripped.empty() && InWrapperTable(stripped);
}

// Broader than IsWrapperExec: it consults both tables and also strips underscores, so java_8 is
// found as java.
bool IsUnpinnableExec(std::string_view path) {
  std::string name = NormalizeExecName(path);
  std::string stripped = StripTrailing(name, "0123456789.-_");
  for (const std::string& n : {name, stripped}) {
    if (n.empty()) continue;
    if (InWrapperTable(n) || InTable(n, std::begin(kUnpinnableExecNames), std::end(kUnpinnableExecNames)))
      return true;
  }
  return false;
}

bool ExecNamedAs(std::string_view path, std::string_view adapter) {
  return NormalizeExecName(path) == NormalizeAdapterName(adapter);
}

// Compares the text exactly, with no case folding or link resolution, so callers must pass paths
// in the same form as they were pinned. An empty pin matches nothing, not even an empty path.
bool SamePinnedPath(std::string_view pinned, std::string_view path) { return !pinned.empty() && pinned == path; }

// Leaves out records without a path and any wrapper path the file may contain, so PinCovers cannot
// match a shell even if one was written there.
std::vector<std::string> TrustEntry::Paths() const {
  std::vector<std::string> out;
  for (const TrustedBinary& b : Binaries)
    if (!b.Path.empty() && !IsWrapperExec(b.Path)) out.push_back(b.Path);
  return out;
}

bool PinCovers(const TrustEntry& entry, std::string_view path) {
  for (const std::string& p : entry.Paths())
    if (SamePinnedPath(p, path)) return true;
  return false;
}

// Prefers the record for this exact path. Otherwise it falls back to the first record without a
// path, which stands for a fingerprint not tied to a location; the result may therefore have an
// empty Path.
std::optional<TrustedBinary> TrustEntry::Binary(std::string_view path) const {
  if (IsWrapperExec(path)) return std::nullopt;
  for (const TrustedBinary& b : Binaries)
    if (!b.Path.empty() && SamePinnedPath(b.Path, path)) return b;
  for (const TrustedBinary& b : Binaries)
    if (b.Path.empty()) return b;
  return std::nullopt;
}

// Keeps the order of first appearance and drops duplicates after normalizing, so two paths with
// the same hash give one fingerprint.
std::vector<std::string> TrustEntry::Fingerprints() const {
  std::vector<std::string> out;
  for (const TrustedBinary& b : Binaries) {
    std::string fp = NormalizeFingerprint(b.Hash);
    if (!fp.empty() && std::find(out.begin(), out.end(), fp) == out.end()) out.push_back(fp);
  }
  return out;
}

// Returns the removed record together with the remaining ones in their old order, and leaves the
// entry itself unchanged. An empty path matches nothing, so a record without a path cannot be
// removed this way.
Result<std::pair<TrustedBinary, std::vector<TrustedBinary>>> TrustEntry::WithoutBinary(
    std::string_view path) const {
  if (Binaries.empty()) return ErrNoPinRecorded();
  size_t at = Binaries.size();
  for (size_t i = 0; i < Binaries.size(); ++i)
    if (!path.empty() && SamePinnedPath(Binaries[i].Path, path)) {
      at = i;
      break;
    }
  if (at == Binaries.size()) return Errorf("{}: {}", json::Quote(path, false), ErrNoTrustedBinaryAt());
  // Tested after the lookup, so a wrong path on a one-binary entry reports the path, not the
  // last-binary rule.
  if (Binaries.size() == 1) return ErrLastTrustedBinary();
  std::vector<TrustedBinary> rest;
  for (size_t i = 0; i < Binaries.size(); ++i)
    if (i != at) rest.push_back(Binaries[i]);
  return std::make_pair(Binaries[at], std::move(rest));
}

const Error& ErrTrustFileChanged() {
  static const Error e = Error::Sentinel(
      "secrets: trust.json changed for this adapter since it was read; review the trusted binaries and run the "
      "command again");
  return e;
}
const Error& ErrNoPinRecorded() {
  static const Error e = Error::Sentinel("no pin recorded");
  return e;
}
const Error& ErrNoTrustedBinaryAt() {
  static const Error e = Error::Sentinel("no trusted binary at that path");
  return e;
}
const Error& ErrLastTrustedBinary() {
  static const Error e = Error::Sentinel("last trusted binary");
  return e;
}

Result<std::string> DefaultTrustPath() {
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  return pathx::Join({home, "trust.json"});
}

// Derived from the trust file's directory, so a trust file at another place gets its own
// observed-callers file beside it.
std::string ObservedCallersPathFor(const std::string& trust_path) {
  return pathx::Join({pathx::Dir(trust_path), "trust-observed.json"});
}

// ---- the file's two schemas ----

namespace {

// Missing, null and empty text all mean no time was recorded and give the zero Time; any other
// type is an error.
Result<Time> ParseTime(const json::Value* v) {
  if (!v || v->is_null()) return Time{};
  if (!v->is_string()) return Plain("pinnedAt is not a time");
  if (v->as_string().empty()) return Time{};
  return timefmt::ParseRFC3339(v->as_string());
}

// One bad record rejects the whole list instead of being skipped, so a damaged pin cannot quietly
// vanish. A missing or null list is empty.
Result<std::vector<TrustedBinary>> DecodeBinaries(const json::Value* list) {
  std::vector<TrustedBinary> out;
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return Plain("binaries is not a list");
  int without_path = 0;
  for (size_t i = 0; i < list->as_array().size(); ++i) {
    const json::Value& b = list->as_array()[i];
    if (!b.is_object()) return Plain(fmt::format("binary {} is not an object", i));
    TrustedBinary tb{b.GetString("path"), NormalizeFingerprint(b.GetString("hash")), b.GetString("versionHint"), {}};
    auto at = ParseTime(b.Get("pinnedAt"));
    if (!at.ok()) return Plain(fmt::format("binary {} pinnedAt is not a time", i));
    tb.PinnedAt = *at;
    // A record needs a path or a hash; either may be absent, but whichever is present must be well
    // formed.
    if (tb.Path.empty() && tb.Hash.empty()) return Plain(fmt::format("binary {} has neither a path nor a hash", i));
    if (!tb.Path.empty() && !pathx::IsAbs(tb.Path))
      return Plain(fmt::format("binary {} path {} is not absolute", i, json::Quote(tb.Path, false)));
    if (!tb.Hash.empty() && !FingerprintValid(tb.Hash)) return Plain(fmt::format("binary {} hash is malformed", i));
    if (tb.Path.empty()) ++without_path;
    out.push_back(std::move(tb));
  }
  // Binary falls back to the first record without a path, so a second one could never be reached.
  if (without_path >= 2) return Plain(fmt::format("{} binaries have no path; at most one may", without_path));
  return out;
}

// The older schema has one hash, hint and time per adapter, shared by its paths. Two paths with
// the same three values fit; two paths with different hashes do not. A single record fits even
// without a path.
bool FitsSchema1(const std::vector<TrustedBinary>& bins) {
  if (bins.size() <= 1) return true;
  for (const TrustedBinary& b : bins) {
    if (b.Path.empty()) return false;
    if (b.Hash != bins[0].Hash || b.VersionHint != bins[0].VersionHint || b.PinnedAt != bins[0].PinnedAt)
      return false;
  }
  return true;
}

json::Value TimeValue(Time t) { return json::Value(timefmt::FormatRFC3339NanoUTC(t)); }

}  // namespace

// Parses either schema into entries keyed by normalized adapter name. It does not look at the
// seal; ReadPins does that first.
Result<std::map<std::string, TrustEntry>> DecodeTrustFile(std::string_view text) {
  auto doc = json::Decode(text);
  if (!doc.ok()) return Errorf("parse: {}", doc.error());
  if (!doc->is_object()) return Plain("parse: trust file is not a JSON object");
  int64_t version = 0;
  if (const json::Value* v = doc->Get("schemaVersion"); v && !v->is_null()) {
    if (!v->GetInt64(&version)) return Plain("parse: schemaVersion is not an integer");
  }
  // A newer file is refused rather than read in part, since a later write would lose what was not
  // understood.
  if (version > kTrustSchemaMax)
    return Plain(fmt::format("schemaVersion {} is newer than this build understands ({})", version, kTrustSchemaMax));
  // A missing, null, zero or negative version is read as schema 1.
  int schema = version <= 0 ? 1 : static_cast<int>(version);
  std::map<std::string, TrustEntry> out;
  const json::Value* adapters = doc->Get("adapters");
  if (!adapters || adapters->is_null()) return out;
  if (!adapters->is_object()) return Plain("parse: adapters is not an object");
  for (const auto& [key, w] : adapters->as_object()) {
    if (!w.is_object()) return Plain(fmt::format("adapter {}: entry is not an object", json::Quote(key, false)));
    // The name comes from the object key; the "adapter" member that the encoder writes is not read
    // back.
    TrustEntry entry{NormalizeAdapterName(key), {}};
    const json::Value* paths = w.Get("paths");
    std::string hash = w.GetString("hash");
    bool has_paths = paths && paths->is_array() && !paths->as_array().empty();
    if (schema == 2) {
      // Schema 1 members in a schema 2 entry are refused, because ignoring them would hide pins
      // the file appears to hold.
      if (has_paths || !hash.empty())
        return Plain(fmt::format("adapter {} mixes schema 1 paths/hash with schema 2 binaries", json::Quote(key, false)));
      auto bins = DecodeBinaries(w.Get("binaries"));
      if (!bins.ok()) return Errorf("adapter {}: {}", json::Quote(key, false), bins.error());
      entry.Binaries = std::move(bins).value();
    } else {
      auto at = ParseTime(w.Get("pinnedAt"));
      if (!at.ok()) return Plain(fmt::format("adapter {}: pinnedAt is not a time", json::Quote(key, false)));
      std::string hint = w.GetString("versionHint");
      if (has_paths) {
        for (const json::Value& p : paths->as_array()) {
          if (!p.is_string()) return Plain(fmt::format("adapter {}: a path is not text", json::Quote(key, false)));
          // Spreads the shared hash, hint and time over each path, so two paths become two records
          // that differ only in Path.
          entry.Binaries.push_back({p.as_string(), NormalizeFingerprint(hash), hint, *at});
        }
      } else if (!hash.empty()) {
        // A hash without paths becomes a single record with an empty path, the kind Binary falls
        // back to.
        entry.Binaries.push_back({"", NormalizeFingerprint(hash), hint, *at});
      }
    }
    // Keys that normalize alike, such as Foo and foo.exe, land on one entry and the later one
    // replaces the earlier.
    out[entry.Adapter] = std::move(entry);
  }
  return out;
}

// The schema is chosen for the whole file: the older one is kept as long as each adapter fits it,
// and one adapter with differing hashes moves them all to schema 2.
std::string EncodeTrustFile(const std::map<std::string, TrustEntry>& pins) {
  bool v1 = true;
  for (const auto& [_, e] : pins) v1 = v1 && FitsSchema1(e.Binaries);
  json::Object adapters;
  for (const auto& [key, e] : pins) {  // std::map: keys sorted
    json::Object w;
    w.Set("adapter", key);
    if (v1) {
      if (!e.Binaries.empty()) {
        json::Array paths;
        // A lone record without a path is written as an empty string in paths and decodes back to
        // the same record.
        for (const TrustedBinary& b : e.Binaries) paths.emplace_back(b.Path);
        w.Set("paths", json::Value(std::move(paths)));
        // The first record speaks for the others, since FitsSchema1 has established that hash,
        // hint and time are equal.
        const TrustedBinary& first = e.Binaries[0];
        if (!first.Hash.empty()) w.Set("hash", first.Hash);
        if (!first.VersionHint.empty()) w.Set("versionHint", first.VersionHint);
        if (first.PinnedAt != Time{}) w.Set("pinnedAt", TimeValue(first.PinnedAt));
      }
    } else {
      json::Array bins;
      for (const TrustedBinary& b : e.Binaries) {
        json::Object o;
        if (!b.Path.empty()) o.Set("path", b.Path);
        if (!b.Hash.empty()) o.Set("hash", b.Hash);
        if (!b.VersionHint.empty()) o.Set("versionHint", b.VersionHint);
        if (b.PinnedAt != Time{}) o.Set("pinnedAt", TimeValue(b.PinnedAt));
        bins.emplace_back(std::move(o));
      }
      w.Set("binaries", json::Value(std::move(bins)));
    }
    adapters.Set(key, json::Value(std::move(w)));
  }
  json::Object doc;
  doc.Set("schemaVersion", v1 ? 1 : 2);
  doc.Set("adapters", json::Value(std::move(adapters)));
  return EncodeStateFile(json::Value(std::move(doc)));
}

namespace {

// trust.json sits in the home; its seal's key is the home's state key.
std::string TrustSecretsDir(const std::string& trust_path) {
  return pathx::Join({pathx::Dir(trust_path), "secrets"});
}

}  // namespace

// Seals the encoded document and encodes it again with the seal in place. The directory and base
// name passed here have to agree with those ReadPins gives to CheckStateDocument, so renaming the
// file affects both sides.
Result<std::string> SealedTrustFile(const std::string& trust_path, const std::map<std::string, TrustEntry>& pins) {
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::Decode(EncodeTrustFile(pins)));
  ZV_ASSIGN_OR_RETURN(json::Value sealed,
                      SealStateDocument(TrustSecretsDir(trust_path), std::move(doc), pathx::Base(trust_path)));
  return EncodeStateFile(sealed);
}

namespace {

// A file that is missing or blank means no pins. Any other read, seal or decoding failure is an
// error, so callers do not mistake a damaged file for an empty one.
Result<std::map<std::string, TrustEntry>> ReadPins(const std::string& path) {
  auto text = ReadFileDirect(path);
  if (!text.ok()) {
    if (fsutil::IsNotExist(text.error())) return std::map<std::string, TrustEntry>{};
    return Errorf("secrets: read trust file {}: {}", path, text.error());
  }
  if (strutil::TrimSpace(*text).empty()) return std::map<std::string, TrustEntry>{};
  // A path appended to a pin by hand would otherwise pass.
  if (auto doc = json::Decode(*text); doc.ok())
    ZV_TRY_STATUS(CheckStateDocument(TrustSecretsDir(path), *doc, path, "the trusted agent binaries", pathx::Base(path)));
  // Text that is not JSON skips the seal check above and is turned away here with a parse error.
  auto pins = DecodeTrustFile(*text);
  if (!pins.ok()) return Errorf("secrets: trust file {}: {}", path, pins.error());
  return pins;
}

// Order matters: the same binaries in another order count as a change. Hashes are normalized
// first, so a difference in letter case alone does not.
bool SameBinaries(const std::vector<TrustedBinary>& a, const std::vector<TrustedBinary>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Path != b[i].Path || NormalizeFingerprint(a[i].Hash) != NormalizeFingerprint(b[i].Hash) ||
        a[i].VersionHint != b[i].VersionHint || a[i].PinnedAt != b[i].PinnedAt)
      return false;
  return true;
}

// Works on its own copy and returns it normalized, so callers must store the returned record and
// not the one they passed in.
Result<TrustedBinary> ValidateBinary(std::string_view adapter, TrustedBinary b) {
  if (b.Path.empty() || !pathx::IsAbs(b.Path))
    return Plain(fmt::format("secrets: pinned path {} for {} is not absolute", json::Quote(b.Path, false), adapter));
  // Such a pin would have no effect, because Paths and Match both ignore wrappers.
  if (IsWrapperExec(b.Path))
    return Plain(fmt::format("secrets: {} is a shell or runtime wrapper, not {}'s own binary; pin the agent's binary instead",
                             b.Path, adapter));
  // A hash is optional; a record without one pins the location only.
  if (!b.Hash.empty()) {
    b.Hash = NormalizeFingerprint(b.Hash);
    if (!FingerprintValid(b.Hash))
      return Plain(fmt::format("secrets: fingerprint for {} at {} is malformed", adapter, b.Path));
  }
  // An unset time becomes the moment of pinning, while a given one is kept.
  if (b.PinnedAt == Time{}) b.PinnedAt = std::chrono::system_clock::now();
  return b;
}

// Replaces the record for the same path where it stands, keeping the list's order, or appends a
// new one. Records without a path are passed over and stay.
void Upsert(std::vector<TrustedBinary>& list, const TrustedBinary& b) {
  for (TrustedBinary& have : list)
    if (!have.Path.empty() && SamePinnedPath(have.Path, b.Path)) {
      have = b;
      return;
    }
  list.push_back(b);
}

}  // namespace

// Builds the names first and enters the pins after them, so for a key known from both sources the
// pin's normalized name replaces the runtime table's spelling. An unreadable trust file fails the
// load.
Result<AdapterAllowlist> AdapterAllowlist::Load(const std::string& path) {
  AdapterAllowlist al;
  if (path.empty()) {
    ZV_ASSIGN_OR_RETURN(al.path_, DefaultTrustPath());
  } else {
    al.path_ = path;
  }
  // The agents the walk knows without any pin: each runtime row's caller name.
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    if (d.secrets_caller.empty()) continue;
    al.names_[NormalizeExecName(d.secrets_caller)] = std::string(d.secrets_caller);
  }
  ZV_ASSIGN_OR_RETURN(auto pins, ReadPins(al.path_));
  al.Enter(pins);
  return al;
}

// Makes a list that knows names only. With path_ empty, CheckWritable refuses each attempt to pin
// through it.
AdapterAllowlist AdapterAllowlist::ForNames(const std::vector<std::string>& names) {
  AdapterAllowlist al;
  for (const std::string& n : names) al.names_[NormalizeExecName(n)] = n;
  return al;
}

// Replaces pins_ as a whole but only adds to names_, so names from the runtime table survive. An
// adapter named like a wrapper keeps its entry yet is not matched by name.
void AdapterAllowlist::Enter(const std::map<std::string, TrustEntry>& pins) {
  pins_ = pins;
  for (const auto& [key, _] : pins_)
    if (!IsWrapperExec(key)) names_[key] = key;
}

// Wrappers are refused before anything else. A pinned path then wins over the file name, so a
// binary pinned for one adapter but named like another belongs to the first; if two adapters pin
// the same path, the first key in sorted order is returned.
std::optional<std::string> AdapterAllowlist::Match(std::string_view path) const {
  if (IsWrapperExec(path)) return std::nullopt;
  for (const auto& [key, entry] : pins_)
    if (PinCovers(entry, path)) return key;
  // Reached when no pin covers the path; this is how adapters that have no pins yet are
  // recognised.
  auto it = names_.find(NormalizeExecName(path));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> AdapterAllowlist::Adapters() const {
  std::vector<std::string> out;
  for (const auto& [_, name] : names_) out.push_back(name);
  std::sort(out.begin(), out.end());
  // Different keys may share a display name, and unique removes only neighbours, hence the sort
  // before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The pointer leads into pins_, which Enter replaces, so it must not be used after a successful
// write.
const TrustEntry* AdapterAllowlist::Entry(std::string_view adapter) const {
  auto it = pins_.find(NormalizeAdapterName(adapter));
  return it == pins_.end() ? nullptr : &it->second;
}

Error AdapterAllowlist::CheckWritable(std::string_view adapter) const {
  if (strutil::TrimSpace(adapter).empty()) return Plain("secrets: trust entry has no adapter name");
  if (path_.empty()) return Plain("secrets: allowlist has no trust file to write");
  return {};
}

// The one path by which pins reach the disk. The change function receives the adapter's current
// records and returns the full new list; an error from it ends the call with the file untouched.
Error AdapterAllowlist::Store(std::string_view adapter, const Change& change) {
  const std::string key = NormalizeAdapterName(adapter);
  // Comes before the lock because the lock file lives in the same directory.
  if (Error e = fsutil::MkdirAll(pathx::Dir(path_), 0700)) return Errorf("secrets: mkdir trust dir: {}", e);
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), path_ + ".lock", kTrustLockWait);
  if (!lock.ok()) return Errorf("secrets: acquire trust lock: {}", lock.error());
  // Read again under the lock, which is held until return, so the comparison and the write see the
  // same file.
  ZV_ASSIGN_OR_RETURN(auto current, ReadPins(path_));
  std::vector<TrustedBinary> have_file, have_mem;
  if (auto it = current.find(key); it != current.end()) have_file = it->second.Binaries;
  if (auto it = pins_.find(key); it != pins_.end()) have_mem = it->second.Binaries;
  // Only this adapter's records are compared. If another process pinned a different adapter
  // meanwhile, that pin is in current and is written back with the rest; if it changed this one,
  // the caller must look again before overwriting.
  if (!SameBinaries(have_file, have_mem)) return Errorf("{}: {}", ErrTrustFileChanged(), key);
  ZV_ASSIGN_OR_RETURN(std::vector<TrustedBinary> next, change(have_file));
  // An adapter with no binaries is not written; to the readers it would look like a pin that names
  // nothing.
  if (next.empty()) return Plain(fmt::format("secrets: trust entry for {} names no binary", key));
  current[key] = TrustEntry{key, std::move(next)};
  auto text = SealedTrustFile(path_, current);
  if (!text.ok()) return Errorf("secrets: write trust file {}: {}", path_, text.error());
  if (Error e = fsutil::WriteFileAtomicDurable(path_, *text, 0600))
    return Errorf("secrets: write trust file {}: {}", path_, e);
  // From here an older copy of the file is refused.
  if (auto written = json::Decode(*text); written.ok())
    if (Error e = NoteSealedWrite(TrustSecretsDir(path_), pathx::Base(path_), *written))
      return Errorf("secrets: write trust file {}: {}", path_, e);
  // Memory follows only after the file is written and noted, so after a failed write it still
  // holds the earlier pins.
  Enter(current);
  return {};
}

// Replaces the adapter's whole list. Each binary is validated before the lock is taken, so one bad
// record leaves everything unchanged.
Error AdapterAllowlist::Pin(std::string_view adapter, const std::vector<TrustedBinary>& binaries) {
  ZV_TRY_STATUS(CheckWritable(adapter));
  if (binaries.empty()) return Plain(fmt::format("secrets: trust entry for {} names no binary", adapter));
  std::vector<TrustedBinary> list;
  for (const TrustedBinary& b : binaries) {
    ZV_ASSIGN_OR_RETURN(TrustedBinary v, ValidateBinary(adapter, b));
    // If the same path is given twice, the later record wins and keeps the earlier one's place.
    Upsert(list, v);
  }
  // The current records are ignored on purpose, yet Store has already checked that they are the
  // ones this object loaded.
  return Store(adapter, [&](const std::vector<TrustedBinary>&) -> Result<std::vector<TrustedBinary>> { return list; });
}

// Adds one record to the adapter's list or renews the one with the same path; an adapter without
// an entry gets its first here.
Error AdapterAllowlist::AddBinary(std::string_view adapter, const TrustedBinary& binary) {
  ZV_TRY_STATUS(CheckWritable(adapter));
  ZV_ASSIGN_OR_RETURN(TrustedBinary v, ValidateBinary(adapter, binary));
  return Store(adapter, [&](const std::vector<TrustedBinary>& cur) -> Result<std::vector<TrustedBinary>> {
    std::vector<TrustedBinary> list = cur;
    Upsert(list, v);
    return list;
  });
}

// Tries the removal on the loaded entry first, so a wrong path or a last binary is reported
// without creating a directory or taking the lock. The change function repeats it on the records
// read from the file.
Result<TrustedBinary> AdapterAllowlist::RemoveBinary(std::string_view adapter, std::string_view path) {
  ZV_TRY_STATUS(CheckWritable(adapter));
  const TrustEntry* entry = Entry(adapter);
  if (!entry) return Errorf("secrets: {}: {}", adapter, ErrNoPinRecorded());
  auto removed = entry->WithoutBinary(path);
  if (!removed.ok()) return Errorf("secrets: {}: {}", adapter, removed.error());
  // Copied out before Store runs, as the caller is given the removed record only once the write
  // has succeeded.
  TrustedBinary gone = removed->first;
  Error e = Store(adapter, [&](const std::vector<TrustedBinary>& cur) -> Result<std::vector<TrustedBinary>> {
    auto r = TrustEntry{std::string(adapter), cur}.WithoutBinary(path);
    if (!r.ok()) return r.error();
    return std::move(r->second);
  });
  if (e) return e;
  return gone;
}

}  // namespace zv::secrets

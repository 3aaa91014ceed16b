/*
 * Turns a checkpoint manifest into JSON, a digest and a keyed MAC, and works out the restore and
 * rollback advice that goes with it. CheckpointManifestJSON fixes the member order for both the
 * stored file and the canonical bytes that are hashed. The MAC input takes the metadata digest and
 * the archive and secrets hashes as they stand in the manifest, so these must be filled in before
 * the MAC is computed. The later functions build the restoration block, choose a legacy checkpoint
 * to roll back to, and flatten a manifest into a receipt. The function that hashes the running
 * executable can be replaced and is process-wide state behind a mutex.
 */
#include "state/backups/checkpoint_manifest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "state/backups/checkpoint_key.h"
#include "state/backups/util.h"
#include "platform/fsutil/atomic.h"

namespace zv::backups {

std::string_view CheckpointGOOS() { return HostOS(); }

// Settled when the program is built, so a binary running under emulation reports the architecture
// it was built for, not that of the machine.
std::string_view CheckpointGOARCH() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

Result<std::string> CheckpointDir(std::string_view id) {
  // The id becomes a folder name under the root, so an id that fails validation must not reach the
  // join.
  ZV_TRY_STATUS(Validate(id));
  ZV_ASSIGN_OR_RETURN(std::string root, CheckpointsRoot());
  return pathx::Join({root, std::string(id)});
}

namespace {

// Appends key: value unless the value is empty.
void Opt(json::Object& o, const char* key, const std::string& v) {
  // A value that is left out adds nothing to the digested bytes, so writing an empty one instead
  // would change the digest of manifests that lack it.
  if (!v.empty()) o.Append(key, json::Value(v));
}
// Zero and absent look the same in the output, so use this only where zero means that there is no
// value.
void OptInt(json::Object& o, const char* key, int64_t v) {
  if (v != 0) o.Append(key, json::Value(v));
}
void OptList(json::Object& o, const char* key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  json::Array a;
  for (const std::string& s : list) a.emplace_back(s);
  o.Append(key, json::Value(std::move(a)));
}

// Extensions re-encoded with every object's members in byte order of their
// names, so a digest does not depend on the order a writer chose.
json::Value SortedDeep(const json::Value& v) {
  if (v.is_object()) {
    json::Object o;
    for (const auto& [k, x] : v.as_object()) o.Append(k, SortedDeep(x));
    // Sorting comes after the members' own values are sorted: {"b":1,"a":{"d":2,"c":3}} becomes
    // {"a":{"c":3,"d":2},"b":1}.
    o.SortKeys();
    return json::Value(std::move(o));
  }
  // Array elements keep their order, which is part of the value; only objects inside them are
  // sorted.
  if (v.is_array()) {
    json::Array a;
    for (const json::Value& x : v.as_array()) a.push_back(SortedDeep(x));
    return json::Value(std::move(a));
  }
  return v;
}

// The order of these members, and which are written even when empty, feed into the metadata
// digest, so a change here alters the digest of existing checkpoints.
json::Value RootJSON(const CheckpointRoot& r) {
  json::Object o;
  o.Append("key", json::Value(r.Key));
  o.Append("kind", json::Value(r.Kind));
  Opt(o, "runtime", r.Runtime);
  o.Append("abs", json::Value(r.Abs));
  Opt(o, "link_target", r.LinkTarget);
  o.Append("restore_mode", json::Value(r.RestoreMode));
  OptList(o, "excluded", r.Excluded);
  OptList(o, "widened", r.Widened);
  OptList(o, "preserved", r.Preserved);
  return json::Value(std::move(o));
}

json::Value EntryJSON(const CheckpointEntry& e) {
  json::Object o;
  o.Append("root", json::Value(e.Root));
  o.Append("rel", json::Value(e.Rel));
  o.Append("type", json::Value(e.Type));
  Opt(o, "sha256", e.SHA256);
  o.Append("size", json::Value(e.Size));
  o.Append("mode", json::Value(e.Mode));
  Opt(o, "target", e.Target);
  // Written only when true, while size and mode are written even when zero.
  if (e.Secret) o.Append("secret", json::Value(true));
  OptInt(o, "application_id", e.ApplicationID);
  OptInt(o, "schema_version", e.SchemaVersion);
  return json::Value(std::move(o));
}

json::Value RestorationJSON(const CheckpointRestoration& r) {
  json::Object o;
  Opt(o, "cli_version", r.CLIVersion);
  Opt(o, "layout", r.Layout);
  Opt(o, "desktop_version", r.DesktopVersion);
  o.Append("goos", json::Value(r.GOOS));
  o.Append("goarch", json::Value(r.GOARCH));
  Opt(o, "install_command", r.InstallCommand);
  Opt(o, "release_manifest_url", r.ReleaseManifestURL);
  Opt(o, "signing_key_id", r.SigningKeyID);
  Opt(o, "cli_artifact_sha256", r.CLIArtifactSHA256);
  return json::Value(std::move(o));
}

}  // namespace

// With canonical set, only the extensions are sorted; the other members follow the order of the
// calls here. Moving, renaming or adding an unconditional member therefore changes the digest
// computed for manifests already on disk. A new field should be left out when it is unset.
json::Value CheckpointManifestJSON(const CheckpointManifest& m, bool canonical) {
  json::Object o;
  o.Append("format", json::Value(m.Format));
  o.Append("format_version", json::Value(m.FormatVersion));
  o.Append("id", json::Value(m.ID));
  o.Append("created_at", json::Value(timefmt::FormatRFC3339Nano(m.CreatedAt)));
  Opt(o, "label", m.Label);
  o.Append("purpose", json::Value(m.Purpose));
  o.Append("scope", json::Value(m.Scope));
  if (m.Protected) o.Append("protected", json::Value(true));
  o.Append("platform", json::Value(json::Object{{"goos", json::Value(m.Platform.GOOS)},
                                                {"goarch", json::Value(m.Platform.GOARCH)}}));
  json::Object prov;
  prov.Append("producer", json::Value(m.Provenance.Producer));
  Opt(prov, "cli_version", m.Provenance.CLIVersion);
  Opt(prov, "target_version", m.Provenance.TargetVersion);
  Opt(prov, "desktop_version", m.Provenance.DesktopVersion);
  prov.Append("zolvane_home", json::Value(m.Provenance.ZolvaneHome));
  o.Append("provenance", json::Value(std::move(prov)));
  json::Array roots;
  for (const CheckpointRoot& r : m.Roots) roots.push_back(RootJSON(r));
  o.Append("roots", json::Value(std::move(roots)));
  json::Array entries;
  for (const CheckpointEntry& e : m.Entries) entries.push_back(EntryJSON(e));
  o.Append("entries", json::Value(std::move(entries)));
  // Unlike roots and entries, which are written even as empty arrays, this member disappears when
  // nothing was skipped.
  if (!m.Skipped.empty()) {
    json::Array skipped;
    for (const CheckpointSkipped& k : m.Skipped)
      skipped.emplace_back(json::Object{{"root", json::Value(k.Root)},
                                        {"rel", json::Value(k.Rel)},
                                        {"reason", json::Value(k.Reason)}});
    o.Append("skipped", json::Value(std::move(skipped)));
  }
  // An unset block writes no member at all, and MetadataDigest relies on that to keep the secrets
  // and archive blocks out of its input.
  if (m.Secrets)
    o.Append("secrets", json::Value(json::Object{{"file", json::Value(m.Secrets->File)},
                                                 {"protection", json::Value(m.Secrets->Protection)},
                                                 {"cipher", json::Value(m.Secrets->Cipher)},
                                                 {"sha256", json::Value(m.Secrets->SHA256)},
                                                 {"size", json::Value(m.Secrets->Size)},
                                                 {"count", json::Value(m.Secrets->Count)}}));
  o.Append("restoration", RestorationJSON(m.Restoration));
  if (m.Archive)
    o.Append("archive",
             json::Value(json::Object{{"file", json::Value(m.Archive->File)},
                                      {"compression", json::Value(m.Archive->Compression)},
                                      {"sha256", json::Value(m.Archive->SHA256)},
                                      {"size", json::Value(m.Archive->Size)}}));
  o.Append("stats", json::Value(json::Object{{"source_bytes", json::Value(m.Stats.SourceBytes)},
                                             {"files", json::Value(m.Stats.Files)},
                                             {"symlinks", json::Value(m.Stats.Symlinks)},
                                             {"databases", json::Value(m.Stats.Databases)},
                                             {"secret_files", json::Value(m.Stats.SecretFiles)},
                                             {"duration_ms", json::Value(m.Stats.DurationMS)}}));
  // An absent value, a value that is not an object and an empty object all write nothing, so they
  // give the same digest.
  if (m.Extensions && m.Extensions->is_object() && !m.Extensions->as_object().empty())
    o.Append("extensions", canonical ? SortedDeep(*m.Extensions) : *m.Extensions);
  // Written even when empty, so the digest is taken over bytes that contain this member with an
  // empty value; an empty mac is left out.
  o.Append("metadata_sha256", json::Value(m.MetadataSHA256));
  Opt(o, "mac", m.MAC);
  return json::Value(std::move(o));
}

namespace {

// RFC 3339 has room for four year digits, so other years are refused before anything is encoded.
Error CheckEncodable(const CheckpointManifest& m) {
  using namespace std::chrono;
  // Floor rather than truncation puts times before 1970 on the right day: one second before the
  // epoch is day -1, where truncation would give day 0.
  const auto days = floor<std::chrono::days>(m.CreatedAt);
  const int year = static_cast<int>(year_month_day(sys_days(days)).year());
  if (year < 0 || year > 9999)
    return Errorf("backups: encode checkpoint manifest: created_at year {} outside [0,9999]", year);
  return {};
}

}  // namespace

// These bytes are meant for hashing. They use the default encoding options and sorted extensions,
// so neither the file's indentation nor the order of extension members affects the digest.
Result<std::string> CanonicalCheckpointManifest(const CheckpointManifest& m) {
  ZV_TRY_STATUS(CheckEncodable(m));
  return json::Encode(CheckpointManifestJSON(m, true));
}

// The form that goes to disk: indented, ending in a line feed, and with the extensions in the
// order they came in.
Result<std::string> EncodeCheckpointManifest(const CheckpointManifest& m) {
  ZV_TRY_STATUS(CheckEncodable(m));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(CheckpointManifestJSON(m, false), opts);
}

// Works on a copy with some fields cleared. The digest and the MAC cannot be part of their own
// input, and the archive and secrets hashes enter through MacInput instead. Two manifests that
// differ only in duration have the same digest.
Result<std::string> MetadataDigest(const CheckpointManifest& m) {
  CheckpointManifest copy = m;
  copy.Raw = json::Value();
  copy.Archive.reset();
  copy.Secrets.reset();
  copy.Stats.DurationMS = 0;
  copy.MetadataSHA256.clear();
  copy.MAC.clear();
  ZV_ASSIGN_OR_RETURN(std::string bytes, CanonicalCheckpointManifest(copy));
  return Sha256Hex(bytes);
}

// Joins five fields with line feeds. A missing archive or secrets block leaves an empty field
// rather than dropping it, so a hash cannot move from one position to the other. The stored digest
// is used without being recomputed, so a matching MAC says nothing about the other metadata until
// MetadataDigest has been compared as well.
std::string MacInput(const CheckpointManifest& m) {
  return strutil::Join({std::string(kMACDomainLabel), m.ID, m.MetadataSHA256,
                        m.Archive ? m.Archive->SHA256 : std::string(),
                        m.Secrets ? m.Secrets->SHA256 : std::string()},
                       "\n");
}

// Uses its own subkey, apart from the one that seals the secrets. The 32-byte result becomes 64
// lowercase hex digits.
std::string ComputeCheckpointMAC(const CheckpointKey& key, const CheckpointManifest& m) {
  CheckpointKey sub = DeriveSubkey(key, kMACSubkeyLabel);
  std::string input = MacInput(m);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), sub.data(), static_cast<int>(sub.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  OPENSSL_cleanse(sub.data(), sub.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: 0x3f gives '3' and then 'f'.
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 0xF]);
  }
  return hex;
}

// Differences are gathered over the full length instead of stopping at the first, so the time
// taken does not show where two values part. A difference in length does return early, and two
// empty strings compare equal.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

Error WriteCheckpointManifestFile(const std::string& dir, const CheckpointManifest& m) {
  // Encoding comes first, so a manifest that cannot be encoded leaves an existing file untouched.
  ZV_ASSIGN_OR_RETURN(std::string bytes, EncodeCheckpointManifest(m));
  return fsutil::WriteFileAtomicDurable(pathx::Join({dir, "checkpoint.json"}), bytes, 0600);
}

// ---- Restoration block ---------------------------------------------------------

namespace {

// Where the installer scripts and the release documents are served.
constexpr std::string_view kInstallerOrigin = "https://get.zolvane.dev";
constexpr std::string_view kReleaseRoot = "https://releases.zolvane.dev";
// The key id of the release-signing key compiled into this build; this build
// carries none, so restoration blocks name none.
constexpr std::string_view kReleaseSigningKeyID = "";

// " v2.19.0 " becomes "2.19.0". Only one lowercase v is removed, and a bare "v" becomes empty.
std::string TrimVersion(std::string_view v) {
  std::string out(strutil::TrimSpace(v));
  if (!out.empty() && out[0] == 'v') out.erase(0, 1);
  return out;
}

std::string DefaultExecutableHash() {
  // On Linux this link names the running binary, even after its path was replaced. If it cannot be
  // read the result is empty, and the manifest then leaves the hash out.
  auto h = HashFile("/proc/self/exe");
  return h.ok() ? h->hex : std::string();
}

std::mutex& HashMu() {
  static std::mutex mu;
  return mu;
}
// Starts out with the default hash function. Hold HashMu while reading or replacing what the
// returned reference names.
ExecutableHashFn& HashFn() {
  static ExecutableHashFn fn = DefaultExecutableHash;
  return fn;
}

std::string ExecutableHash() {
  ExecutableHashFn fn;
  {
    // Only the copy is made under the lock. Hashing a whole executable takes a while, and a
    // replacement function may itself call SwapExecutableHash.
    std::lock_guard<std::mutex> lock(HashMu());
    fn = HashFn();
  }
  return fn ? fn() : std::string();
}

bool ValidSemver(std::string_view v) {
  // major.minor.patch with optional -pre and +build, numeric parts without
  // leading zeros.
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    // Rejects an empty part and a leading zero: "0" and "10" pass, "01" does not.
    if (i == start || (i - start > 1 && v[start] == '0')) return false;
    if (part < 2) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
  }
  // Nothing after the patch number is a complete version; otherwise the next character must open a
  // suffix.
  if (i == v.size()) return true;
  if (v[i] != '-' && v[i] != '+') return false;
  // The suffix is checked for its characters only, not for how its parts are arranged.
  for (size_t j = i + 1; j < v.size(); ++j) {
    char c = v[j];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '+'))
      return false;
  }
  // Refuses a suffix mark with nothing behind it, as in "1.2.3-".
  return i + 1 < v.size();
}

}  // namespace

// Returns the previous function so that it can be put back later. After an empty function is
// installed, ExecutableHash returns an empty string.
ExecutableHashFn SwapExecutableHash(ExecutableHashFn fn) {
  std::lock_guard<std::mutex> lock(HashMu());
  std::swap(fn, HashFn());
  return fn;
}

// The dot belongs to the prefix: "v2.19.0" matches, while "20.1.0" and a bare "2" do not.
bool IsV2Version(std::string_view version) {
  return strutil::HasPrefix(TrimVersion(version), "2.");
}

// An unknown, empty platform gets the PowerShell form. In the shell form the variable stands after
// the pipe, so that it reaches sh, which runs the script, and not curl.
std::string InstallerCommand(std::string_view goos, std::string_view version) {
  std::string v = TrimVersion(version);
  if (goos.empty() || goos == "windows")
    return fmt::format("$env:ZV_VERSION = \"{}\"; irm {}/install.ps1 | iex", v, kInstallerOrigin);
  return fmt::format("curl -fsSL {}/install.sh | ZV_VERSION={} sh", kInstallerOrigin, v);
}

// Overwrites the fields that depend on the version and leaves the others alone. r.GOOS must be set
// beforehand, because it decides which install command is written.
void PinRestoration(CheckpointRestoration& r, std::string_view version,
                    std::string_view running_version) {
  r.CLIVersion = TrimVersion(version);
  r.InstallCommand = InstallerCommand(r.GOOS, r.CLIVersion);
  r.ReleaseManifestURL =
      fmt::format("{}/binaries/{}/binary-update.json", kReleaseRoot, r.CLIVersion);
  r.SigningKeyID = std::string(kReleaseSigningKeyID);
  // Cleared first so that a hash from an earlier pin cannot survive. The running executable's hash
  // describes the pinned version only when both versions agree after trimming, as "v2.19.0" and
  // "2.19.0" do.
  r.CLIArtifactSHA256.clear();
  if (TrimVersion(running_version) == r.CLIVersion) r.CLIArtifactSHA256 = ExecutableHash();
}

CheckpointRestoration NewCheckpointRestoration(std::string_view state_version,
                                            std::string_view producer_version,
                                            std::string_view desktop_version) {
  CheckpointRestoration r;
  r.CLIVersion = std::string(state_version);
  r.DesktopVersion = std::string(desktop_version);
  r.GOOS = std::string(CheckpointGOOS());
  r.GOARCH = std::string(CheckpointGOARCH());
  // With a blank state version there is nothing to pin, so the install command, manifest address
  // and hash stay unset. The platform was filled in above because PinRestoration reads it.
  if (!strutil::TrimSpace(state_version).empty())
    PinRestoration(r, state_version, producer_version);
  return r;
}

// Has three outcomes: a valid 2.x version keeps the block and gets a fresh install command, a
// state that is legacy or cannot be determined is pinned to a fixed 2.x version, and a state known
// to be newer loses its version and install details.
CheckpointRestoration RollbackRestoration(const CheckpointManifest& m) {
  CheckpointRestoration r = m.Restoration;
  // Both tests are needed: "2.1" has the prefix but is not a full version, so it falls through to
  // the check of the captured state.
  if (IsV2Version(r.CLIVersion) && ValidSemver(TrimVersion(r.CLIVersion))) {
    r.InstallCommand = InstallerCommand(r.GOOS, r.CLIVersion);
    return r;
  }
  auto [legacy, determined] = CapturedLegacy(m);
  if (legacy || !determined) {
    // The empty running version cannot equal the pinned one, so no executable hash is recorded.
    PinRestoration(r, "2.19.0", "");
    return r;
  }
  // No 2.x release fits this state, so the fields that would point at one are emptied; platform
  // and layout stay as captured.
  r.CLIVersion.clear();
  r.InstallCommand.clear();
  r.ReleaseManifestURL.clear();
  r.CLIArtifactSHA256.clear();
  return r;
}

// Returns the checkpoint that RollbackSourceIndex picks, but only if no pre-upgrade checkpoint
// ahead of it in the list holds a state known to be non-legacy. The messages call those entries
// newer, so this depends on ListCheckpoints putting the newest first.
Result<CheckpointManifest> LatestPreUpgradeCheckpoint() {
  ZV_ASSIGN_OR_RETURN(std::vector<CheckpointManifest> list, ListCheckpoints());
  const int source = RollbackSourceIndex(list, /*skip_released=*/false);
  // A negative index means that no source was found; the whole list is then searched, so that the
  // error can name what is there.
  const size_t newer_end = source < 0 ? list.size() : static_cast<size_t>(source);
  std::vector<std::string> newer;
  for (size_t i = 0; i < newer_end; ++i) {
    const CheckpointManifest& m = list[i];
    if (m.Purpose != "pre-upgrade") continue;
    auto [legacy, determined] = CapturedLegacy(m);
    // Only a state known to be non-legacy stands in the way; one that cannot be determined does
    // not.
    if (legacy || !determined) continue;
    std::string layout(strutil::TrimSpace(m.Restoration.Layout));
    std::string state =
        !layout.empty() ? "layout " + layout : "state v" + TrimVersion(m.Restoration.CLIVersion);
    std::string created = timefmt::FormatRFC3339Nano(m.CreatedAt);
    // Characters 0 to 9 of the timestamp are the date and 11 to 15 the hours and minutes, which
    // holds only for four-digit years.
    newer.push_back(fmt::format("{} ({}, captured {} {} UTC)", m.ID, state, created.substr(0, 10),
                                created.substr(11, 5)));
  }
  // One such entry is enough to refuse, even when a legacy checkpoint was found; the source then
  // only decides how the message ends.
  if (!newer.empty()) {
    std::string tail = source < 0 ? std::string("no legacy (v2) pre-upgrade checkpoint exists")
                                  : fmt::format("the newest legacy (v2) checkpoint {} is older",
                                                list[static_cast<size_t>(source)].ID);
    return NewCheckpointError(
        "rollback.source_not_v2",
        Error::New("backups: newer pre-upgrade checkpoint(s) captured a non-legacy state: " +
                   strutil::Join(newer, ", ") + "; " + tail),
        {"Rolling back to an older checkpoint would discard everything since it, so none was "
         "chosen automatically.",
         "Review `zv backups list`, then pass --checkpoint <id> to roll back to a specific legacy "
         "checkpoint."});
  }
  if (source >= 0) return list[static_cast<size_t>(source)];
  return NewCheckpointError(
      "checkpoint.not_found",
      Errorf("{}: no pre-upgrade checkpoint of a legacy (v2) state", ErrSnapshotNotFound()),
      {"Review `zv backups list`, then pass --checkpoint <id> to roll back to a checkpoint of a "
       "v2 state."});
}

// ---- Receipt -----------------------------------------------------------------

CheckpointCommands CheckpointCommandsFor(std::string_view id) {
  // The braces fill CheckpointCommands by position, so the order here has to match the order of
  // its fields.
  return {"zv backups verify " + std::string(id),
          "zv rollback --to v2 --checkpoint " + std::string(id)};
}

// Flattens the manifest into one object for the caller of a finished checkpoint. Paths that the
// manifest stores relative to a root are joined to it here.
json::Value Receipt(const CheckpointManifest& m, const std::string& dir,
                    const std::vector<std::string>& warnings) {
  json::Object o;
  o.Append("id", json::Value(m.ID));
  o.Append("format", json::Value(m.Format));
  o.Append("format_version", json::Value(m.FormatVersion));
  o.Append("purpose", json::Value(m.Purpose));
  o.Append("scope", json::Value(m.Scope));
  o.Append("created_at", json::Value(timefmt::FormatRFC3339Nano(m.CreatedAt)));
  o.Append("dir", json::Value(dir));
  // The archive members are present even without an archive, as empty strings and a zero size, so
  // a reader need not test for them.
  o.Append("archive_path",
           json::Value(m.Archive ? pathx::Join({dir, m.Archive->File}) : std::string()));
  o.Append("archive_sha256", json::Value(m.Archive ? m.Archive->SHA256 : std::string()));
  o.Append("archive_bytes", json::Value(m.Archive ? m.Archive->Size : int64_t{0}));
  o.Append("source_bytes", json::Value(m.Stats.SourceBytes));
  o.Append("files", json::Value(m.Stats.Files));
  o.Append("symlinks", json::Value(m.Stats.Symlinks));
  o.Append("databases", json::Value(m.Stats.Databases));
  o.Append("secret_files", json::Value(m.Stats.SecretFiles));
  if (m.Secrets && !m.Secrets->Protection.empty())
    o.Append("secrets_protection", json::Value(m.Secrets->Protection));
  json::Array roots;
  std::vector<std::string> excluded, widened;
  for (const CheckpointRoot& r : m.Roots) {
    roots.emplace_back(r.Abs);
    // Excluded and widened paths of all roots go into one list each: "b/c" under the root "/a" is
    // listed as "/a/b/c".
    for (const std::string& p : r.Excluded) excluded.push_back(pathx::Join({r.Abs, p}));
    for (const std::string& p : r.Widened) widened.push_back(pathx::Join({r.Abs, p}));
  }
  o.Append("roots", json::Value(std::move(roots)));
  OptList(o, "excluded_paths", excluded);
  OptList(o, "widened_paths", widened);
  // Only the number of skipped paths is given; the paths and reasons stay in the manifest.
  o.Append("skipped_paths", json::Value(static_cast<int64_t>(m.Skipped.size())));
  // Written even when false, unlike in the manifest, where the member appears only when true.
  o.Append("protected", json::Value(m.Protected));
  o.Append("duration_ms", json::Value(m.Stats.DurationMS));
  CheckpointCommands cmds = CheckpointCommandsFor(m.ID);
  o.Append("verify_command", json::Value(cmds.Verify));
  o.Append("rollback_command", json::Value(cmds.Rollback));
  OptList(o, "warnings", warnings);
  return json::Value(std::move(o));
}

}  // namespace zv::backups

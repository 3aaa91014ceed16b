/*
 * Builds, stores, reads and checks the install manifest: the files a kit install left under its
 * lifecycle root, with their SHA-256 digests. The record functions gather entries by walking the
 * root or hashing listed paths, and end in WriteInstallManifest, which sorts them and writes the
 * file atomically. Reading has two strengths: ReadInstallManifest decodes and treats an
 * undecodable manifest as none, while InspectInstallManifest also hashes the payload files and
 * reports the first problem. CRLF contents met while hashing are noted and stored just before the
 * manifest.
 */
#include "adapters/framework/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "adapters/framework/abspath.h"
#include "adapters/framework/sha.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"

namespace zv::framework {

namespace {

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// The pattern has to cover the whole value, with or without its anchors. It is compiled anew on
// each call.
bool FullMatch(const char* pattern, std::string_view v) {
  std::regex re(pattern);
  return std::regex_match(v.begin(), v.end(), re);
}

std::string ManifestPath(const std::string& root) {
  return pathx::Join({root, std::string(kInstallManifestRelPath)});
}

// --- Encoding ---------------------------------------------------------------

json::Value EncodeSelection(const SkillSelectionManifest& s) {
  json::Object o;
  o.Append("mode", s.Mode);
  // No skills are written as null, which DecodeStrings reads back as an empty list.
  if (s.Skills.empty()) {
    o.Append("skills", nullptr);
  } else {
    json::Array a;
    for (const auto& n : s.Skills) a.emplace_back(n);
    o.Append("skills", std::move(a));
  }
  o.Append("selected_count", s.SelectedCount);
  o.Append("total_count", s.TotalCount);
  return o;
}

json::Value EncodeProvenance(const InstallProvenance& p) {
  json::Object o;
  o.Append("origin", p.Origin);
  // Leaves out a member whose value is empty; origin, above, is written even then.
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) o.Append(key, v);
  };
  opt("registry_version", p.RegistryVersion);
  opt("channel", p.Channel);
  opt("required_cli_version", p.RequiredCLIVersion);
  opt("source_commit", p.SourceCommit);
  opt("artifact_sha256", p.ArtifactSHA256);
  opt("emitted_by_cli", p.EmittedByCLI);
  opt("runtime", p.Runtime);
  opt("scope", p.Scope);
  opt("delivery_mode", p.DeliveryMode);
  opt("package_format", p.PackageFormat);
  opt("adapter_schema_version", p.AdapterSchemaVersion);
  return o;
}

json::Value EncodeLastEmit(const InstallLastEmit& l) {
  json::Object o;
  // Written even when empty, which MetadataProblem accepts.
  o.Append("result", l.Result);
  if (!l.Preserved.empty()) {
    json::Array a;
    for (const auto& p : l.Preserved) a.emplace_back(p);
    o.Append("preserved", std::move(a));
  }
  if (!l.EmittedByCLI.empty()) o.Append("emitted_by_cli", l.EmittedByCLI);
  return o;
}

// --- Decoding ---------------------------------------------------------------

Error Mismatch(std::string_view field, const json::Value& v, std::string_view want) {
  return Errorf("cannot decode {} of type {} as {}", field, json::TypeName(v), want);
}

// An absent or null member leaves *out as the caller set it and counts as success; a value of
// another type is an error.
Status DecodeString(const json::Value* v, std::string_view field, std::string* out) {
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Mismatch(field, *v, "string");
  *out = v->as_string();
  return {};
}

Status DecodeInt(const json::Value* v, std::string_view field, int64_t* out) {
  if (!v || v->is_null()) return {};
  if (!v->is_number() || !v->GetInt64(out)) return Mismatch(field, *v, "integer");
  return {};
}

Status DecodeStrings(const json::Value* v, std::string_view field, std::vector<std::string>* out) {
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Mismatch(field, *v, "array");
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return Mismatch(field, e, "string");
    // An error further on leaves the earlier elements in *out, so a caller must drop the list on
    // failure.
    out->push_back(e.as_string());
  }
  return {};
}

// Provenance and last-emit members are taken leniently here: the metadata
// checks report a member of the wrong type in their own words.
std::string LenientString(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

InstallProvenance DecodeProvenance(const json::Object& o) {
  InstallProvenance p;
  p.Origin = LenientString(o, "origin");
  p.RegistryVersion = LenientString(o, "registry_version");
  p.Channel = LenientString(o, "channel");
  p.RequiredCLIVersion = LenientString(o, "required_cli_version");
  p.SourceCommit = LenientString(o, "source_commit");
  p.ArtifactSHA256 = LenientString(o, "artifact_sha256");
  p.EmittedByCLI = LenientString(o, "emitted_by_cli");
  p.Runtime = LenientString(o, "runtime");
  p.Scope = LenientString(o, "scope");
  p.DeliveryMode = LenientString(o, "delivery_mode");
  p.PackageFormat = LenientString(o, "package_format");
  p.AdapterSchemaVersion = LenientString(o, "adapter_schema_version");
  return p;
}

InstallLastEmit DecodeLastEmit(const json::Object& o) {
  InstallLastEmit l;
  l.Result = LenientString(o, "result");
  l.EmittedByCLI = LenientString(o, "emitted_by_cli");
  // Elements that are not strings are skipped here; MetadataProblem finds them in the raw JSON.
  if (const json::Value* p = o.Find("preserved"); p && p->is_array())
    for (const auto& e : p->as_array())
      if (e.is_string()) l.Preserved.push_back(e.as_string());
  return l;
}

// --- Walking ----------------------------------------------------------------

bool IsTempBase(std::string_view rel) { return fsutil::IsAtomicTempName(pathx::Base(rel)); }

// Closes the descriptor on each way out of its scope, including the early returns inside the ZV_
// macros. It must not be copied, as the copy would close the same descriptor again.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// The folder at dir, opened by path (following links, as a folder given by
// name always was): the walk's fallback when its parent's handle cannot
// open it.
Result<int> OpenDirByPath(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", dir, fsutil::Errno(errno));
  return fd;
}

// The walk lists each folder through its own handle and looks at its
// entries through that handle: a name is resolved from the folder just
// listed, not from the top again. A folder the listing names as one is
// opened through its parent without following a link, which is the look
// that tells it is a real folder; a link, device, pipe or socket is never
// recorded, so one the listing names as such is passed over without a
// look. Files are looked at (their look decides whether the digest written
// stands), and an entry whose look or open fails is looked at by path, so
// every failure is reported as a look by path reports it.
Status Walk(const std::string& root, const std::string& rel, int fd,
            std::vector<InstallManifestEntry>* out, LineEndingHashes* notes,
            const WrittenFiles* written) {
  // Walk owns fd from here on, so a caller hands it over and must not close or use it afterwards.
  // One descriptor stays open for each level of depth while the walk goes down.
  FdCloser closer{fd};
  // A listing that fails part way ends there, as the directory stream's did.
  std::vector<fsutil::ListedEntry> entries;
  (void)fsutil::ListDirFd(fd, &entries);
  // A directory lists its names in no fixed order. Sorting makes the order of the entries, and the
  // error met first, the same from run to run.
  std::sort(
      entries.begin(), entries.end(),
      [](const fsutil::ListedEntry& a, const fsutil::ListedEntry& b) { return a.name < b.name; });
  for (const fsutil::ListedEntry& e : entries) {
    // With root "/k", rel "skills" and the name "a.md", child_rel is "skills/a.md", the form the
    // manifest records, and full is "/k/skills/a.md".
    std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    std::string full = pathx::Join({root, child_rel});
    std::optional<fsutil::FileInfo> info;
    if (e.type == DT_DIR) {
      // When this open fails, info stays empty and the entry goes to the look by path below. If
      // the folder was swapped for a link since the listing, that look sees the link and the entry
      // is skipped.
      int cfd = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd >= 0) {
        ZV_TRY_STATUS(Walk(root, child_rel, cfd, out, notes, written));
        continue;
      }
    } else if (e.type != DT_REG && e.type != DT_UNKNOWN) {
      continue;
    } else {
      // An entry of unknown type also comes here, since some file systems do not tell the type in
      // a listing. The look then decides whether it is a folder, a regular file or something to
      // skip.
      struct stat st;
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        info = fsutil::detail::InfoFromStat(&st, e.name);
    }
    if (!info) {
      ZV_ASSIGN_OR_RETURN(fsutil::FileInfo by_path, fsutil::Lstat(full));
      info = std::move(by_path);
    }
    // Reached by a folder whose type the listing did not tell, or whose open through the parent
    // failed.
    if (info->IsDir()) {
      ZV_ASSIGN_OR_RETURN(int cfd, OpenDirByPath(full));
      ZV_TRY_STATUS(Walk(root, child_rel, cfd, out, notes, written));
      continue;
    }
    if (!info->IsRegular()) continue;
    // The manifest cannot list itself, because writing the digest would change the file it
    // describes. Names of the atomic writer's temporary files are skipped, as those files are not
    // payload.
    if (IsLifecycleMetadataRelPath(child_rel) || IsTempBase(child_rel)) continue;
    if (written != nullptr) {
      // Still the file this run wrote: the digest of the bytes written.
      auto w = written->find(pathx::Clean(full));
      // A file that still looks as it did when this run wrote it takes the stored digest and
      // line-ending notes and is not read again. The lookup goes by cleaned full path, so root has
      // to be spelt as in the keys; a miss costs a read but gives no wrong digest.
      if (w != written->end() && StillWrittenLook(*info, w->second.Look)) {
        if (notes != nullptr)
          for (const auto& [raw, lf] : w->second.Note) (*notes)[raw] = lf;
        out->push_back({child_rel, w->second.SHA256});
        continue;
      }
    }
    ZV_ASSIGN_OR_RETURN(std::string data, fsutil::ReadFile(full));
    Note(notes, data, SHA256Hex);
    out->push_back({child_rel, HashBytes(data)});
  }
  return {};
}

Result<std::vector<InstallManifestEntry>> CollectEntries(const std::string& root,
                                                         LineEndingHashes* notes,
                                                         const WrittenFiles* written) {
  std::vector<InstallManifestEntry> out;
  // Lstat refuses a root that is itself a link, which OpenDirByPath alone would follow.
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, fsutil::Lstat(root));
  if (!info.IsDir()) return fsutil::NewPathError("open", root, fsutil::Errno(ENOTDIR));
  ZV_ASSIGN_OR_RETURN(int fd, OpenDirByPath(root));
  ZV_TRY_STATUS(Walk(root, "", fd, &out, notes, written));
  return out;
}

// --- Metadata checks ----------------------------------------------------------

struct ProvenanceRule {
  const char* key;
  // A plain function pointer, so the lambda of a rule must not capture. MetadataProblem calls it
  // with non-empty strings only.
  bool (*valid)(std::string_view);
  const char* message;
};

bool InSet(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool ValidCLIName(std::string_view v) { return FullMatch("^[A-Za-z0-9._+-]+$", v); }
// "claude-code" passes, while "Codex" and "-codex" do not: the first character must be a
// lower-case letter or a digit.
bool ValidRuntime(std::string_view v) { return FullMatch("^[a-z0-9][a-z0-9-]*$", v); }

// The order of the rules is the order of the checks, so it decides which of several problems is
// reported.
const std::vector<ProvenanceRule>& ProvenanceRules() {
  static const std::vector<ProvenanceRule> rules = {
      {"origin",
       [](std::string_view v) {
         return InSet(v, {"remote", "local"});
       },
       "manifest provenance origin is invalid"},
      {"registry_version", ValidVersion, "manifest provenance registry_version is invalid"},
      {"channel",
       [](std::string_view v) {
         return InSet(v, {"stable", "beta"});
       },
       "manifest provenance channel is invalid"},
      {"required_cli_version", ValidVersion, "manifest provenance required_cli_version is invalid"},
      {"source_commit", ValidSourceCommit, "manifest provenance source_commit is invalid"},
      {"artifact_sha256", ValidArtifactDigest, "manifest provenance artifact_sha256 is invalid"},
      {"emitted_by_cli", ValidCLIName, "manifest provenance emitted_by_cli is invalid"},
      {"runtime", ValidRuntime, "manifest provenance runtime is invalid"},
      {"scope",
       [](std::string_view v) {
         return InSet(v, {"project", "global"});
       },
       "manifest provenance scope is invalid"},
      {"delivery_mode",
       [](std::string_view v) {
         return InSet(v, {"native", "plugin"});
       },
       "manifest provenance delivery_mode is invalid"},
      {"package_format", [](std::string_view v) { return v == "neutral-v1"; },
       "manifest provenance package_format is invalid"},
      {"adapter_schema_version", [](std::string_view v) { return v == "zolvane-adapter.v1"; },
       "manifest provenance adapter_schema_version is invalid"},
  };
  return rules;
}

// The first metadata problem of the raw members, or "".
std::string MetadataProblem(const json::Object& raw) {
  // Works on the raw JSON because the decoded structs no longer show a member of the wrong type:
  // LenientString has turned it into an empty string. Null members and empty strings pass as not
  // given.
  if (const json::Value* p = raw.Find("provenance"); p && !p->is_null()) {
    if (!p->is_object()) return "manifest provenance is malformed";
    const json::Object& o = p->as_object();
    for (const ProvenanceRule& rule : ProvenanceRules()) {
      const json::Value* v = o.Find(rule.key);
      if (!v || v->is_null()) continue;
      if (!v->is_string()) return fmt::format("manifest {} is malformed", rule.key);
      if (!v->as_string().empty() && !rule.valid(v->as_string())) return rule.message;
    }
  }
  if (const json::Value* l = raw.Find("last_emit"); l && !l->is_null()) {
    if (!l->is_object()) return "manifest last_emit is malformed";
    const json::Object& o = l->as_object();
    if (const json::Value* r = o.Find("result"); r && !r->is_null()) {
      if (!r->is_string()) return "manifest result is malformed";
      const std::string& s = r->as_string();
      if (!s.empty() && s != "complete" && s != "preserved")
        return fmt::format("manifest last_emit result {} is invalid", strutil::Quote(s));
    }
    if (const json::Value* c = o.Find("emitted_by_cli"); c && !c->is_null()) {
      if (!c->is_string()) return "manifest emitted_by_cli is malformed";
      if (!c->as_string().empty() && !ValidCLIName(c->as_string()))
        return "manifest last_emit emitted_by_cli is invalid";
    }
    if (const json::Value* p = o.Find("preserved"); p && !p->is_null()) {
      if (!p->is_array()) return "manifest last_emit preserved is malformed";
      // The types of the whole list are checked before its paths, so ["../a", 5] is reported as
      // malformed and not as holding an invalid path.
      for (const auto& e : p->as_array())
        if (!e.is_string()) return "manifest last_emit preserved is malformed";
      for (const auto& e : p->as_array()) {
        const std::string& s = e.as_string();
        // Both tests are needed: "../a" may be spelt canonically but leaves the root, and a path
        // with a backslash may stay inside but is not canonical.
        if (!IsCanonicalRelPath(s) || !InstallManifestRelPathIsSafe(s))
          return fmt::format("manifest last_emit preserved path {} is invalid", strutil::Quote(s));
      }
    }
  }
  return "";
}

// Takes all four members together; one that is empty or unknown is enough to say no.
// InspectInstallManifest accepts an empty file list on this answer alone.
bool ProvenanceIdentifies(const std::optional<InstallProvenance>& p) {
  if (!p) return false;
  std::string origin = Trim(p->Origin), runtime = Trim(p->Runtime), scope = Trim(p->Scope),
              mode = Trim(p->DeliveryMode);
  return InSet(origin, {"remote", "local"}) && ValidRuntime(runtime) &&
         InSet(scope, {"project", "global"}) && InSet(mode, {"native", "plugin"});
}

// A SHA-256 digest is 32 bytes, hence 64 digits. Upper case passes too, so a comparison has to
// fold the case first.
bool Is32ByteHex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The SHA-256 of a file's content, read in pieces so that a large payload is
// never held whole.
Result<std::string> HashFileStreaming(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, even one put there
  // after the caller looked.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[64 * 1024];
  Error err;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it returned data, so the same read is tried again.
      if (errno == EINTR) continue;
      // The error is kept and the loop left instead of returning here, so that the descriptor and
      // the digest context are released on this way out too. errno is taken before close can
      // change it.
      err = fsutil::NewPathError("read", path, fsutil::Errno(errno));
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  if (err) return err;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xaf gives "a" from 0xaf >> 4 and "f" from 0xaf &
    // 0xf. The digits are lower case, which callers rely on when they compare.
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 0xf]);
  }
  return hex;
}

// Compares the text of the paths, so links must be resolved in both beforehand. For the root "/k",
// "/k/a" gives "a" and lies below, while "/m/a" gives "../m/a" and does not. The root itself and a
// name such as "..x" count as below.
bool RelLiesBelow(const std::string& root, const std::string& path) {
  auto rel = pathx::Rel(root, path);
  if (!rel.ok()) return false;
  return *rel != ".." && rel->rfind("../", 0) != 0;
}

}  // namespace

std::string HashBytes(std::string_view data) { return SHA256Hex(data); }

const std::vector<std::string_view>& InstallManifestExcludedRelPaths() {
  static const std::vector<std::string_view> v = {
      ".zolvane/install-manifest.json", ".zolvane/native-skill-paths.json",
      ".zolvane/native-skill-hashes.json", ".zolvane/line-ending-hashes.json",
      "codex-ownership.json"};
  return v;
}

bool IsLifecycleMetadataRelPath(std::string_view rel) {
  // The whole path is compared, so codex-ownership.json is left out at the root, while one in a
  // subfolder is recorded like other payload.
  std::string clean = pathx::Clean(rel);
  for (std::string_view m : InstallManifestExcludedRelPaths())
    if (clean == m) return true;
  return false;
}

// Judged after cleaning, so "a/../../b" is refused because it becomes "../b", while "a/../b"
// passes as "b". This looks at the text alone; links on disk are the business of the callers.
bool InstallManifestRelPathIsSafe(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::string clean = pathx::Clean(rel);
  if (pathx::IsAbs(clean) || clean == "." || clean == "..") return false;
  return clean.rfind("../", 0) != 0;
}

std::string CanonicalRelPath(std::string_view rel) { return pathx::Clean(rel); }

// A backslash rules a path out even where cleaning would leave it in place.
bool IsCanonicalRelPath(std::string_view rel) {
  return rel.find('\\') == std::string_view::npos && CanonicalRelPath(rel) == rel;
}

std::string EncodeInstallManifest(const InstallManifest& m) {
  json::Object o;
  o.Append("version", m.Version);
  o.Append("kit", m.Kit);
  if (!m.KitVersion.empty()) o.Append("kit_version", m.KitVersion);
  json::Array files;
  for (const auto& e : m.Files) {
    json::Object f;
    f.Append("rel_path", e.RelPath);
    f.Append("sha256", e.SHA256);
    files.emplace_back(std::move(f));
  }
  // Written even when there are no files, since InspectInstallManifest refuses a manifest that
  // lacks this member.
  o.Append("files", std::move(files));
  if (m.SkillSelection) o.Append("skill_selection", EncodeSelection(*m.SkillSelection));
  if (m.Provenance) o.Append("provenance", EncodeProvenance(*m.Provenance));
  if (m.LastEmit) o.Append("last_emit", EncodeLastEmit(*m.LastEmit));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(o)), opts);
}

Result<InstallManifest> DecodeInstallManifest(std::string_view data) {
  ZV_ASSIGN_OR_RETURN(json::Value v, json::Decode(data));
  if (!v.is_object()) return Mismatch("manifest", v, "object");
  const json::Object& o = v.as_object();
  InstallManifest m;
  // Cleared so that a manifest without a version decodes as 0, which the readers refuse, and does
  // not inherit the default of the struct.
  m.Version = 0;
  ZV_TRY_STATUS(DecodeInt(o.Find("version"), "version", &m.Version));
  ZV_TRY_STATUS(DecodeString(o.Find("kit"), "kit", &m.Kit));
  ZV_TRY_STATUS(DecodeString(o.Find("kit_version"), "kit_version", &m.KitVersion));
  if (const json::Value* f = o.Find("files"); f && !f->is_null()) {
    if (!f->is_array()) return Mismatch("files", *f, "array");
    for (const auto& e : f->as_array()) {
      if (e.is_null()) {
        // A null entry is kept as an empty one instead of being dropped, so InspectInstallManifest
        // still refuses the manifest for its empty path. The record functions pass over such an
        // entry.
        m.Files.push_back({});
        continue;
      }
      if (!e.is_object()) return Mismatch("files entry", e, "object");
      InstallManifestEntry entry;
      ZV_TRY_STATUS(DecodeString(e.Get("rel_path"), "rel_path", &entry.RelPath));
      ZV_TRY_STATUS(DecodeString(e.Get("sha256"), "sha256", &entry.SHA256));
      m.Files.push_back(std::move(entry));
    }
  }
  // Decoded strictly, unlike the two members below: a wrong type here fails the whole decode, and
  // ReadInstallManifest then returns no manifest at all.
  if (const json::Value* s = o.Find("skill_selection"); s && !s->is_null()) {
    if (!s->is_object()) return Mismatch("skill_selection", *s, "object");
    SkillSelectionManifest sel;
    ZV_TRY_STATUS(DecodeString(s->Get("mode"), "mode", &sel.Mode));
    ZV_TRY_STATUS(DecodeStrings(s->Get("skills"), "skills", &sel.Skills));
    ZV_TRY_STATUS(DecodeInt(s->Get("selected_count"), "selected_count", &sel.SelectedCount));
    ZV_TRY_STATUS(DecodeInt(s->Get("total_count"), "total_count", &sel.TotalCount));
    m.SkillSelection = std::move(sel);
  }
  // A value that is not an object leaves the optional empty and does not fail the decode, so the
  // file list stays usable. InspectInstallManifest reports the wrong type from the raw JSON.
  if (const json::Value* p = o.Find("provenance"); p && p->is_object())
    m.Provenance = DecodeProvenance(p->as_object());
  if (const json::Value* l = o.Find("last_emit"); l && l->is_object())
    m.LastEmit = DecodeLastEmit(l->as_object());
  return m;
}

Status WriteInstallManifest(const std::string& lifecycle_root, const std::string& kit,
                            const RecordOptions& opts, std::vector<InstallManifestEntry> entries,
                            const LineEndingHashes* notes) {
  // The result is dropped on purpose: a line-ending record that cannot be written does not keep
  // the manifest from being written.
  if (notes && !notes->empty()) (void)WriteLineEndingHashes(lifecycle_root, *notes);
  // The walk's order is not yet the order by path. With a folder "a" and a file "a.b" it yields
  // "a/x" before "a.b", but "." sorts before "/", so "a.b" comes first here.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.RelPath < b.RelPath; });
  // Version is not set and keeps the default of the struct, which has to be the version that
  // ReadInstallManifest accepts.
  InstallManifest m;
  m.Kit = kit;
  m.KitVersion = opts.KitVersion;
  m.Files = std::move(entries);
  m.SkillSelection = opts.Selection;
  m.Provenance = opts.Provenance;
  m.LastEmit = opts.LastEmit;
  std::string path = ManifestPath(lifecycle_root);
  ZV_TRY_STATUS(fsutil::MkdirAll(pathx::Dir(path), 0750));
  return fsutil::WriteFileAtomic(path, EncodeInstallManifest(m), 0600);
}

Result<std::optional<InstallManifest>> ReadInstallManifest(const std::string& lifecycle_root) {
  auto data = fsutil::ReadFile(ManifestPath(lifecycle_root));
  if (!data.ok()) {
    // No manifest is a normal state and gives an empty optional. Other read failures are returned
    // as errors, so that a caller does not take an unreadable manifest for a missing one.
    if (fsutil::IsNotExist(data.error())) return std::optional<InstallManifest>();
    return data.error();
  }
  auto m = DecodeInstallManifest(*data);
  // Undecodable content and a foreign version also read as no manifest.
  // RecordInstallManifestWithOptions then records from a plain walk and replaces the file.
  if (!m.ok() || m->Version != 1) return std::optional<InstallManifest>();
  return std::optional<InstallManifest>(std::move(m).value());
}

// Narrows earlier entries to the files still there as regular files reached without a link, so a
// deleted file falls out of the next manifest. Contents are not compared: a file edited since
// keeps its recorded digest, which is how the edit stays visible.
std::vector<InstallManifestEntry> PriorEntriesOnDisk(
    const std::string& lifecycle_root, const std::vector<InstallManifestEntry>& prior) {
  auto abs = AbsPath(lifecycle_root);
  std::string root = abs.ok() ? *abs : lifecycle_root;
  std::vector<InstallManifestEntry> out;
  for (const auto& e : prior) {
    if (!InstallManifestRelPathIsSafe(e.RelPath) || IsTempBase(e.RelPath)) continue;
    std::string full = pathx::Join({root, e.RelPath});
    // A true value is an error, so an entry with a link on its way is dropped.
    if (fsutil::ValidateNoLinkPath(root, full, false)) continue;
    auto info = fsutil::Lstat(full);
    if (!info.ok() || !info->IsRegular()) continue;
    out.push_back(e);
  }
  return out;
}

Status RecordInstallManifestWithOptions(const std::string& lifecycle_root, const std::string& kit,
                                        const RecordOptions& opts) {
  ZV_ASSIGN_OR_RETURN(auto existing, ReadInstallManifest(lifecycle_root));
  // A manifest of the same kit has its digests carried over. With another kit's manifest, or none,
  // the plain walk below takes the present bytes of the files it finds as the kit's own.
  if (existing && Trim(existing->Kit) == Trim(kit))
    return RecordInstallManifestPreservingWithOptions(
        lifecycle_root, kit, PriorEntriesOnDisk(lifecycle_root, existing->Files), opts);
  LineEndingHashes notes;
  ZV_ASSIGN_OR_RETURN(auto entries, CollectEntries(lifecycle_root, &notes, opts.Written));
  return WriteInstallManifest(lifecycle_root, kit, opts, std::move(entries), &notes);
}

Status RecordInstallManifestPreservingWithOptions(const std::string& lifecycle_root,
                                                  const std::string& kit,
                                                  const std::vector<InstallManifestEntry>& prior,
                                                  const RecordOptions& opts) {
  LineEndingHashes notes;
  ZV_ASSIGN_OR_RETURN(auto walked, CollectEntries(lifecycle_root, &notes, opts.Written));
  // Keyed by path, so a path has one digest however many sources name it.
  std::map<std::string, std::string> table;
  for (const auto& e : walked) table[e.RelPath] = e.SHA256;
  // A file this run wrote, and this system's own records below .zolvane/
  // (which no user edits), are recorded with their bytes now, never as an
  // earlier run recorded them: a refreshed file would read as the user's
  // change. Any other file keeps the hash of the kit's bytes recorded
  // before, so that a user's edit the run left in place still reads as one.
  std::set<std::string> rewritten;
  if (opts.WrittenPaths != nullptr || opts.Written != nullptr) {
    auto abs = AbsPath(lifecycle_root);
    const std::string root = abs.ok() ? *abs : lifecycle_root;
    // Turns a written path into the form of the table's keys, relative to the root. A path outside
    // the root becomes one starting with "../", which matches no key.
    auto add = [&](const std::string& p) {
      auto rel = pathx::Rel(root, pathx::Clean(p));
      if (rel.ok()) rewritten.insert(*rel);
    };
    if (opts.WrittenPaths != nullptr)
      for (const std::string& p : *opts.WrittenPaths) add(p);
    if (opts.Written != nullptr)
      for (const auto& [p, f] : *opts.Written) add(p);
  }
  // Say the disk holds a and b with digests N1 and N2, prior has a, b and c with H1, H2 and H3,
  // and this run wrote a. The result is a with N1, b with H2 and c with H3. An entry missing on
  // disk is thus carried too, so a caller who does not want that filters prior first, as
  // RecordInstallManifestWithOptions does.
  for (const auto& e : prior) {
    if (!InstallManifestRelPathIsSafe(e.RelPath) || IsLifecycleMetadataRelPath(e.RelPath)) continue;
    if (table.count(e.RelPath) != 0) {
      if (rewritten.count(e.RelPath) != 0) continue;
      if (pathx::Clean(e.RelPath).rfind(".zolvane/", 0) == 0) continue;
    }
    table[e.RelPath] = e.SHA256;
  }
  std::vector<InstallManifestEntry> entries;
  for (auto& [rel, sha] : table) entries.push_back({rel, sha});
  return WriteInstallManifest(lifecycle_root, kit, opts, std::move(entries), &notes);
}

Status RecordInstallManifestFromPathsWithOptions(const std::string& lifecycle_root,
                                                 const std::string& kit,
                                                 const std::vector<std::string>& written_paths,
                                                 const std::vector<InstallManifestEntry>& carried,
                                                 const RecordOptions& opts) {
  ZV_ASSIGN_OR_RETURN(std::string root, AbsPath(lifecycle_root));
  std::map<std::string, std::string> table;
  // Carried entries go in first, so that the digest of a file written in this run replaces the one
  // carried for the same path.
  for (const auto& e : carried) {
    if (!InstallManifestRelPathIsSafe(e.RelPath) || IsLifecycleMetadataRelPath(e.RelPath)) continue;
    table[e.RelPath] = e.SHA256;
  }
  LineEndingHashes notes;
  for (const std::string& p : written_paths) {
    ZV_ASSIGN_OR_RETURN(std::string abs, AbsPath(p));
    auto rel = pathx::Rel(root, abs);
    // Paths outside the root are passed over without an error, since this manifest cannot describe
    // them.
    if (!rel.ok() || !InstallManifestRelPathIsSafe(*rel)) continue;
    if (IsLifecycleMetadataRelPath(*rel)) continue;
    // A listed file that is gone fails the whole call before anything is written, and the manifest
    // on disk stays as it was.
    ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, fsutil::Stat(abs));
    if (!info.IsRegular()) continue;
    ZV_ASSIGN_OR_RETURN(std::string data, fsutil::ReadFile(abs));
    Note(&notes, data, SHA256Hex);
    table[*rel] = HashBytes(data);
  }
  std::vector<InstallManifestEntry> entries;
  for (auto& [rel, sha] : table) entries.push_back({rel, sha});
  return WriteInstallManifest(lifecycle_root, kit, opts, std::move(entries), &notes);
}

// Answers from the manifest alone: sha256 is the digest the caller took, and the file is not read
// here. A missing manifest, another kit or a path outside the root gives false, while an
// unreadable manifest gives an error.
Result<bool> InstallManifestOwnsPath(const std::string& lifecycle_root, const std::string& kit,
                                     const std::string& path, const std::string& sha256) {
  ZV_ASSIGN_OR_RETURN(auto m, ReadInstallManifest(lifecycle_root));
  if (!m) return false;
  std::string want_kit = Trim(kit);
  // An empty kit name owns nothing, even if the name in the manifest is empty too.
  if (want_kit.empty() || want_kit != Trim(m->Kit)) return false;
  ZV_ASSIGN_OR_RETURN(std::string rel, pathx::Rel(lifecycle_root, path));
  rel = pathx::Clean(rel);
  if (!InstallManifestRelPathIsSafe(rel)) return false;
  int matches = 0;
  bool hash_ok = false;
  std::string want = strutil::ToLower(Trim(sha256));
  for (const auto& e : m->Files) {
    if (CanonicalRelPath(e.RelPath) != rel) continue;
    // Counted because two entries for one path, such as "a" and "./a", leave the owner's digest in
    // doubt. hash_ok holds the last one's answer, so a count other than 1 gives false whatever it
    // says.
    ++matches;
    hash_ok = strutil::ToLower(Trim(e.SHA256)) == want;
  }
  return matches == 1 && hash_ok;
}

// Stops at the first problem. Status ends as "absent", "invalid" or "valid", and Manifest is
// filled in the last case alone, so a caller has to look at Status before using it. Detail tells a
// person what is wrong, while Reason is a short word that code can compare.
InstallManifestInspection InspectInstallManifest(const std::string& lifecycle_root,
                                                 const std::string& expected_kit) {
  InstallManifestInspection r;
  r.ManifestPath = ManifestPath(lifecycle_root);
  // The default reason covers problems of the manifest itself. The two other reasons,
  // "payload_unavailable" and "payload_modified", mark a payload file that is missing or changed.
  auto invalid = [&](std::string detail, const char* reason = "malformed") {
    r.Status = "invalid";
    r.Detail = std::move(detail);
    r.Reason = reason;
    return r;
  };
  auto info = fsutil::Lstat(r.ManifestPath);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) {
      r.Status = "absent";
      return r;
    }
    return invalid(fmt::format("inspect manifest: {}", info.error().Message()));
  }
  // Lstat describes a link itself, so a manifest that is a link is refused here and not read
  // through.
  if (!info->IsRegular()) return invalid("manifest is not a regular file");
  auto data = fsutil::ReadFile(r.ManifestPath);
  if (!data.ok()) return invalid(fmt::format("read manifest: {}", data.error().Message()));
  auto m = DecodeInstallManifest(*data);
  if (!m.ok()) return invalid(fmt::format("parse manifest: {}", m.error().Message()));
  // Decoded a second time because the struct cannot tell an absent files member from an empty
  // list, nor show a metadata member of the wrong type.
  auto raw = json::Decode(*data);
  if (!raw.ok() || !raw->is_object())
    return invalid(fmt::format("parse manifest fields: {}",
                               raw.ok() ? std::string("not an object") : raw.error().Message()));
  if (m->Version != 1) return invalid(fmt::format("unsupported manifest version {}", m->Version));
  std::string want = Trim(expected_kit);
  // An empty expected kit is refused as well; it does not mean that any kit will do.
  if (want.empty() || want != Trim(m->Kit))
    return invalid(fmt::format("manifest kit {} does not match {}", strutil::Quote(m->Kit),
                               strutil::Quote(want)));
  const json::Value* files = raw->as_object().Find("files");
  if (!files || files->is_null()) return invalid("manifest files field is required");
  if (!m->Files.empty()) {
    // Resolved once, for comparison with the resolved payload paths below. Without this, a root
    // reached through a link would make its own files seem to lie elsewhere.
    auto resolved_root = fsutil::Realpath(lifecycle_root);
    if (!resolved_root.ok())
      return invalid(fmt::format("resolve lifecycle root: {}", resolved_root.error().Message()));
    std::set<std::string> seen;
    for (const auto& e : m->Files) {
      std::string q = strutil::Quote(e.RelPath);
      // Stricter than the record functions, which skip such paths: here one bad path makes the
      // whole manifest invalid.
      if (!IsCanonicalRelPath(e.RelPath) || !InstallManifestRelPathIsSafe(e.RelPath) ||
          IsLifecycleMetadataRelPath(e.RelPath))
        return invalid(fmt::format("manifest file path {} is invalid", q));
      std::string canon = CanonicalRelPath(e.RelPath);
      if (!seen.insert(canon).second)
        return invalid(fmt::format("manifest file path {} is duplicated", q));
      if (!Is32ByteHex(e.SHA256))
        return invalid(fmt::format("manifest file {} has an invalid sha256", q));
      std::string payload = pathx::Join({lifecycle_root, canon});
      auto pinfo = fsutil::Lstat(payload);
      if (!pinfo.ok())
        return invalid(
            fmt::format("manifest file {} is unavailable: {}", q, pinfo.error().Message()),
            "payload_unavailable");
      if (!pinfo->IsRegular())
        return invalid(fmt::format("manifest file {} is not a regular file", q));
      // Lstat above saw just the last part of the path, so a linked parent folder shows up here.
      // If "skills" links to "/other", then "skills/a.md" looks like a regular file but resolves
      // to "/other/a.md", outside the root.
      auto resolved = fsutil::Realpath(payload);
      if (!resolved.ok() || !RelLiesBelow(*resolved_root, *resolved))
        return invalid(fmt::format("manifest file {} resolves outside the lifecycle root", q));
      auto hash = HashFileStreaming(payload);
      if (!hash.ok())
        return invalid(fmt::format("hash manifest file {}: {}", q, hash.error().Message()));
      // The recorded digest is folded to lower case because the computed one is. Line endings get
      // no tolerance here: a payload checked out with CRLF counts as modified.
      if (*hash != strutil::ToLower(e.SHA256))
        return invalid(fmt::format("manifest file {} does not match its recorded sha256", q),
                       "payload_modified");
    }
  } else if (!ProvenanceIdentifies(m->Provenance)) {
    // An empty list passes when the provenance names a known origin, runtime, scope and delivery
    // mode, since the manifest then still tells which install it belongs to.
    return invalid("manifest must fingerprint at least one payload file");
  }
  // Comes last, so a manifest with both a changed payload file and bad metadata is reported for
  // the payload.
  std::string problem = MetadataProblem(raw->as_object());
  if (!problem.empty()) return invalid(problem);
  r.Status = "valid";
  r.Manifest = std::move(m).value();
  return r;
}

// No manifest, or one with neither provenance nor last-emit data, has nothing to check and passes.
Status ValidateInstallManifestMetadata(const InstallManifest* m) {
  if (!m || (!m->Provenance && !m->LastEmit)) return {};
  // Encoding and decoding again gives MetadataProblem the JSON it works on, so the struct is held
  // to the same rules as a manifest read from disk.
  ZV_ASSIGN_OR_RETURN(json::Value raw, json::Decode(EncodeInstallManifest(*m)));
  std::string problem = MetadataProblem(raw.as_object());
  if (!problem.empty()) return Error::New(problem);
  return {};
}

}  // namespace zv::framework

/*
 * Decodes checkpoint manifests, finds and lists checkpoints on disk, marks one as released and
 * chooses the one to roll back to. A checkpoint is a folder under the checkpoints root, named by
 * its id, which holds checkpoint.json and, once released, a marker file beside it.
 * DecodeCheckpointManifest works on bytes alone, while ReadCheckpointManifest adds the file lookup
 * and the match between id and folder; listing and releasing both go through it. Nothing is cached
 * between calls, so each answer reflects the disk at that moment. RollbackSourceIndex relies on
 * the newest-first order that ListCheckpoints gives.
 */
#include "state/backups/checkpoint.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "state/backups/checkpoint_manifest.h"
#include "state/backups/util.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::backups {

// With an empty err the code itself becomes the message. Otherwise err supplies the message and is
// kept both in the CheckpointError payload and in the list of causes.
Error NewCheckpointError(std::string code, Error err, std::vector<std::string> remediation) {
  std::string msg = err ? err.Message() : code;
  std::vector<Error> causes;
  if (err) causes.push_back(err);
  // The payload takes a copy of remediation here, because the vector is moved away when it is
  // attached below.
  Error e = Error::Typed<CheckpointError>(std::move(msg), CheckpointError{code, remediation, err},
                                          std::move(causes))
                .WithContractCode(code);
  if (!remediation.empty()) e = e.WithRemediation(code, std::move(remediation));
  return e;
}

const CheckpointError* AsCheckpointError(const Error& err) {
  return errors::As<CheckpointError>(err);
}

// Only builds the path. The folder may not exist yet, which ListCheckpoints treats as having no
// checkpoints.
Result<std::string> CheckpointsRoot() {
  ZV_ASSIGN_OR_RETURN(std::string root, BackupsRoot());
  return pathx::Join({root, "checkpoints"});
}

namespace {

Error CorruptCheckpoint(std::string detail) {
  return NewCheckpointError("checkpoint.corrupt", Corrupt(detail));
}

// The second test accepts drive paths such as C:\data or C:/data whatever pathx::IsAbs says about
// them. C: alone is too short for it, and C:data has no separator at index 2.
bool LooksAbsolute(const std::string& p) {
  return pathx::IsAbs(p) || (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/'));
}

}  // namespace

// An empty Error means the path is acceptable: relative, with forward slashes, already in clean
// form and without dot segments. For example, a/b.txt is meant to pass, while /a, a\b and C:x are
// refused by the first test.
Error ValidateCheckpointRel(const std::string& rel) {
  auto unsafe = [&](const char* what) {
    return NewCheckpointError("checkpoint.unsafe_path",
                              Corrupt(fmt::format("{} {}", what, strutil::Quote(rel))));
  };
  // The empty test must come first, since rel[0] is read after it. An embedded NUL is refused
  // because C file calls would end the path there.
  if (rel.empty() || rel.find('\\') != std::string::npos || rel[0] == '/' ||
      rel.find('\0') != std::string::npos || (rel.size() > 1 && rel[1] == ':'))
    return unsafe("unsafe checkpoint path");
  if (pathx::Clean(rel) != rel) return unsafe("unclean checkpoint path");
  // This does not depend on what Clean leaves in place: ../x may already be in clean form, and its
  // first segment is still refused here.
  for (const std::string& seg : strutil::Split(rel, "/"))
    if (seg == "." || seg == "..") return unsafe("traversal in checkpoint path");
  return {};
}

namespace {

std::string Str(const json::Value& o, std::string_view key) { return o.GetString(key); }

// A missing key gives 0, so a manifest without format_version is refused as version 0.
int64_t Int(const json::Value* v) {
  int64_t n = 0;
  if (v != nullptr) v->GetInt64(&n);
  return n;
}

}  // namespace

namespace {

std::vector<std::string> Strings(const json::Value& o, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* a = o.Get(key))
    for (const json::Value& v : a->as_array()) out.push_back(v.as_string());
  return out;
}

// A missing key or a value of another type reads as false, so the string "true" does not set the
// flag.
bool Bool(const json::Value& o, std::string_view key) {
  const json::Value* v = o.Get(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

}  // namespace

// The first broken rule ends the decoding with an error, so callers never get a half-filled
// manifest. Format and version are checked before the rest is interpreted, and roots are read
// before entries because each entry must name a known root.
Result<CheckpointManifest> DecodeCheckpointManifest(std::string_view bytes) {
  auto doc = json::Decode(bytes);
  if (!doc.ok())
    return NewCheckpointError(
        "checkpoint.corrupt",
        Errorf("{}: decode checkpoint manifest: {}", ErrSnapshotCorrupt(), doc.error().Message()));
  if (!doc->is_object()) return CorruptCheckpoint("decode checkpoint manifest: not an object");
  const json::Value& d = *doc;
  CheckpointManifest m;
  // A copy of the whole document, which also keeps keys that have no field of their own here.
  m.Raw = d;
  m.Format = Str(d, "format");
  if (m.Format != "zolvane.checkpoint")
    return CorruptCheckpoint("unexpected checkpoint format " + strutil::Quote(m.Format));
  m.FormatVersion = Int(d.Get("format_version"));
  if (m.FormatVersion != 1)
    return CorruptCheckpoint(
        fmt::format("unsupported checkpoint format version {}", m.FormatVersion));
  m.ID = Str(d, "id");
  if (Error e = Validate(m.ID)) return NewCheckpointError("checkpoint.corrupt", e);
  std::set<std::string> keys;
  if (const json::Value* roots = d.Get("roots")) {
    for (const json::Value& r : roots->as_array()) {
      CheckpointRoot root;
      root.Key = Str(r, "key");
      root.Kind = Str(r, "kind");
      root.Runtime = Str(r, "runtime");
      root.Abs = Str(r, "abs");
      root.LinkTarget = Str(r, "link_target");
      root.RestoreMode = Str(r, "restore_mode");
      root.Excluded = Strings(r, "excluded");
      root.Widened = Strings(r, "widened");
      root.Preserved = Strings(r, "preserved");
      // The key becomes the first part of an entry's name, so it may not contain a separator.
      // Otherwise key a/b with path c and key a with path b/c would both be named a/b/c.
      if (root.Key.empty() || root.Key.find_first_of("/\\") != std::string::npos ||
          root.Key == "." || root.Key == "..")
        return CorruptCheckpoint("invalid root key " + strutil::Quote(root.Key));
      if (!keys.insert(root.Key).second)
        return CorruptCheckpoint("duplicate root key " + strutil::Quote(root.Key));
      if (!LooksAbsolute(root.Abs))
        return CorruptCheckpoint(fmt::format("root {} is not absolute", strutil::Quote(root.Abs)));
      if (root.RestoreMode != "exact" && root.RestoreMode != "overlay")
        return CorruptCheckpoint(fmt::format("root {} has unknown restore mode {}",
                                             strutil::Quote(root.Key),
                                             strutil::Quote(root.RestoreMode)));
      // These lists follow the same path rules as entries; a single bad path rejects the whole
      // manifest.
      for (const auto* list : {&root.Excluded, &root.Widened, &root.Preserved})
        for (const std::string& p : *list) ZV_TRY_STATUS(ValidateCheckpointRel(p));
      m.Roots.push_back(std::move(root));
    }
  }
  std::set<std::string> seen;
  if (const json::Value* entries = d.Get("entries")) {
    for (const json::Value& e : entries->as_array()) {
      CheckpointEntry entry;
      entry.Root = Str(e, "root");
      entry.Rel = Str(e, "rel");
      entry.Type = Str(e, "type");
      entry.SHA256 = Str(e, "sha256");
      entry.Size = Int(e.Get("size"));
      uint64_t mode = 0;
      if (const json::Value* mv = e.Get("mode")) mv->GetUint64(&mode);
      entry.Mode = static_cast<uint32_t>(mode);
      entry.Target = Str(e, "target");
      entry.Secret = Bool(e, "secret");
      entry.ApplicationID = Int(e.Get("application_id"));
      entry.SchemaVersion = Int(e.Get("schema_version"));
      // With no roots decoded, the first entry already fails here.
      if (!keys.count(entry.Root))
        return CorruptCheckpoint("entry references unknown root " + strutil::Quote(entry.Root));
      ZV_TRY_STATUS(ValidateCheckpointRel(entry.Rel));
      // The same path may occur under two roots, but only once under each, so the pair is what
      // must be unique.
      std::string name = entry.Root + "/" + entry.Rel;
      if (!seen.insert(name).second) return CorruptCheckpoint("duplicate entry " + name);
      if (entry.Type == "file" || entry.Type == "sqlite") {
        // A SHA-256 digest written in hex has 64 characters. Symlinks need a target instead of a
        // digest.
        if (entry.SHA256.size() != 64) return CorruptCheckpoint("entry " + name + " has no digest");
      } else if (entry.Type == "symlink") {
        if (entry.Target.empty()) return CorruptCheckpoint("symlink " + name + " has no target");
      } else {
        return CorruptCheckpoint("entry " + name + " has unknown type " +
                                 strutil::Quote(entry.Type));
      }
      m.Entries.push_back(std::move(entry));
    }
  }
  if (const json::Value* skipped = d.Get("skipped"))
    for (const json::Value& k : skipped->as_array())
      m.Skipped.push_back({Str(k, "root"), Str(k, "rel"), Str(k, "reason")});
  // A missing or unparsable time does not reject the manifest; CreatedAt keeps its initial value,
  // which then decides its place in the list.
  if (const json::Value* t = d.Get("created_at"); t != nullptr && t->is_string()) {
    auto parsed = timefmt::ParseRFC3339(t->as_string());
    if (parsed.ok()) m.CreatedAt = *parsed;
  }
  m.Label = Str(d, "label");
  m.Purpose = Str(d, "purpose");
  m.Scope = Str(d, "scope");
  m.Protected = Bool(d, "protected");
  // This group and those below are filled by position, so the order of the keys must match the
  // order of the struct's fields. Two swapped strings would still compile.
  if (const json::Value* p = d.Get("platform")) m.Platform = {Str(*p, "goos"), Str(*p, "goarch")};
  if (const json::Value* prov = d.Get("provenance"))
    m.Provenance = {Str(*prov, "producer"), Str(*prov, "cli_version"), Str(*prov, "target_version"),
                    Str(*prov, "desktop_version"), Str(*prov, "zolvane_home")};
  if (const json::Value* sec = d.Get("secrets"); sec != nullptr && sec->is_object())
    m.Secrets =
        CheckpointSecrets{Str(*sec, "file"),   Str(*sec, "protection"), Str(*sec, "cipher"),
                          Str(*sec, "sha256"), Int(sec->Get("size")),   Int(sec->Get("count"))};
  if (const json::Value* r = d.Get("restoration"))
    m.Restoration = {Str(*r, "cli_version"),
                     Str(*r, "layout"),
                     Str(*r, "desktop_version"),
                     Str(*r, "goos"),
                     Str(*r, "goarch"),
                     Str(*r, "install_command"),
                     Str(*r, "release_manifest_url"),
                     Str(*r, "signing_key_id"),
                     Str(*r, "cli_artifact_sha256")};
  if (const json::Value* a = d.Get("archive"); a != nullptr && a->is_object())
    m.Archive = CheckpointArchiveInfo{Str(*a, "file"), Str(*a, "compression"), Str(*a, "sha256"),
                                      Int(a->Get("size"))};
  if (const json::Value* st = d.Get("stats"))
    m.Stats = {Int(st->Get("source_bytes")), Int(st->Get("files")),
               Int(st->Get("symlinks")),     Int(st->Get("databases")),
               Int(st->Get("secret_files")), Int(st->Get("duration_ms"))};
  if (const json::Value* x = d.Get("extensions"); x != nullptr && x->is_object()) m.Extensions = *x;
  // Both are carried over as text; decoding does not compare them with the content.
  m.MetadataSHA256 = Str(d, "metadata_sha256");
  m.MAC = Str(d, "mac");
  return m;
}

// A missing file gets its own code and a hint to the user, while other read errors pass through
// unchanged.
Result<CheckpointManifest> ReadCheckpointManifest(std::string_view id) {
  ZV_TRY_STATUS(Validate(id));
  ZV_ASSIGN_OR_RETURN(std::string root, CheckpointsRoot());
  auto text = fsutil::ReadFile(pathx::Join({root, std::string(id), "checkpoint.json"}));
  if (!text.ok()) {
    if (fsutil::IsNotExist(text.error()))
      return NewCheckpointError("checkpoint.not_found",
                                Errorf("{}: checkpoint {}", ErrSnapshotNotFound(), std::string(id)),
                                {"Run `zv backups list` to see available checkpoints."});
    return text.error();
  }
  ZV_ASSIGN_OR_RETURN(CheckpointManifest m, DecodeCheckpointManifest(*text));
  // A folder that was renamed or copied under another id ends up here. After this check m.ID can
  // stand for the folder name, as ReleaseCheckpoint uses it.
  if (m.ID != id)
    return NewCheckpointError(
        "checkpoint.tampered",
        Corrupt(fmt::format("manifest id {} does not match directory {}", m.ID, id)));
  return m;
}

// Tests only that the manifest is a regular file, without decoding it, so reading it can still
// fail. An invalid id or an unknown root counts as no.
bool IsCheckpoint(std::string_view id) {
  if (Validate(id)) return false;
  auto root = CheckpointsRoot();
  if (!root.ok()) return false;
  auto fi = fsutil::Stat(pathx::Join({*root, std::string(id), "checkpoint.json"}));
  return fi.ok() && fi->IsRegular();
}

// The marker's existence is the whole signal; its content is not read.
bool IsCheckpointReleased(std::string_view id) {
  if (Validate(id)) return false;
  auto root = CheckpointsRoot();
  return root.ok() && fsutil::Lstat(pathx::Join({*root, std::string(id), "released"})).ok();
}

// Folders whose manifest cannot be read or decoded are left out without an error, so one damaged
// checkpoint does not hide the others.
Result<std::vector<CheckpointManifest>> ListCheckpoints() {
  ZV_ASSIGN_OR_RETURN(std::string root, CheckpointsRoot());
  std::vector<CheckpointManifest> out;
  auto all = SortedDirNames(root);
  if (!all.ok()) {
    if (fsutil::IsNotExist(all.error())) return out;
    return all.error();
  }
  std::vector<std::string> names;
  for (const std::string& n : *all)
    if (!Validate(n)) names.push_back(n);
  for (const std::string& name : names) {
    // Lstat does not follow links, so a symlink to a folder is not listed.
    auto fi = fsutil::Lstat(pathx::Join({root, name}));
    if (!fi.ok() || !fi->IsDir()) continue;
    auto m = ReadCheckpointManifest(name);
    if (m.ok()) out.push_back(std::move(m).value());
  }
  // Newest first. Checkpoints with equal times come in no guaranteed order.
  std::sort(out.begin(), out.end(), [](const CheckpointManifest& a, const CheckpointManifest& b) {
    return a.CreatedAt > b.CreatedAt;
  });
  return out;
}

// Returns {legacy, determined}. A recorded layout wins over the version: ssot gives {false, true}.
// Without a layout, v2.4.1 gives {true, true} and 20.1 gives {false, true}, since the prefix
// includes the dot. With neither recorded the result is {false, false}.
std::pair<bool, bool> CapturedLegacy(const CheckpointManifest& m) {
  std::string layout(strutil::TrimSpace(m.Restoration.Layout));
  if (!layout.empty()) return {layout == "legacy", true};
  std::string version(strutil::TrimSpace(m.Restoration.CLIVersion));
  if (version.empty()) return {false, false};
  if (!version.empty() && version[0] == 'v') version.erase(0, 1);
  return {strutil::HasPrefix(version, "2."), true};
}

// Returns the first pre-upgrade checkpoint known to be legacy, else the first undetermined one,
// else -1. For undetermined, ssot, legacy the result is 2; without the last it is 0. One known to
// be non-legacy is never chosen.
int RollbackSourceIndex(const std::vector<CheckpointManifest>& list, bool skip_released) {
  int undetermined = -1;
  for (size_t i = 0; i < list.size(); ++i) {
    const CheckpointManifest& m = list[i];
    if (m.Purpose != "pre-upgrade") continue;
    // Tested after the purpose, so the disk is consulted only for pre-upgrade checkpoints.
    if (skip_released && IsCheckpointReleased(m.ID)) continue;
    auto [legacy, determined] = CapturedLegacy(m);
    if (legacy) return static_cast<int>(i);
    if (!determined && undetermined < 0) undetermined = static_cast<int>(i);
  }
  return undetermined;
}

// Reading the manifest first means that only a checkpoint that decodes can be released. The
// manifest itself stays unchanged.
Error ReleaseCheckpoint(std::string_view id) {
  ZV_ASSIGN_OR_RETURN(CheckpointManifest m, ReadCheckpointManifest(id));
  ZV_ASSIGN_OR_RETURN(std::string root, CheckpointsRoot());
  return fsutil::WriteFileAtomicDurable(pathx::Join({root, m.ID, "released"}), "released\n", 0600);
}

// Either marker file is enough for ssot; legacy needs both to be absent.
Result<std::string> DetectStateLayout() {
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  for (const char* mark : {"state/skill-store-mode.json", "state/ssot-upgrade.pending.json"}) {
    auto fi = fsutil::Lstat(pathx::Join({home, mark}));
    if (fi.ok()) return std::string("ssot");
    // Any other failure leaves the marker's presence unknown, so it is reported instead of being
    // taken for legacy.
    if (!fsutil::IsNotExist(fi.error()))
      return Errorf("backups: detect state layout: {}", fi.error());
  }
  return std::string("legacy");
}

}  // namespace zv::backups

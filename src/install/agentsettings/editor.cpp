/*
 * Lists, checks and replaces the user's Claude Code and Codex settings files. FileSpecs fixes the
 * ids, paths and formats that the rest works from. List reads each file into a File with its
 * content, fingerprint and any load problem; a caller hands that fingerprint back to Save to prove
 * its edit is based on the current bytes. Save validates, compares the fingerprint, takes a
 * backup, reads the file again and only then writes. Validate runs the same size and content
 * checks without touching the file.
 */
#include "install/agentsettings/editor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/agentsettings/backup.h"
#include "install/agentsettings/tomlcheck.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "platform/sanitize/sanitize.h"

namespace zv::agentsettings {
namespace {

std::string Rfc3339UTC(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; whole seconds are all that is shown.
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reads at most limit bytes of the file. O_NONBLOCK keeps a pipe planted at
// the name from hanging the read.
Result<std::string> ReadLimited(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  fsutil::File f(fd, path);
  return f.ReadAll(limit);
}

// The file's bytes, or none when it does not exist.
struct Current {
  // Kept apart from the bytes because a missing file and an empty one both have none. The
  // comparison below therefore notices an empty file that appeared between two reads.
  bool exists = false;
  std::string bytes;
  bool operator==(const Current& o) const { return exists == o.exists && bytes == o.bytes; }
};

Result<Current> ReadCurrent(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (data.ok()) return Current{true, std::move(data).value()};
  // Absence is a normal state here, the start of a first save; other read failures are errors.
  if (fsutil::IsNotExist(data.error())) return Current{};
  return Errorf("read settings file: {}", data.error());
}

Result<FileSpec> FindSpec(std::string_view id) {
  ZV_ASSIGN_OR_RETURN(std::vector<FileSpec> specs, FileSpecs());
  // Returning a moved element is fine because the vector is local and is dropped with the
  // function.
  for (FileSpec& s : specs)
    if (s.id == id) return std::move(s);
  return Errorf("unknown settings file {}", strutil::Quote(id));
}

// The file a spec names, as it is now (formerly `readSpec`).
File ReadSpec(const FileSpec& spec) {
  File f;
  f.ID = spec.id;
  f.Runtime = spec.runtime;
  f.Label = spec.label;
  f.Path = spec.path;
  auto info = fsutil::Stat(spec.path);
  if (!info.ok()) {
    // A missing file gets the fingerprint of empty content, the same value FingerprintOf gives for
    // it in Save. A caller can thus list an absent file and create it with that fingerprint.
    if (fsutil::IsNotExist(info.error()))
      f.Fingerprint = sanitize::DigestOf("");
    else
      f.LoadError = info.error().Message();
    return f;
  }
  f.Exists = true;
  f.SizeBytes = info->size;
  f.ModifiedAt = Rfc3339UTC(info->mtime);
  const std::string too_big = fmt::format("settings file exceeds {} bytes", kMaxSettingsBytes);
  // The size is checked first so that an oversized file is not read at all.
  if (info->size > static_cast<int64_t>(kMaxSettingsBytes)) {
    f.LoadError = too_big;
    return f;
  }
  // Reading one byte past the limit tells a file of exactly the limit, which is accepted, from one
  // that has grown beyond it.
  auto data = ReadLimited(spec.path, kMaxSettingsBytes + 1);
  if (!data.ok()) {
    f.LoadError = data.error().Message();
    return f;
  }
  if (data->size() > kMaxSettingsBytes) {  // grew after the look
    f.LoadError = too_big;
    return f;
  }
  f.Content = std::move(data).value();
  f.Fingerprint = sanitize::DigestOf(f.Content);
  // Content that fails the check is still returned with its fingerprint, so a caller can show it
  // and save a corrected version over it.
  if (Error err = ValidateContent(spec.format, f.Content)) f.LoadError = err.Message();
  return f;
}

// Carries both sentinels, so a caller can test for a rejected save in general or for a changed
// file in particular. Save uses it for a stale caller fingerprint and for a change during the save
// itself.
Error ChangedRefusal(const std::string& path, const std::string& expected,
                     const std::string& actual) {
  return Error::Wrapping(
      fmt::format("{}: {} changed since it was read (expected fingerprint {}, got {})",
                  ErrSaveRejected().Message(), path, expected, actual),
      {ErrSaveRejected(), ErrSettingsChanged()});
}

std::string FingerprintOf(const Current& c) { return sanitize::DigestOf(c.bytes); }

}  // namespace

const Error& ErrSaveRejected() {
  static const Error e =
      Error::Sentinel("agentsettings: save rejected before any write was attempted");
  return e;
}

const Error& ErrSettingsChanged() {
  static const Error e = Error::Sentinel("agentsettings: settings file changed since it was read");
  return e;
}

Result<std::vector<FileSpec>> FileSpecs() {
  auto home = UserHomeDir();
  if (!home.ok()) return Errorf("resolve home dir: {}", home.error());
  std::string claude = env::TranscriptHomeOverride(runtimeinfo::kClaudeCode);
  if (claude.empty()) claude = pathx::Join({*home, ".claude"});
  const std::string codex = env::CodexHome();  // *home is the user's home it falls back on
  return std::vector<FileSpec>{
      {std::string(runtimeinfo::kClaudeCode), std::string(runtimeinfo::kClaudeCode),
       "Claude Code settings", pathx::Join({claude, "settings.json"}), "json"},
      {std::string(runtimeinfo::kCodex), std::string(runtimeinfo::kCodex), "Codex config",
       pathx::Join({codex, "config.toml"}), "toml"},
  };
}

Error ValidateContent(std::string_view format, std::string_view content) {
  if (format == "json") {
    auto v = json::Decode(content);
    if (!v.ok()) return Errorf("settings JSON is invalid: {}", v.error());
    // Null gets its own message ahead of the general test for an object, which would otherwise
    // report it as a type mismatch.
    if (v->is_null()) return Error::New("settings JSON must be an object");
    if (!v->is_object())
      return Errorf(
          "settings JSON is invalid: {}",
          Error::New(fmt::format("json: cannot unmarshal {} into an object", json::TypeName(*v))));
    return {};
  }
  if (format == "toml") {
    if (Error err = CheckTOML(content)) return Errorf("config TOML is invalid: {}", err);
    return {};
  }
  // A format other than "json" or "toml" passes unchecked; FileSpecs produces just those two.
  return {};
}

std::vector<File> List() {
  auto specs = FileSpecs();
  if (!specs.ok()) {
    File f;
    f.ID = "settings";
    f.Runtime = "unknown";
    f.Label = "Settings";
    f.LoadError = specs.error().Message();
    return {f};
  }
  std::vector<File> out;
  for (const FileSpec& s : *specs) out.push_back(ReadSpec(s));
  return out;
}

// An error result means the id could not be resolved. Bad content is a normal answer, a Validation
// that is false and holds the message.
Result<Validation> Validate(std::string_view id, std::string_view content) {
  ZV_ASSIGN_OR_RETURN(FileSpec spec, FindSpec(id));
  if (content.size() > kMaxSettingsBytes)
    return Validation{false, fmt::format("settings content exceeds {} bytes", kMaxSettingsBytes)};
  if (Error err = ValidateContent(spec.format, content)) return Validation{false, err.Message()};
  return Validation{true, ""};
}

// The checks up to the creation of the folder put the ErrSaveRejected text before their cause.
// Later failures name the step that failed, except a changed file, which is also reported as
// rejected.
Result<SaveResult> Save(std::string_view home_override, std::string_view id,
                        std::string_view content, std::string_view expected_fingerprint) {
  auto spec = FindSpec(id);
  if (!spec.ok()) return Errorf("{}: {}", ErrSaveRejected(), spec.error());
  if (content.size() > kMaxSettingsBytes)
    return Errorf("{}: settings content exceeds {} bytes", ErrSaveRejected(), kMaxSettingsBytes);
  if (Error err = ValidateContent(spec->format, content))
    return Errorf("{}: {}", ErrSaveRejected(), err);

  const std::string& path = spec->path;
  // A first save may come before the runtime has made its own folder.
  if (Error err = fsutil::MkdirAll(pathx::Dir(path), 0700))
    return Errorf("create settings dir: {}", err);

  Current before;
  auto info = fsutil::Stat(path);
  if (!info.ok() && !fsutil::IsNotExist(info.error()))
    return Errorf("stat settings file: {}", info.error());
  if (info.ok()) {
    // If the file vanishes after the stat, this reads as missing and the save goes on as for a new
    // file.
    ZV_ASSIGN_OR_RETURN(before, ReadCurrent(path));
  }
  // An empty expected fingerprint skips this comparison. The later one between the two reads still
  // applies.
  if (!expected_fingerprint.empty() && FingerprintOf(before) != expected_fingerprint)
    return ChangedRefusal(path, std::string(expected_fingerprint), FingerprintOf(before));

  SaveResult result;
  // With no file there is nothing to keep, and BackupPath is left as it was constructed. A failing
  // backup ends the save with the settings file untouched.
  if (before.exists) {
    ZV_ASSIGN_OR_RETURN(result.BackupPath,
                        BackupExistingPath(home_override, "settings", spec->id, path));
  }
  // The backup must hold exactly what the write replaces: a file that
  // changed (or appeared) meanwhile is left alone.
  ZV_ASSIGN_OR_RETURN(Current now, ReadCurrent(path));
  // Compares the full bytes and existence rather than fingerprints, so a file created empty since
  // the first read is refused too.
  if (!(now == before)) return ChangedRefusal(path, FingerprintOf(before), FingerprintOf(now));

  // At this fault point the backup exists and the settings file has not been written yet.
  if (Error err = fault::Hit(kSaveFaultBeforeWrite)) return Errorf("write settings file: {}", err);
  if (Error err = fsutil::WriteFileAtomic(path, content, 0600))
    return Errorf("write settings file: {}", err);

  result.Saved = true;
  // Read back from disk so the result carries the new fingerprint, which the caller can pass to
  // its next Save. A problem in this read shows in the file's LoadError, while Saved stays true.
  result.file = ReadSpec(*spec);
  return result;
}

}  // namespace zv::agentsettings

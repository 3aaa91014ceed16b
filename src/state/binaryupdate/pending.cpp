#include "state/binaryupdate/pending.h"

#include <map>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/binaryupdate/extract.h"
#include "state/binaryupdate/replace.h"
#include "state/binaryupdate/target.h"

namespace zv::binaryupdate {

namespace {

json::Value ArtifactValue(const Artifact& a) {
  json::Object o;
  o.Set("kind", a.Kind);
  o.Set("os", a.OS);
  o.Set("arch", a.Arch);
  o.Set("name", a.Name);
  o.Set("url", a.URL);
  o.Set("sha256", a.SHA256);
  o.Set("size", a.Size);
  o.Set("format", a.Format);
  if (!a.ExecutableName.empty()) o.Set("executableName", a.ExecutableName);
  return o;
}

Artifact ArtifactFrom(const json::Value& v) {
  Artifact a;
  a.Kind = v.GetString("kind");
  a.OS = v.GetString("os");
  a.Arch = v.GetString("arch");
  a.Name = v.GetString("name");
  a.URL = v.GetString("url");
  a.SHA256 = v.GetString("sha256");
  if (const json::Value* n = v.Get("size")) (void)n->GetInt64(&a.Size);
  a.Format = v.GetString("format");
  a.ExecutableName = v.GetString("executableName");
  return a;
}

void SetIf(json::Object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o.Set(std::string(key), v);
}

// Formerly verifiedStagedArtifacts.
Result<std::map<std::string, std::string>> VerifiedStagedArtifacts(const PendingState& s) {
  std::map<std::string, std::string> out;
  for (const Artifact& a : s.Artifacts) {
    ZV_TRY_STATUS(a.Validate());
    if (a.Name != pathx::Base(a.Name))
      return Errorf("{}: unsafe staged artifact name {}", ErrInvalidArtifact(),
                    strutil::Quote(a.Name));
    const std::string path = pathx::Join({s.StagingDir, "downloads", a.Name});
    auto data = fsutil::ReadFile(path);
    if (!data.ok()) return Errorf("binaryupdate: read staged artifact {}: {}", a.Name, data.error());
    if (static_cast<int64_t>(data->size()) != a.Size)
      return Errorf("{}: staged size mismatch for {}", ErrInvalidArtifact(), a.Name);
    if (Sha256Hex(*data) != a.SHA256)
      return Errorf("{}: staged sha256 mismatch for {}", ErrInvalidArtifact(), a.Name);
    out[a.Name] = std::move(*data);
  }
  return out;
}

}  // namespace

std::string DefaultPendingPath(const std::string& home) {
  return pathx::Join({home, "updater", "pending-binary-update.json"});
}

std::string EncodePendingState(const PendingState& s) {
  json::Object o;
  o.Set("version", s.Version);
  o.Set("channel", s.Channel);
  auto created = s.CreatedAt.Format();
  o.Set("createdAt", created.ok() ? *created : std::string("0001-01-01T00:00:00Z"));
  json::Array arts;
  for (const Artifact& a : s.Artifacts) arts.push_back(ArtifactValue(a));
  o.Set("artifacts", json::Value(std::move(arts)));
  o.Set("stagingDir", s.StagingDir);
  SetIf(o, "currentBinary", s.CurrentBinary);
  SetIf(o, "currentSha256", s.CurrentSHA256);
  SetIf(o, "candidatePath", s.CandidatePath);
  SetIf(o, "candidateSha256", s.CandidateSHA256);
  SetIf(o, "backupPath", s.BackupPath);
  o.Set("requiresGui", s.RequiresGUI);
  if (s.StagingPID != 0) o.Set("stagingPid", s.StagingPID);
  SetIf(o, "currentGui", s.CurrentGUI);
  SetIf(o, "currentGuiSha256", s.CurrentGUISHA256);
  SetIf(o, "candidateGuiPath", s.CandidateGUIPath);
  SetIf(o, "candidateGuiSha256", s.CandidateGUISHA256);
  SetIf(o, "backupGuiPath", s.BackupGUIPath);
  if (s.RelaunchGUI) o.Set("relaunchGui", true);
  json::EncodeOptions opts;
  opts.indent = "  ";
  return json::Encode(json::Value(std::move(o)), opts);
}

Result<std::string> WritePendingStatePath(const std::string& path, const PendingState& s) {
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0700))
    return Errorf("binaryupdate: mkdir pending dir: {}", e);
  if (Error e = fsutil::WriteFileAtomicDurable(path, EncodePendingState(s), 0600))
    return Errorf("binaryupdate: rename pending state: {}", e);
  return path;
}

Result<PendingState> DecodePendingState(std::string_view data) {
  auto v = json::Decode(data);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return Error::New("the document is not a JSON object");
  PendingState s;
  s.Version = v->GetString("version");
  s.Channel = v->GetString("channel");
  if (auto t = TimePoint::Parse(v->GetString("createdAt")); t.ok()) s.CreatedAt = *t;
  if (const json::Value* a = v->Get("artifacts"); a != nullptr && a->is_array())
    for (const json::Value& e : a->as_array()) s.Artifacts.push_back(ArtifactFrom(e));
  s.StagingDir = v->GetString("stagingDir");
  s.CurrentBinary = v->GetString("currentBinary");
  s.CurrentSHA256 = v->GetString("currentSha256");
  s.CandidatePath = v->GetString("candidatePath");
  s.CandidateSHA256 = v->GetString("candidateSha256");
  s.BackupPath = v->GetString("backupPath");
  if (const json::Value* b = v->Get("requiresGui"); b != nullptr && b->is_bool())
    s.RequiresGUI = b->as_bool();
  if (const json::Value* n = v->Get("stagingPid")) (void)n->GetInt64(&s.StagingPID);
  s.CurrentGUI = v->GetString("currentGui");
  s.CurrentGUISHA256 = v->GetString("currentGuiSha256");
  s.CandidateGUIPath = v->GetString("candidateGuiPath");
  s.CandidateGUISHA256 = v->GetString("candidateGuiSha256");
  s.BackupGUIPath = v->GetString("backupGuiPath");
  if (const json::Value* b = v->Get("relaunchGui"); b != nullptr && b->is_bool())
    s.RelaunchGUI = b->as_bool();
  return s;
}

Result<PendingRead> ReadPendingStatePath(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return PendingRead{};
    return Errorf("binaryupdate: read pending state: {}", data.error());
  }
  auto s = DecodePendingState(*data);
  if (!s.ok()) return Errorf("binaryupdate: parse pending state: {}", s.error());
  PendingRead r;
  r.found = true;
  r.state = std::move(*s);
  return r;
}

Error ClearPendingStatePath(const std::string& path) {
  auto present = fsutil::LstatIfPresent(path);
  if (present.ok() && !present->has_value()) return {};
  ZV_ASSIGN_OR_RETURN(fsutil::Root dir, fsutil::Root::Open(pathx::Dir(path)));
  if (Error e = dir.Remove(pathx::Base(path)); e && !fsutil::IsNotExist(e))
    return Errorf("binaryupdate: clear pending state: {}", e);
  return {};
}

Result<CompletedUpdate> CompletePending(const ctx::Context& ctx, const std::string& home,
                                        const std::string& desktop_executable,
                                        const std::string& path) {
  if (home.empty()) return Error::New("binaryupdate: zolvane home is required");
  const std::string doc = path.empty() ? DefaultPendingPath(home) : path;
  ZV_ASSIGN_OR_RETURN(PendingRead read, ReadPendingStatePath(doc));
  if (!read.found) {
    if (!path.empty()) return Error::New("binaryupdate: pending update transaction is missing");
    return CompletedUpdate{};
  }
  const PendingState& s = read.state;
  if (s.RequiresGUI)
    return Error::New(
        "binaryupdate: paired CLI and desktop replacement is not supported on this platform");
  ZV_ASSIGN_OR_RETURN(auto staged, VerifiedStagedArtifacts(s));
  if (desktop_executable.empty()) {
    auto exe = RunningExecutable();
    if (!exe.ok()) return Errorf("binaryupdate: resolve current executable: {}", exe.error());
  }
  CompletedUpdate done;
  for (const Artifact& a : s.Artifacts) {
    if (a.Kind != "cli") continue;
    if (s.CurrentBinary.empty()) break;
    ZV_ASSIGN_OR_RETURN(ExtractedExecutable exe, ExtractCLIBinary(staged[a.Name], a));
    ZV_TRY_STATUS(ReplaceExecutable(ctx, s.CurrentBinary, "", exe));
    done.replaced.push_back(s.CurrentBinary);
    break;
  }
  ZV_TRY_STATUS(ClearPendingStatePath(doc));
  done.completed = true;
  done.version = s.Version;
  return done;
}

}  // namespace zv::binaryupdate

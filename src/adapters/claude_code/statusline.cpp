#include "adapters/claude_code/statusline.h"

#include <stdlib.h>
#include <unistd.h>
#include "adapters/claude_code/textx.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/observer.h"

#include <chrono>

#include <fmt/format.h>

#include "adapters/claude_code/hookforms.h"
#include "adapters/claude_code/linkedpath.h"
#include "adapters/claude_code/policy.h"
#include "adapters/claude_code/residue.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "adapters/claude_code/statuslinecmd.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/nativeownership.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "platform/noderunner/resolve.h"
#include "platform/procx/procx.h"

namespace zv::claude_code {

namespace {

using namespace std::chrono_literals;

// A status line script that hangs or floods its output must not stall or
// bloat an install: both the syntax check and the probe run are bounded.
constexpr std::chrono::milliseconds kStatuslineCheckTimeout = 5s;
constexpr size_t kStatuslineCheckOutputCap = 64 * 1024;

std::string Q(std::string_view s) { return strutil::Quote(s); }

std::string KitName(const framework::EmitRequest& req) {
  return req.Kit ? req.Kit->Name : std::string();
}

std::string ScriptName(const std::string& kit) { return "zv-" + kit + "-statusline.cjs"; }

// The kit's file, else its direct parent's.
Result<std::string> ReadFromChain(const ctx::Context& ctx, const framework::EmitRequest& req,
                                  const std::string& rel) {
  if (!req.Source || !req.Kit) return Error::New("no kit source");
  auto data = req.Source->Read(ctx, req.Kit->Name, rel);
  if (data.ok() || req.Kit->Extends.empty()) return data;
  auto parent = req.Source->Read(ctx, req.Kit->Extends, rel);
  if (parent.ok()) return parent;
  return data.error();
}

// A temporary folder named from the pattern, or a file inside the system's.
Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string templ = pathx::Join({env::TempDir(), prefix + "XXXXXX"});
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return fsutil::NewPathError("mkdtemp", templ, fsutil::Errno(errno));
  return std::string(buf.data());
}

void RemoveTree(const std::string& dir) {
  auto entries = framework::ReadDirSorted(dir);
  if (entries.ok())
    for (const auto& e : *entries) {
      std::string p = pathx::Join({dir, e.name});
      if (e.is_dir)
        RemoveTree(p);
      else
        ::unlink(p.c_str());
    }
  ::rmdir(dir.c_str());
}

std::string TrimmedOutput(const procx::RunOutput& out) {
  return std::string(strutil::TrimSpace(out.out));
}

}  // namespace

Status ValidateStatuslineSyntax(const ctx::Context& ctx, const std::string& node,
                                const std::string& data) {
  ZV_ASSIGN_OR_RETURN(std::string dir, MakeTempDir("zv-statusline-"));
  std::string file = pathx::Join({dir, "zv-statusline-check.cjs"});
  Error err = fsutil::WriteFileAtomic(file, data, 0600);
  if (!err) {
    procx::RunSpec spec;
    spec.program = node;
    spec.args = {"--check", file};
    spec.combine_output = true;
    spec.timeout = kStatuslineCheckTimeout;
    spec.output_cap = kStatuslineCheckOutputCap;
    auto out = procx::Run(ctx, spec);
    if (!out.ok())
      err = Errorf("node --check: {}: ", out.error());
    else if (!out->ok())
      err = Errorf("node --check: {}: {}", procx::DescribeExit(*out, spec.timeout),
                   TrimmedOutput(*out));
  }
  RemoveTree(dir);
  return err;
}

Result<StatuslinePaths> StatuslineMutationPaths(const framework::EmitRequest& req) {
  StatuslinePaths p;
  const std::string kit = KitName(req);
  const std::string project = req.ProjectDir.empty() ? std::string() : pathx::Clean(req.ProjectDir);
  if (req.Destination.IsNative() && req.Destination.IsUserWide()) {
    ZV_ASSIGN_OR_RETURN(std::string home, framework::ResolveClaudeHomeFromEnv());
    p.script = pathx::Join({home, ScriptName(kit)});
    p.settings = pathx::Join({home, "settings.json"});
    p.journalRoot = home;
    p.found = true;
  } else if (req.Destination.IsNative() && req.Destination.IsProject()) {
    p.script = pathx::Join({req.OutDir, ScriptName(kit)});
    p.settings = pathx::Join({project, ".claude", "settings.json"});
    p.journalRoot = project;
    p.found = true;
  } else if (req.Destination.IsPlugin() && req.Destination.IsProject()) {
    p.script = pathx::Join({req.OutDir, "zv-" + kit, ScriptName(kit)});
    p.settings = pathx::Join({project, ".claude", "settings.json"});
    p.journalRoot = project;
    p.found = true;
  }
  // The user plugin destination needs the local marketplace's mutation
  // paths, which plugin delivery resolves; it has none here.
  return p;
}

Status CaptureLegacyStatuslineRegistration(PreparedStatusline& prepared,
                                           const framework::EmitRequest& req) {
  auto paths = StatuslineMutationPaths(req);
  if (!paths.ok() || !paths->found) return {};
  auto settings = LoadClaudeSettingsRaw(paths->settings);
  if (!settings.ok())
    return Errorf("claude-code statusline: capture registration preimage: {}", settings.error());
  const json::Value* sl = settings->Find("statusLine");
  if (sl && sl->is_object() && IsQuillmereStatusLine(sl)) prepared.legacyRegistrationPreimage = *sl;
  return {};
}

Result<std::optional<PreparedStatusline>> PrepareStatusline(const ctx::Context& ctx,
                                                            const framework::EmitRequest& req) {
  if (!req.Kit) return std::optional<PreparedStatusline>();
  auto it = req.Kit->Exports.find("statusline");
  if (it == req.Kit->Exports.end()) return std::optional<PreparedStatusline>();
  std::vector<std::string> paths;
  if (it->second.is_list())
    for (const auto& e : it->second.as_list()) {
      if (!e.is_map()) continue;
      const kitloader::Value* p = e.Get("path");
      if (p && p->is_string() && !p->as_string().empty()) paths.push_back(p->as_string());
    }
  if (!it->second.is_list() || paths.size() != 1 || paths[0].back() == '/')
    return Error::New("claude-code emitter: statusline export must contain exactly one file");
  PreparedStatusline prepared;
  prepared.sourcePath = paths[0];
  auto data = ReadFromChain(ctx, req, prepared.sourcePath);
  if (!data.ok())
    return Errorf("claude-code emitter: read statusline {}: {}", Q(prepared.sourcePath),
                  data.error());
  prepared.data = ScrubEmitContent(*data, prepared.sourcePath);
  auto node = noderunner::Resolve();
  auto info = node.ok() ? fsutil::Stat(*node) : Result<fsutil::FileInfo>(node.error());
  if (!node.ok() || !info.ok()) {
    prepared.warning =
        "claude-code: statusline registration skipped: Node.js could not be resolved to a usable "
        "executable on PATH or in standard install directories; install or repair Node.js and run "
        "zv update to enable statusline";
    return std::optional<PreparedStatusline>(std::move(prepared));
  }
  if (!info->IsRegular()) {
    prepared.warning = fmt::format(
        "claude-code: statusline registration skipped: Node.js candidate {} was found but is not a "
        "usable executable; repair or reinstall Node.js and run zv update to enable statusline",
        Q(*node));
    return std::optional<PreparedStatusline>(std::move(prepared));
  }
  if (Error err = ValidateStatuslineSyntax(ctx, *node, prepared.data))
    return Errorf("claude-code emitter: invalid statusline source {}: {}", Q(prepared.sourcePath),
                  err);
  prepared.nodePath = *node;
  ZV_TRY_STATUS(CaptureLegacyStatuslineRegistration(prepared, req));
  return std::optional<PreparedStatusline>(std::move(prepared));
}

Status StatuslineRollbackJournal::Rollback() {
  std::vector<Error> errs;
  for (auto it = journals.rbegin(); it != journals.rend(); ++it)
    if (Error err = hookrefs::Rollback(it->get())) errs.push_back(err);
  if (errs.empty()) return {};
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.Message();
  return Error::Wrapping(text, errs);
}

Result<std::unique_ptr<StatuslineRollbackJournal>> NewClaudeStatuslineJournal(
    const std::optional<PreparedStatusline>& prepared, const framework::EmitRequest& req) {
  if (!prepared || !prepared->warning.empty()) return std::unique_ptr<StatuslineRollbackJournal>();
  ZV_ASSIGN_OR_RETURN(StatuslinePaths paths, StatuslineMutationPaths(req));
  if (!paths.found) return std::unique_ptr<StatuslineRollbackJournal>();
  std::vector<std::string> files = {paths.script};
  if (runtimeinfo::IsNativeDestination(req.Destination)) files.push_back(paths.settings);
  ZV_ASSIGN_OR_RETURN(auto journal,
                      hookrefs::NewFileJournalWithLinkedLeaves(paths.journalRoot, files, {}));
  auto out = std::make_unique<StatuslineRollbackJournal>();
  out->journals.push_back(std::move(journal));
  return out;
}

Status PreflightStatuslineOwnership(const std::string& runtime_root, NativeWritePolicy* policy,
                                    const std::optional<PreparedStatusline>& prepared,
                                    const framework::EmitRequest& req) {
  if (!prepared || !prepared->warning.empty() || !policy || !policy->enabled ||
      policy->forceAuthorized)
    return {};
  const std::string target = pathx::Join({runtime_root, ScriptName(KitName(req))});
  auto info = fsutil::Lstat(target);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return {};
    return Errorf("claude-code emitter: inspect statusline target {}: {}", Q(target), info.error());
  }
  if (fsutil::IsLink(target, info->mode) || !info->IsRegular())
    return Errorf("claude-code emitter: refusing statusline target {}: not a regular file",
                  Q(target));
  auto data = fsutil::ReadFile(target);
  if (!data.ok())
    return Errorf("claude-code emitter: read statusline target {}: {}", Q(target), data.error());
  const std::string desired = framework::HashBytes(prepared->data);
  std::optional<std::string> prior = policy->PriorHashFor(target);
  static const std::set<std::string> kEmpty;
  auto sit = policy->sharedHashes.find(target);
  const std::set<std::string>& shared = sit == policy->sharedHashes.end() ? kEmpty : sit->second;
  const std::string current =
      policy
          ->OwnershipHashOf(*data,
                            framework::AcceptHashes({prior.value_or(""), desired}, {&shared}), {})
          .Hash;
  if (prior && (current == *prior || current == desired)) return {};
  if (current == desired) {
    if (shared.count(current)) return {};
    if (policy->runtimeMarkerOwned) {
      policy->statuslineAdoption = target;
      return {};
    }
  }
  framework::StatuslineOwnershipError e;
  e.Target = std::string(kTarget);
  e.Kit = KitName(req);
  e.Path = target;
  e.Global = req.Global;
  e.Modified = prior.has_value();
  return framework::NewStatuslineOwnershipError(std::move(e));
}

std::string DeclaredStatuslineScript(const std::string& runtime_root,
                                     const std::optional<PreparedStatusline>& prepared,
                                     const framework::EmitRequest& req) {
  if (!prepared || !prepared->warning.empty()) return {};
  return pathx::Join({runtime_root, ScriptName(KitName(req))});
}

Result<ProjectedStatusline> ProjectStatusline(const std::string& runtime_root,
                                              NativeWritePolicy& policy,
                                              const std::optional<PreparedStatusline>& prepared,
                                              const framework::EmitRequest& req) {
  ProjectedStatusline out;
  if (!prepared) return out;
  if (!prepared->warning.empty()) {
    out.warning = prepared->warning;
    return out;
  }
  const std::string path = pathx::Join({runtime_root, ScriptName(KitName(req))});
  if (Error err = policy.MkdirParent(path))
    return Errorf("claude-code emitter: create statusline directory: {}", err);
  auto w = policy.Write(path, prepared->sourcePath, prepared->data, 0755);
  if (!w.ok()) return Errorf("claude-code emitter: write statusline: {}", w.error());
  out.warning = w->notice;
  if (!w->accepted)
    return Error::New(fmt::format("claude-code emitter: statusline target {} is not Zolvane-owned",
                                  Q(path)))
        .WithAppendedNotice(out.warning);
  auto info = fsutil::Stat(path);
  if (!info.ok())
    return Errorf("claude-code emitter: validate statusline target: {}", info.error());
  if (!info->IsRegular())
    return Errorf("claude-code emitter: statusline target {} is not executable", Q(path));
  out.written = w->wrote;
  out.path = path;
  return out;
}

Status ValidateProjectedStatusline(const ctx::Context& ctx,
                                   const std::optional<PreparedStatusline>& prepared,
                                   const std::string& projected) {
  if (!prepared || strutil::TrimSpace(projected).empty()) return {};
  auto abs = framework::AbsPath(projected);
  if (!abs.ok())
    return Errorf("claude-code emitter: resolve projected statusline: {}", abs.error());
  auto dir = MakeTempDir("zv-statusline-probe-");
  if (!dir.ok())
    return Errorf("claude-code emitter: create statusline probe directory: {}", dir.error());
  procx::RunSpec spec;
  spec.program = prepared->nodePath;
  spec.args = {*abs};
  spec.cwd = *dir;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.emplace_back("NO_COLOR=1");
  spec.env = env;
  spec.stdin_data = "{}\n";
  spec.combine_output = true;
  spec.timeout = kStatuslineCheckTimeout;
  spec.output_cap = kStatuslineCheckOutputCap;
  auto out = procx::Run(ctx, spec);
  RemoveTree(*dir);
  if (!out.ok())
    return Errorf("claude-code emitter: execute projected statusline: {}: ", out.error());
  if (!out->ok())
    return Errorf("claude-code emitter: execute projected statusline: {}: {}",
                  procx::DescribeExit(*out, spec.timeout), TrimmedOutput(*out));
  return {};
}

std::string QuoteCommandPath(const std::string& path, bool windows) {
  if (!windows) return LinkedPathPosixQuote(path);
  if (path.find_first_of(" \t\"$`") == std::string::npos) return path;
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string QuoteCommandPath(const std::string& path) {
  return QuoteCommandPath(path, kWindowsShell);
}

std::optional<std::string> ProjectRelativeStatuslinePath(const std::string& project,
                                                         const std::string& script,
                                                         const std::string& expected_folder) {
  if (expected_folder.empty()) return std::nullopt;
  auto attempt = [&](const std::string& p, const std::string& s) -> std::optional<std::string> {
    auto rel = pathx::Rel(pathx::Clean(p), pathx::Clean(s));
    if (!rel.ok() || pathx::IsAbs(*rel)) return std::nullopt;
    std::string r = ForwardSlashes(*rel);
    if (pathx::Dir(r) != expected_folder) return std::nullopt;
    return r;
  };
  if (auto r = attempt(project, script)) return r;
  auto rp = framework::RealPath(project), rs = framework::RealPath(script);
  if (!rp.ok() || !rs.ok()) return std::nullopt;
  return attempt(*rp, *rs);
}

std::optional<std::string> PortableProjectStatuslineCommand(const std::string& project,
                                                            const std::string& script,
                                                            const std::string& expected_folder) {
  if (strutil::TrimSpace(project).empty() || strutil::TrimSpace(script).empty())
    return std::nullopt;
  auto rel = ProjectRelativeStatuslinePath(project, script, expected_folder);
  if (!rel) return std::nullopt;
  return "node " + ShellQuoteHookArg(std::string(kProjectDirVar) + "/" + *rel);
}

Result<std::string> PluginStatuslineSettingsPath(const framework::EmitRequest& req) {
  if (!req.Destination.IsPlugin()) return std::string();
  if (req.Destination.IsProject()) {
    if (strutil::TrimSpace(req.ProjectDir).empty()) return std::string();
    return pathx::Join({pathx::Clean(req.ProjectDir), ".claude", "settings.json"});
  }
  // Claude Code reads a status line only from settings, never from a
  // plugin: the user's settings name the plugin folder's script.
  auto paths = ResolveUserPluginMutationPaths(req.OutDir, "zv-" + KitName(req), "zolvane-local");
  if (!paths.ok())
    return Errorf("claude-code statusline: resolve user settings: {}", paths.error());
  return paths->Settings;
}

Result<StatuslineSettingsTarget> StatuslineSettingsPathAndCommand(
    const PreparedStatusline& prepared, const std::string& projected,
    const framework::EmitRequest& req) {
  StatuslineSettingsTarget t;
  const std::string absolute = QuoteCommandPath(ForwardSlashes(prepared.nodePath)) + " " +
                               QuoteCommandPath(ForwardSlashes(projected));
  const std::string project = req.ProjectDir.empty() ? std::string() : pathx::Clean(req.ProjectDir);
  const std::string kit = KitName(req);
  if (req.Destination.IsNative() && req.Destination.IsUserWide()) {
    t = {pathx::Join({pathx::Dir(projected), "settings.json"}), absolute, true};
  } else if (req.Destination.IsPlugin() && req.Destination.IsUserWide()) {
    ZV_ASSIGN_OR_RETURN(std::string settings, PluginStatuslineSettingsPath(req));
    t = {settings, absolute, true};
  } else if (req.Destination.IsProject()) {
    std::string folder =
        (req.Destination.IsNative() && req.Destination.IsProject()) ? ".claude" : "zv-" + kit;
    auto portable = PortableProjectStatuslineCommand(project, projected, folder);
    t = {pathx::Join({project, ".claude", "settings.json"}), portable.value_or(absolute), true};
  }
  return t;
}

Result<std::pair<StatuslineRegistration, SettingsObject>> InspectStatuslineRegistration(
    const std::string& settings_path, const std::string& desired, const std::string& kit,
    const std::string& project_dir) {
  auto settings = LoadClaudeSettingsRaw(settings_path);
  if (!settings.ok()) return Errorf("claude-code statusline: load settings: {}", settings.error());
  StatuslineRegistration r;
  const json::Value* sl = settings->Find("statusLine");
  if (!sl) {
    r = {"replace", "", "no statusline is registered", false};
  } else if (!sl->is_object()) {
    r = {"preserve", "", "preserve custom statusline value", false};
  } else {
    const json::Value* c = sl->Get("command");
    std::string cmd =
        c && c->is_string() ? std::string(strutil::TrimSpace(c->as_string())) : std::string();
    if (cmd.empty()) {
      r = {"preserve", "", "preserve custom statusline object", false};
    } else if (cmd == desired) {
      r = {"current", cmd, "Zolvane statusline is already registered", false};
    } else if (IsQuillmereStatusLine(sl)) {
      r = {"replace", cmd, "replace confirmed Quillmere statusline", false};
    } else if (IsStaleOwnKitStatuslineCommand(cmd, kit)) {
      r = {"replace", cmd, "re-point this kit's stale statusline registration", true};
    } else if (IsOwnKitStatuslineCommand(cmd, kit, settings_path, project_dir)) {
      r = {"replace", cmd, "re-point this kit's own statusline registration", false};
    } else {
      r = {"preserve", cmd, "preserve custom or other Zolvane statusline", false};
    }
  }
  return std::make_pair(r, std::move(settings).value());
}

Status WriteObservedStatuslineSettings(const framework::MutationObserver& observer,
                                       const std::string& path, const std::string& bytes) {
  std::string clean = pathx::Clean(path);
  // Told with the bytes it will hold when the observer takes them: after a
  // kill, recovery tells this write from the user's edit of the file.
  if (observer.beforeWrite) {
    ZV_TRY_STATUS(observer.beforeWrite(clean, bytes, 0600));
  } else if (observer.before) {
    ZV_TRY_STATUS(observer.before(clean));
  }
  // The folders it makes are made after that announcement, so that a
  // rollback takes them away again.
  ZV_TRY_STATUS(fsutil::MkdirAll(pathx::Dir(clean), 0750));
  ZV_TRY_STATUS(fsutil::WriteFileAtomic(clean, bytes, 0600));
  if (observer.after) ZV_TRY_STATUS(observer.after(clean, bytes, 0600));
  return {};
}

Result<StatuslineRegistration> RegisterProjectedStatusline(
    NativeWritePolicy* policy, const framework::MutationObserver& observer,
    const std::optional<PreparedStatusline>& prepared, const std::string& projected,
    const framework::EmitRequest& req) {
  if (!prepared || strutil::TrimSpace(projected).empty()) return StatuslineRegistration{};
  ZV_ASSIGN_OR_RETURN(StatuslineSettingsTarget target,
                      StatuslineSettingsPathAndCommand(*prepared, projected, req));
  if (!target.found) return StatuslineRegistration{};
  const bool project = req.Destination.IsProject();
  ZV_ASSIGN_OR_RETURN(auto inspected, InspectStatuslineRegistration(
                                          target.settings, target.command, KitName(req),
                                          project ? pathx::Clean(req.ProjectDir) : std::string()));
  auto& [result, settings] = inspected;
  if (result.action != "replace") return result;
  json::Object entry;
  if (const json::Value* sl = settings.Find("statusLine"); sl && sl->is_object())
    entry = sl->as_object();
  else if (prepared->legacyRegistrationPreimage &&
           prepared->legacyRegistrationPreimage->is_object())
    entry = prepared->legacyRegistrationPreimage->as_object();
  entry.Set("type", "command");
  entry.Set("command", target.command);
  // In key order like every other member, so that a later rewrite of the
  // file (the hook merge sorts every object) leaves its bytes unchanged.
  entry.SortKeys();
  settings.Set("statusLine", std::move(entry));
  settings.SortKeys();
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.keep_invalid_utf8 = true;
  opts.trailing_newline = true;
  const std::string bytes = json::Encode(json::Value(settings), opts);
  Error err;
  if (runtimeinfo::IsNativeDestination(req.Destination)) {
    if (!policy) return Error::New("claude-code emitter: register statusLine: no write policy");
    err = policy->MkdirParent(target.settings);
    if (!err) err = policy->WriteStructured(target.settings, bytes, 0600);
  } else {
    // A plugin's status line goes into the user's settings (the project's
    // or their own), a file the install declares as shared: its write is
    // journalled byte for byte through the install's observer.
    err = WriteObservedStatuslineSettings(observer, target.settings, bytes);
  }
  if (err) return Errorf("claude-code emitter: register statusLine: {}", err);
  return result;
}

std::string StatuslinePreserveWarning(const StatuslineRegistration& r) {
  std::string out = "claude-code statusline: " + r.reason;
  std::string existing(strutil::TrimSpace(r.existingCommand));
  if (!existing.empty()) out += " (existing command: " + existing + ")";
  return out +
         "; to use Zolvane's statusline instead, remove the statusLine entry from your Claude Code "
         "settings.json and re-run the update";
}

std::string ExpandProjectDirStatuslineToken(const std::string& path, const std::string& project) {
  if (strutil::TrimSpace(project).empty()) return path;
  const std::string token = std::string(kProjectDirVar) + "/";
  if (path.rfind(token, 0) != 0) return path;
  return ForwardSlashes(pathx::Clean(project)) + path.substr(kProjectDirVar.size());
}

bool IsLiteralAbsoluteCommandPath(const std::string& p) {
  if (p.empty() || p.find_first_of("~$%`*?[{") != std::string::npos) return false;
  if (p[0] == '/') return true;
  return p.size() > 2 && p[1] == ':' && p[2] == '/' &&
         ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

bool IsStaleProjectedStatuslineEntrypoint(const std::string& path) {
  if (!IsLiteralAbsoluteCommandPath(path)) return false;
  if (strutil::ToLower(pathx::Base(pathx::Dir(path))) != ".claude") return false;
  auto info = fsutil::Lstat(path);
  return !info.ok() && fsutil::IsNotExist(info.error());
}

bool IsStaleOwnKitStatuslineCommand(const std::string& command, const std::string& kit) {
  auto script = SplitNodeStatuslineCommand(command);
  if (!script) return false;
  std::string s = ForwardSlashes(*script);
  return strutil::ToLower(pathx::Base(s)) == strutil::ToLower(ScriptName(kit)) &&
         IsStaleProjectedStatuslineEntrypoint(s);
}

bool IsOwnKitStatuslineCommand(const std::string& command, const std::string& kit,
                               const std::string& settings_path, const std::string& project_dir) {
  auto script = SplitNodeStatuslineCommand(command);
  if (!script) return false;
  std::string s = ForwardSlashes(ExpandProjectDirStatuslineToken(*script, project_dir));
  if (strutil::ToLower(pathx::Base(s)) != strutil::ToLower(ScriptName(kit))) return false;
  if (!IsLiteralAbsoluteCommandPath(s.substr(0, 3))) return false;
  const std::string folder = pathx::Dir(s);
  return strutil::ToLower(pathx::Base(folder)) == strutil::ToLower("zv-" + kit) ||
         SameStatuslineDirectory(folder, pathx::Dir(settings_path)) ||
         IsStaleProjectedStatuslineEntrypoint(s);
}

}  // namespace zv::claude_code

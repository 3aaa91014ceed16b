#include "adapters/claude_code/doctor_hooks.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "adapters/claude_code/hookregistrations.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/manifest.h"
#include "adapters/hookrefs/manifest.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "core/kitguidance/kitguidance.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::claude_code {

Result<int> CountDeclaredHooks(const std::string& manifest_path) {
  ZV_ASSIGN_OR_RETURN(std::string data, fsutil::ReadFile(manifest_path));
  auto doc = hookrefs::Parse(data);
  if (!doc.ok()) return Errorf("parse hook manifest {}: {}", manifest_path, doc.error());
  const std::string root = pathx::Dir(pathx::Dir(manifest_path));
  for (const hookrefs::Reference& ref : (*doc)->References()) {
    const std::string path = pathx::Join({root, ref.Path});
    auto info = fsutil::Lstat(path);
    if (!info.ok()) return Errorf("hook entrypoint {}: {}", path, info.error());
    if (!info->IsRegular()) return Errorf("hook entrypoint {}: not a regular file", path);
  }
  int count = 0;
  for (const auto& [event, groups] : (*doc)->EventsInPlace())
    for (const hookrefs::Group& g : groups) count += static_cast<int>(g.Handlers.size());
  return count;
}

std::string HookRepairCommand(const HookSurface& s) {
  const std::string kit = s.Kit.substr(0, s.Kit.find(','));
  std::vector<std::string> args = {"--target", "claude-code"};
  if (s.Scope == "user") args.push_back("--global");
  if (s.Mode == "plugin") args.push_back("--switch-to-plugin");
  args.push_back("--force");
  return kitguidance::LifecycleCommand("zv kit init", kit, args);
}

std::string BuildHookRegistrationProblems(const std::vector<std::string>& problems) {
  std::string out = fmt::format("{} hook registration problem(s):", problems.size());
  for (size_t i = 0; i < problems.size() && i < 5; ++i) out += "\n  " + problems[i];
  if (problems.size() > 5) out += fmt::format("\n  (+ {} more)", problems.size() - 5);
  return out;
}

namespace {

json::Value TextList(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// The manifest itself is not there (not a script it names).
bool ManifestAbsent(const std::string& manifest_path, const Error& err) {
  if (!fsutil::IsNotExist(err)) return false;
  auto info = fsutil::Lstat(manifest_path);
  return !info.ok() && fsutil::IsNotExist(info.error());
}

bool ListsHookManifest(const framework::InstallManifest& m) {
  return std::any_of(m.Files.begin(), m.Files.end(), [](const framework::InstallManifestEntry& e) {
    return e.RelPath == hookrefs::kManifestPath;
  });
}

}  // namespace

Error HookRegistrationCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out.Name = Name();
  auto surfaces = DiscoverHookSurfaces(ClaudeHome, ZolvaneHome, InstallRoot, ProjectDir);
  if (!surfaces.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "cannot inspect Claude Code hook surfaces: " + surfaces.error().Message();
    return {};
  }
  if (surfaces->empty()) {
    out.Status = doctor::kSkip;
    out.Evidence = "no active Claude Code hook install surfaces found";
    return {};
  }
  std::vector<std::string> problems;
  std::set<std::string> repairs;
  json::Array rows;
  int total = 0;
  for (const HookSurface& s : *surfaces) {
    if (ctx.Done()) return ctx.Err();
    json::Object row;
    row.Set("kit", s.Kit);
    row.Set("scope", s.Scope);
    row.Set("mode", s.Mode);
    row.Set("manifest_path", s.ManifestPath);
    const std::string who = s.Scope + "/" + s.Mode + " " + s.Kit;
    auto problem = [&](const std::string& text) {
      problems.push_back(text);
      repairs.insert(HookRepairCommand(s));
    };
    if (s.Mode == "plugin") {
      auto count = CountDeclaredHooks(s.ManifestPath);
      if (count.ok()) {
        row.Set("declared", *count);
        total += *count;
      } else if (ManifestAbsent(s.ManifestPath, count.error())) {
        std::string text;
        if (!framework::DirExists(s.RuntimeRoot)) {
          text = fmt::format("{}: enabled plugin root {} does not exist", who, s.RuntimeRoot);
        } else {
          auto manifest = framework::ReadInstallManifest(s.RuntimeRoot);
          if (!manifest.ok())
            text = fmt::format("{}: inspect plugin install evidence: {}", who,
                               manifest.error().Message());
          else if (!*manifest || ListsHookManifest(**manifest))
            text = fmt::format("{}: active hook manifest {} is missing", who, s.ManifestPath);
        }
        if (!text.empty()) {
          problem(text);
          row.Set("error", text);
        }
        row.Set("declared", 0);
      } else {
        problem(fmt::format("{}: {}", who, count.error().Message()));
        row.Set("error", count.error().Message());
      }
    } else {
      row.Set("settings_path", s.SettingsPath);
      NativeHookInspectionOptions opts;
      opts.ZolvaneHome = ZolvaneHome;
      opts.LifecycleRoots = s.LifecycleRoots;
      auto report = InspectNativeHookRegistrationsWithOptions(s.RuntimeRoot, s.ProjectNative, opts);
      if (!report.ok()) {
        problem(fmt::format("{}: {}", who, report.error().Message()));
        row.Set("error", report.error().Message());
      } else {
        row.Set("declared", report->Declared);
        row.Set("missing", TextList(report->Missing));
        row.Set("expectation_sources", TextList(report->ExpectationSources));
        for (const std::string& m : report->Missing) problem(fmt::format("{}: {}", who, m));
        total += report->Declared;
      }
    }
    rows.emplace_back(std::move(row));
  }
  const size_t surface_count = rows.size();
  out.Details["surfaces"] = json::Value(std::move(rows));
  if (!problems.empty()) {
    std::sort(problems.begin(), problems.end());
    out.Status = doctor::kWarn;
    out.Evidence = BuildHookRegistrationProblems(problems);
    if (repairs.size() == 1) out.FixCmd = *repairs.begin();
    return {};
  }
  if (total > 0) {
    out.Status = doctor::kOK;
    out.Evidence = fmt::format("{} hook(s) available across {} active surface(s)", total,
                               surface_count);
    return {};
  }
  out.Status = doctor::kSkip;
  out.Evidence = "active Claude Code installs declare no hooks";
  return {};
}

Error HookLogDetails(const hookdiagnostics::HookLogResult& report,
                     std::map<std::string, json::Value>& details) {
  details["path"] = json::Value(report.Path);
  details["exists"] = json::Value(report.Exists);
  if (!report.Exists) return {};
  auto info = fsutil::Stat(report.Path);
  if (!info.ok()) return Errorf("stat hook log {}: {}", report.Path, info.error());
  const auto now = std::chrono::system_clock::now();
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - info->mtime).count();
  details["size_bytes"] = json::Value(static_cast<long long>(info->size));
  details["modified_at"] =
      json::Value(timefmt::FormatRFC3339Local(std::chrono::system_clock::to_time_t(info->mtime)));
  details["age_seconds"] = json::Value(static_cast<long long>(age < 0 ? 0 : age));
  details["last_event_at"] =
      report.Summary.LastEventAt ? json::Value(*report.Summary.LastEventAt) : json::Value();
  details["total_entries"] = json::Value(static_cast<long long>(report.Summary.Total));
  details["parse_errors"] = json::Value(static_cast<long long>(report.Summary.ParseErrors));
  details["truncated"] = json::Value(report.Summary.Truncated);
  return {};
}

doctor::CheckResult HookLogResult(const hookdiagnostics::HookLogResult& report) {
  doctor::CheckResult r;
  r.Status = doctor::kOK;
  if (Error e = HookLogDetails(report, r.Details)) {
    r.Status = doctor::kWarn;
    r.Evidence = e.Message();
    r.Details = {{"path", json::Value(report.Path)}, {"exists", json::Value(report.Exists)}};
    return r;
  }
  if (!report.Exists) {
    r.Evidence = fmt::format("hook log {} does not exist yet", report.Path);
    return r;
  }
  int64_t size = 0, age = 0;
  r.Details["size_bytes"].GetInt64(&size);
  r.Details["age_seconds"].GetInt64(&age);
  r.Evidence = fmt::format("hook log {} has {} bytes, modified {} ({}s ago), {} parsed event(s)",
                           report.Path, size, r.Details["modified_at"].as_string(), age,
                           report.Summary.Total);
  return r;
}

Error HookLogCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out.Name = Name();
  auto surfaces = DiscoverHookSurfaces(ClaudeHome, ZolvaneHome, PluginRoot, ProjectDir);
  if (!surfaces.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "cannot resolve Claude Code hook logs: " + surfaces.error().Message();
    return {};
  }
  if (surfaces->empty()) {
    hookdiagnostics::HookLogOptions opts;
    opts.PluginRoot = PluginRoot;
    opts.Scope = hookdiagnostics::kScopeGlobal;
    opts.Limit = 1;
    auto report = hookdiagnostics::Read(ctx, opts);
    if (!report.ok()) {
      out.Status = doctor::kWarn;
      out.Evidence = "hook log unavailable: " + report.error().Message();
      return {};
    }
    out = HookLogResult(*report);
    out.Name = Name();
    return {};
  }
  json::Array logs;
  std::vector<hookdiagnostics::HookLogResult> reports;
  int existing = 0;
  for (const HookSurface& s : *surfaces) {
    hookdiagnostics::HookLogOptions opts;
    opts.LogPath = s.LogPath;
    opts.Limit = 1;
    if (s.Scope == "project") {
      opts.Scope = hookdiagnostics::kScopeProject;
      opts.ProjectID = s.RuntimeRoot;
    } else {
      opts.Scope = hookdiagnostics::kScopeGlobal;
    }
    auto report = hookdiagnostics::Read(ctx, opts);
    if (!report.ok()) {
      out.Status = doctor::kWarn;
      out.Evidence = fmt::format("hook log unavailable for {}/{} {}: {}", s.Scope, s.Mode, s.Kit,
                                 report.error().Message());
      return {};
    }
    std::map<std::string, json::Value> details;
    if (Error e = HookLogDetails(*report, details)) {
      out.Status = doctor::kWarn;
      out.Evidence = e.Message();
      out.Details = {{"path", json::Value(report->Path)}, {"exists", json::Value(report->Exists)}};
      return {};
    }
    details["kit"] = json::Value(s.Kit);
    details["scope"] = json::Value(s.Scope);
    details["mode"] = json::Value(s.Mode);
    json::Object row;
    for (auto& [k, v] : details) row.Set(k, std::move(v));
    logs.emplace_back(std::move(row));
    if (report->Exists) ++existing;
    reports.push_back(std::move(report).value());
  }
  if (reports.size() == 1) {
    out = HookLogResult(reports[0]);
    out.Name = Name();
    out.Details["logs"] = json::Value(std::move(logs));
    return {};
  }
  out.Status = doctor::kOK;
  out.Evidence = fmt::format("{} of {} active hook log surface(s) exist", existing, reports.size());
  out.Details["path"] = json::Value(reports[0].Path);
  out.Details["exists"] = json::Value(reports[0].Exists);
  out.Details["logs"] = json::Value(std::move(logs));
  return {};
}

}  // namespace zv::claude_code

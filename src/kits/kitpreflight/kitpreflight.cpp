#include "kits/kitpreflight/kitpreflight.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/registryurl/registryurl.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitpreflight {

namespace {

bool Present(const std::string& s) { return !strutil::TrimSpace(s).empty(); }

}  // namespace

std::string InstallLifecycleIntent(const LifecycleRequest& req) {
  if (!req.installLifecycleIntent.empty()) return req.installLifecycleIntent;
  if (req.buildOnly) return "build-only";
  if (req.refresh) return "refresh";
  return "normal";
}

std::vector<std::string> LifecycleContinuationArgs(const LifecycleRequest& req) {
  std::vector<std::string> a;
  if (!req.processArgs.empty() && Present(req.processArgs[0]))
    a.push_back(req.processArgs[0]);
  else
    a.push_back("zv");
  a.push_back("kit");
  a.push_back(req.refresh ? "refresh" : "init");
  a.push_back(req.kitName);
  if (!req.targets.empty()) {
    a.push_back("--target");
    a.push_back(strutil::Join(req.targets, ","));
  }
  if (req.global) a.push_back("--global");
  if (req.switchToPlugin) a.push_back("--switch-to-plugin");
  if (req.buildOnly) {
    a.push_back("--build-only");
    if (Present(req.outDir)) {
      a.push_back("--out");
      a.push_back(req.outDir);
    }
  }
  if (!req.remote) {
    a.push_back("--local");
    for (const auto& p : req.neutralPackages) {
      a.push_back("--neutral-package");
      a.push_back(p);
    }
    if (req.neutralPackages.empty() && Present(req.kitsDir)) {
      a.push_back("--kits-dir");
      a.push_back(req.kitsDir);
    }
  }
  if (req.remote && Present(req.registryURL)) {
    // The command line may be shown or logged; credentials never go into it.
    a.push_back("--registry-url");
    a.push_back(registryurl::StripUserinfo(req.registryURL));
  }
  if (Present(req.lifecycleChannel)) {
    a.push_back("--channel");
    a.push_back(req.lifecycleChannel);
  }
  if (Present(req.version)) {
    a.push_back("--version");
    a.push_back(req.version);
  }
  if (req.yes) a.push_back("--yes");
  if (req.fresh) {
    a.push_back("--fresh");
    if (!req.acceptedRiskToken.empty()) {
      a.push_back("--accept-risks");
      a.push_back(req.acceptedRiskToken);
    }
  } else if (req.force && !req.refresh) {
    a.push_back("--force");
  }
  if (req.noBackup) a.push_back("--no-backup");
  if (req.refresh && req.rebuildOwnership) a.push_back("--rebuild-ownership");
  return a;
}

std::vector<std::string> WithoutRegistryCredentials(std::vector<std::string> args) {
  static constexpr std::string_view kFlag = "--registry-url";
  for (size_t i = 0; i < args.size(); ++i) {
    std::string& a = args[i];
    if (a == kFlag) {
      if (i + 1 < args.size() && registryurl::HasUserinfo(args[i + 1]))
        args[i + 1] = registryurl::StripUserinfo(args[i + 1]);
      ++i;
    } else if (a.size() > kFlag.size() && a.starts_with(kFlag) && a[kFlag.size()] == '=') {
      std::string value = a.substr(kFlag.size() + 1);
      if (registryurl::HasUserinfo(value))
        a = std::string(kFlag) + "=" + registryurl::StripUserinfo(value);
    }
  }
  return args;
}

bool WantsLifecycleCLIPreflight(const LifecycleRequest& req) {
  return req.yes && !req.skipLifecyclePreflight && !req.planOnly;
}

Error RunLifecycleCLIPreflight(const ctx::Context& ctx, const std::function<void()>& hand_over,
                               const LifecycleRequest& req, const PreflightServices& svc) {
  std::string required;
  if (req.remote) {
    // The same release the source step would materialise.
    auto params = kitprovenance::MakeMaterializeParams(req, svc.lookup);
    auto r = svc.required_cli_version(ctx, req.session, params);
    if (!r.ok()) return Errorf("init: lifecycle preflight: {}", r.error());
    required = *r;
  }
  if (hand_over) hand_over();
  LifecycleCLIRequest call;
  call.currentVersion = req.currentVersion;
  call.requiredVersion = required;
  call.remote = req.remote;
  call.channel = req.lifecycleChannel;
  // The continuation may be shown, logged or kept in a process list: a
  // given command line loses its registry credentials like a built one.
  call.continuationArgs = req.lifecycleArgs.empty() ? LifecycleContinuationArgs(req)
                                                    : WithoutRegistryCredentials(req.lifecycleArgs);
  if (!svc.ensure_lifecycle_cli) return {};
  return svc.ensure_lifecycle_cli(ctx, call);
}

bool ProjectHasQuillmereFinding(const std::vector<LegacyFinding>& findings) {
  for (const auto& f : findings) {
    if (!runtimeinfo::OffersPluginDelivery(f.Runtime) || f.Scope != "project") continue;
    if (f.Family != "torvik" && f.Family != "velcana") continue;
    for (const auto& a : f.Artifacts) {
      std::string base = pathx::Base(a.Path);
      if (a.Kind == "plugin" && (base == "quillmere-torvik" || base == "quillmere-velcana"))
        return true;
      if (a.Kind == "native-skill" && !strutil::ToLower(base).starts_with("zv-")) return true;
    }
  }
  return false;
}

const Error& ErrQuillmereProject() {
  static const Error e =
      Error::Sentinel("Quillmere project detected; run zv migrate --from=qm --yes");
  return e;
}

Error RejectQuillmereProjectInstall(const ctx::Context& ctx, const LifecycleRequest& req,
                                    const LegacyDiscovery& discover) {
  if (req.buildOnly || req.global || !runtimeinfo::AnyLegacyProductHost(req.targets)) return {};
  if (InstallLifecycleIntent(req) == "migration-owned") return {};
  std::string project = req.baseDir;
  if (project.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return Error::New(
          fmt::format("install_path: resolve working directory: {}", std::strerror(errno)));
    project = buf;
  }
  project = pathx::Clean(project);
  if (!discover) return {};
  auto findings = discover(ctx, project);
  if (!findings.ok()) return Errorf("init: detect Quillmere project: {}", findings.error());
  if (ProjectHasQuillmereFinding(*findings)) return ErrQuillmereProject();
  return {};
}

EnsureLifecycleCLIFunc& SelfUpdateSlot() {
  static EnsureLifecycleCLIFunc slot;
  return slot;
}

PreflightServices DefaultPreflightServices() {
  PreflightServices s;
  s.ensure_lifecycle_cli = [](const ctx::Context& ctx, const LifecycleCLIRequest& req) -> Error {
    const EnsureLifecycleCLIFunc& gate = SelfUpdateSlot();
    return gate ? gate(ctx, req) : Error{};
  };
  return s;
}

}  // namespace zv::kitpreflight

#include "platform/noderunner/install.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/noderunner/pathhydrate.h"

namespace zv::noderunner {

namespace {

constexpr std::chrono::minutes kDefaultInstallTimeout{5};
constexpr std::chrono::seconds kSudoProbeTimeout{3};

InstallerCollaborators Defaults() {
  InstallerCollaborators c;
  c.run = [](const ctx::Context& ctx, const procx::RunSpec& spec) { return procx::Run(ctx, spec); };
  c.can_elevate = CanSudoWithoutPassword;
  return c;
}

std::shared_mutex& SlotLock() {
  static std::shared_mutex mu;
  return mu;
}

InstallerCollaborators& Slots() {
  static InstallerCollaborators slots = Defaults();
  return slots;
}

bool PresentNotDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string OnPath(const std::string& name) {
  auto hit = procx::LookPath(name);
  return hit.ok() ? *hit : std::string();
}

bool Consent(const EnsureOptions& opts) {
  if (opts.AllowAutoInstall) return true;
  const std::optional<std::string> v = env::Lookup(kAutoInstallEnv);
  if (!v) return false;
  return *v == "1" || *v == "true";
}

}  // namespace

InstallerCollaborators SetInstallerCollaborators(InstallerCollaborators c) {
  InstallerCollaborators d = Defaults();
  if (!c.run) c.run = d.run;
  if (!c.can_elevate) c.can_elevate = d.can_elevate;
  std::unique_lock<std::shared_mutex> l(SlotLock());
  InstallerCollaborators prev = Slots();
  Slots() = std::move(c);
  return prev;
}

bool CanSudoWithoutPassword() {
  if (HostOS() == "windows") return false;
  std::string sudo = OnPath("sudo");
  if (sudo.empty()) return false;
  procx::RunSpec spec;
  spec.program = sudo;
  spec.args = {"-n", "true"};
  spec.timeout = kSudoProbeTimeout;
  spec.discard_stderr = true;
  spec.output_cap = 4096;
  auto out = procx::Run(ctx::Context::Background(), spec);
  return out.ok() && out->ok();
}

DetectedManager DetectPackageManager(std::string_view os, const ExistsTest& exists_in) {
  ExistsTest exists = exists_in ? exists_in : ExistsTest(PresentNotDir);
  auto first_on_path = [](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      std::string hit = OnPath(n);
      if (!hit.empty()) return hit;
    }
    return std::string();
  };
  if (os == "darwin") {
    std::string brew = first_on_path({"brew"});
    if (brew.empty())
      for (const char* p : {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"})
        if (exists(p)) {
          brew = p;
          break;
        }
    if (!brew.empty()) return {std::string(kManagerBrew), brew};
  } else if (os == "windows") {
    if (auto p = first_on_path({"winget.exe", "winget"}); !p.empty())
      return {std::string(kManagerWinget), p};
    if (auto p = first_on_path({"choco.exe", "choco"}); !p.empty())
      return {std::string(kManagerChoco), p};
    if (auto p = first_on_path({"scoop.cmd", "scoop"}); !p.empty())
      return {std::string(kManagerScoop), p};
  } else if (os == "linux") {
    if (auto p = first_on_path({"brew"}); !p.empty()) return {std::string(kManagerBrew), p};
    ElevationProbe can_elevate;
    {
      std::shared_lock<std::shared_mutex> l(SlotLock());
      can_elevate = Slots().can_elevate;
    }
    // The probe runs once, and only when a system manager is present.
    int elevation = -1;
    auto elevated = [&] {
      if (elevation < 0) elevation = can_elevate() ? 1 : 0;
      return elevation == 1;
    };
    const std::pair<const char*, std::string_view> system[] = {{"apt-get", kManagerApt},
                                                               {"dnf", kManagerDnf},
                                                               {"pacman", kManagerPacman},
                                                               {"snap", kManagerSnap}};
    for (const auto& [program, manager] : system) {
      std::string p = OnPath(program);
      if (!p.empty() && elevated()) return {std::string(manager), p};
    }
  }
  return {std::string(kManagerNone), ""};
}

InstallCommand BuildInstallCommand(std::string_view manager, const std::string& path) {
  std::string program = path.empty() ? std::string(manager) : path;
  if (manager == kManagerApt)
    return {"sudo", {"-n", "sh", "-c", "apt-get update && apt-get install -y nodejs"}};
  if (manager == kManagerDnf) return {"sudo", {"-n", "dnf", "install", "-y", "nodejs"}};
  if (manager == kManagerPacman) return {"sudo", {"-n", "pacman", "-S", "--noconfirm", "nodejs"}};
  if (manager == kManagerSnap) return {"sudo", {"-n", "snap", "install", "node", "--classic"}};
  if (manager == kManagerBrew) return {program, {"install", "node"}};
  if (manager == kManagerChoco) return {program, {"install", "nodejs-lts", "-y"}};
  if (manager == kManagerScoop) return {program, {"install", "nodejs-lts"}};
  if (manager == kManagerWinget)
    return {program,
            {"install", "-e", "--id", "OpenJS.NodeJS.LTS", "--accept-package-agreements",
             "--accept-source-agreements", "--silent"}};
  return {program, {}};
}

std::string ManualInstallHint(std::string_view manager) {
  if (manager == kManagerApt) return "sudo apt-get install -y nodejs";
  if (manager == kManagerDnf) return "sudo dnf install -y nodejs";
  if (manager == kManagerPacman) return "sudo pacman -S nodejs";
  if (manager == kManagerSnap) return "sudo snap install node --classic";
  if (manager == kManagerBrew) return "brew install node";
  if (manager == kManagerChoco) return "choco install nodejs-lts";
  if (manager == kManagerScoop) return "scoop install nodejs-lts";
  if (manager == kManagerWinget) return "winget install OpenJS.NodeJS.LTS";
  return "download from " + std::string(kNodeDownloadURL);
}

Result<std::string> EnsureNode(const ctx::Context& ctx, const EnsureOptions& opts) {
  if (auto found = Resolve(); found.ok()) return found;
  DetectedManager pm = DetectPackageManager(HostOS());
  if (pm.Manager == kManagerNone)
    return Error::New(fmt::format(
        "node.js is not installed and no supported package manager (winget, brew, choco, scoop, "
        "apt) was found: please install Node.js LTS from {}",
        kNodeDownloadURL));
  std::string hint = ManualInstallHint(pm.Manager);
  if (!Consent(opts)) {
    if (opts.CommandLine)
      return Error::New(fmt::format(
          "node.js is required but not installed: set ZV_AUTO_INSTALL_NODE=1 to auto-install, or "
          "install Node.js via `{}`",
          hint));
    return Error::New(fmt::format(
        "node.js is required but not installed and auto-install consent was not given: pass "
        "AllowAutoInstall, set ZV_AUTO_INSTALL_NODE=1, or install Node.js via `{}`",
        hint));
  }
  if (opts.Progress) opts.Progress(fmt::format("Installing Node.js LTS via {}...", pm.Manager));
  InstallCommand cmd = BuildInstallCommand(pm.Manager, pm.Path);
  std::chrono::milliseconds timeout =
      opts.Timeout > std::chrono::milliseconds::zero()
          ? opts.Timeout
          : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultInstallTimeout);
  CommandRunner run;
  {
    std::shared_lock<std::shared_mutex> l(SlotLock());
    run = Slots().run;
  }
  procx::RunSpec spec;
  spec.program = cmd.Program;
  spec.args = cmd.Args;
  spec.timeout = timeout;
  spec.combine_output = true;
  Error run_err;
  std::string output;
  {
    ctx::Cancellable limited = ctx::WithTimeout(ctx, timeout);
    auto out = run(limited.ctx, spec);
    limited.cancel();
    if (!out.ok()) {
      run_err = out.error();
    } else {
      output = out->out;
      if (!out->ok())
        run_err = ctx.Done() ? ctx.Err() : Error::New(procx::DescribeExit(*out, timeout));
    }
  }
  if (run_err)
    return Errorf(
        "auto-install Node.js via {} failed: {} (output: {}). Please install Node.js "
        "manually: {}",
        pm.Manager, run_err, std::string(strutil::TrimSpace(output)), hint);
  HydrateProcessPath();
  auto node = Resolve();
  if (!node.ok())
    return Errorf(
        "node.js was installed via {} but could not be located in PATH or standard directories: "
        "{} (please restart your terminal/app or add Node to PATH)",
        pm.Manager, node.error());
  std::string version = NodeVersion(*node);
  if (ValidSemverKey(version) && CompareSemverKeys(version, std::string(kMinimumNodeVersion)) < 0)
    return Error::New(fmt::format(
        "node.js was installed via {} but resolved version {} is below the minimum {} required by "
        "this project's package.json (engines.node): please install Node.js LTS manually: {}",
        pm.Manager, version, kMinimumNodeVersion, hint));
  if (opts.Progress) opts.Progress(fmt::format("Node.js resolved: {}", *node));
  return node;
}

}  // namespace zv::noderunner

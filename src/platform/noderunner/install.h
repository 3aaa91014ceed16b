// Installing Node.js with the machine's package manager when no usable
// executable resolves, but only with the user's consent: the caller's
// AllowAutoInstall or ZV_AUTO_INSTALL_NODE set to "1" or "true". Where the
// manager offers a long-term-support package, that one is installed.
// Nothing is printed here; every outcome is a return value.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/noderunner/resolve.h"
#include "platform/procx/procx.h"

namespace zv::noderunner {

// Package manager names.
inline constexpr std::string_view kManagerBrew = "brew";
inline constexpr std::string_view kManagerWinget = "winget";
inline constexpr std::string_view kManagerChoco = "choco";
inline constexpr std::string_view kManagerScoop = "scoop";
inline constexpr std::string_view kManagerApt = "apt";
inline constexpr std::string_view kManagerDnf = "dnf";
inline constexpr std::string_view kManagerPacman = "pacman";
inline constexpr std::string_view kManagerSnap = "snap";
inline constexpr std::string_view kManagerNone = "none";

// The oldest Node.js the hooks accept.
inline constexpr std::string_view kMinimumNodeVersion = "v20.11.0";
// Where people download Node.js by hand.
inline constexpr std::string_view kNodeDownloadURL = "https://nodejs.org/en/download";
// The consent variable.
inline constexpr std::string_view kAutoInstallEnv = "ZV_AUTO_INSTALL_NODE";

struct EnsureOptions {
  // Receives one line of progress text; may be empty.
  std::function<void(const std::string&)> Progress;
  // Limit of the install command; zero or less means 5 minutes.
  std::chrono::milliseconds Timeout{0};
  // The caller is a command-line command (selects the refusal's wording).
  bool CommandLine = false;
  // The caller's consent to install.
  bool AllowAutoInstall = false;
};

struct DetectedManager {
  std::string Manager;  // one of the names above
  std::string Path;     // the manager's program; "" for "none"
};

struct InstallCommand {
  std::string Program;
  std::vector<std::string> Args;
  bool operator==(const InstallCommand&) const = default;
};

// Runs a prepared program (standard error merged into standard output).
using CommandRunner =
    std::function<Result<procx::RunOutput>(const ctx::Context& ctx, const procx::RunSpec& spec)>;
// Whether elevation through sudo works without a password prompt.
using ElevationProbe = std::function<bool()>;

// The process-wide collaborators of the installer, replaceable by tests.
struct InstallerCollaborators {
  CommandRunner run;
  ElevationProbe can_elevate;
};
// Replaces the collaborators; empty members restore the defaults. Returns
// the previous set.
InstallerCollaborators SetInstallerCollaborators(InstallerCollaborators c);

// A usable Node.js executable: the resolved one, or a fresh install.
Result<std::string> EnsureNode(const ctx::Context& ctx, const EnsureOptions& opts);

// The first package manager found for the operating system. exists tests
// the fixed Homebrew locations on macOS (default: present and not a folder).
DetectedManager DetectPackageManager(std::string_view os, const ExistsTest& exists = {});
// The install command for a detected manager.
InstallCommand BuildInstallCommand(std::string_view manager, const std::string& path);
// One line telling the user how to install Node.js by hand.
std::string ManualInstallHint(std::string_view manager);
// True when `sudo -n true` succeeds; always false on Windows.
bool CanSudoWithoutPassword();

}  // namespace zv::noderunner

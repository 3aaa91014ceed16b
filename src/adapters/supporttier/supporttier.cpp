#include "adapters/supporttier/supporttier.h"

namespace zv::supporttier {

namespace {

struct Cell {
  std::string_view runtime, platform, tier, result, reason, issue;
};

constexpr std::string_view kAgyReason =
    "no dedicated agy test account or keyring-isolated session is available; shipped on source "
    "and unit tests, patched after user feedback";

constexpr Cell kGrid[] = {
    {"claude-code", "macos-arm64", "certified", "pass", "", ""},
    {"claude-code", "windows-11", "certified", "pass", "", ""},
    {"claude-code", "linux-wsl", "certified", "pass", "", ""},
    {"codex", "macos-arm64", "certified", "pass", "", ""},
    {"codex", "windows-11", "assumed", "partial",
     "measured on Windows 11 Home, where codex also reads the real ~/.agents skill root; the "
     "2026-10-29 runs of beta.39 and beta.41 passed (body expanded, no skill outside the cell) but "
     "on an elevated Windows Server 2025 hosted runner, not Windows 11, so this cell is "
     "re-measured non-elevated on the Windows 11 runner after #2814; shipped on source and unit "
     "tests, patched after user feedback",
     "#2631"},
    {"codex", "linux-wsl", "certified", "pass", "", ""},
    {"cursor", "macos-arm64", "assumed", "partial",
     "no Cursor test account is available for a logged-in run, so discovery and invocation are "
     "unmeasured; shipped on source and unit tests, patched after user feedback",
     ""},
    {"cursor", "windows-11", "assumed", "partial",
     "no Cursor test account is available for a logged-in run, so discovery and invocation stay "
     "blocked; measured on an elevated Windows Server 2025 hosted runner because the Windows 11 "
     "runner is unavailable (#2814); shipped on source and unit tests, patched after user "
     "feedback",
     "#2814"},
    {"cursor", "linux-wsl", "assumed", "fail",
     "no Cursor test account is available for a logged-in run; the measured fail is the "
     "uninstall residue fixed in #2629 (landed on dev, and the macOS run of 2026-10-27 left no "
     "residue), re-measured here when a Windows or WSL host is available; shipped on source and "
     "unit tests, patched after user feedback",
     "#2629"},
    {"dsh", "macos-arm64", "certified", "pass", "", ""},
    {"dsh", "windows-11", "certified", "pass", "", "#2675"},
    {"dsh", "linux-wsl", "certified", "pass", "", "#2675"},
    {"agy", "macos-arm64", "assumed", "partial", kAgyReason, ""},
    {"agy", "windows-11", "assumed", "partial", kAgyReason, ""},
    {"agy", "linux-wsl", "assumed", "partial", kAgyReason, ""},
    {"pi", "macos-arm64", "certified", "pass", "", ""},
    {"pi", "windows-11", "certified", "pass", "", ""},
    {"pi", "linux-wsl", "certified", "pass", "", ""},
    {"omp", "macos-arm64", "certified", "pass", "", ""},
    {"omp", "windows-11", "certified", "pass", "", ""},
    {"omp", "linux-wsl", "certified", "pass", "", ""},
    {"opencode", "macos-arm64", "certified", "pass", "", ""},
    {"opencode", "windows-11", "assumed", "blocked",
     "no Windows 11 host with OpenCode was available when OpenCode joined the release contract; "
     "shipped on source and the adapter's unit and lifecycle tests, measured with the "
     "certification method when a host is available",
     ""},
    {"opencode", "linux-wsl", "assumed", "blocked",
     "no WSL host with OpenCode was available when OpenCode joined the release contract; shipped "
     "on source and the adapter's unit and lifecycle tests, measured with the certification "
     "method when a host is available",
     ""},
};

constexpr std::string_view kOutsideReason =
    "this operating system is not in the certification grid; shipped on source and unit tests, "
    "patched after user feedback";

}  // namespace

std::string PlatformKey(std::string_view os, std::string_view arch) {
  if (os == "darwin" && arch == "arm64") return "macos-arm64";
  if (os == "windows" && arch == "amd64") return "windows-11";
  if (os == "linux" && arch == "amd64") return "linux-wsl";
  return {};
}

std::optional<TierEntry> For(std::string_view runtime, std::string_view os, std::string_view arch) {
  bool known = false;
  for (const Cell& c : kGrid) known = known || c.runtime == runtime;
  if (!known) return std::nullopt;
  std::string key = PlatformKey(os, arch);
  for (const Cell& c : kGrid) {
    if (c.runtime == runtime && !key.empty() && c.platform == key) {
      return TierEntry{std::string(c.runtime), std::string(c.platform), std::string(c.tier),
                       std::string(c.result),  std::string(c.reason),   std::string(c.issue)};
    }
  }
  return TierEntry{std::string(runtime),
                   std::string(os) + "-" + std::string(arch),
                   "assumed",
                   "blocked",
                   std::string(kOutsideReason),
                   ""};
}

}  // namespace zv::supporttier

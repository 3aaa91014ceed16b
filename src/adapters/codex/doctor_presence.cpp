/*
 * Settles each check by a chain of tests that stops at the first conclusive one, writing the
 * outcome to the CheckResult and returning an empty Error. The two config checks start from the
 * same resolved path, then look at the file's existence before its content, so first-run state is
 * told apart from damage. The registration check also records a state word on every exit, and asks
 * for installed global kits only once the server is known to be unregistered.
 */
#include "adapters/codex/doctor_presence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "adapters/codex/doctor_kits.h"
#include "adapters/codex/doctor_locations.h"
#include "adapters/codex/mcpregister.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/doctor/writeprobe.h"
#include "install/harnessconfig/codex_toml.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/procx/procx.h"

namespace zv::codex {

namespace {

// The result of a check whose runtime setup did not enable.
Error Disabled(doctor::CheckResult& out) {
  out.Status = doctor::kSkip;
  out.Evidence = kCodexDisabled;
  return {};
}

// The injected function wins outright, then ZOLVANE_CODEX_BIN, then PATH. Once the variable is set
// there is no falling back to PATH: a path that cannot be examined is returned as an error naming
// the variable.
Result<std::string> LookupCodex(const DoctorLookPathFn& look) {
  if (look) return look("codex");
  const std::string bin(strutil::TrimSpace(env::Get("ZOLVANE_CODEX_BIN")));
  if (!bin.empty()) {
    auto info = fsutil::Lstat(bin);
    if (!info.ok()) return Errorf("ZOLVANE_CODEX_BIN={}: {}", bin, info.error());
    return bin;
  }
  return procx::LookPath("codex");
}

// A missing config.toml: first-run state when its folder is missing or
// accepts new files.
void CheckParentWritable(const std::string& path, doctor::CheckResult& out) {
  const std::string dir = pathx::Dir(path);
  auto info = fsutil::Stat(dir);
  // Warning is the starting value, so each early return below keeps it and only the two first-run
  // outcomes change it to OK.
  out.Status = doctor::kWarn;
  if (!info.ok()) {
    // With the folder itself missing there is nothing yet that could refuse a write, so this
    // counts as first run. Other stat errors, such as a denied parent folder, stay warnings.
    if (fsutil::IsNotExist(info.error())) {
      out.Status = doctor::kOK;
      out.Evidence = "codex config not yet created (first-run state)";
      return;
    }
    out.Evidence = fmt::format("codex_config_writable: stat {}: {}", dir, info.error().Message());
    return;
  }
  if (!info->IsDir()) {
    out.Evidence = fmt::format("codex_config_writable: {} exists but is not a directory", dir);
    return;
  }
  // An Error tests true when it holds a failure, so this branch is the refused probe.
  if (Error e = doctor::ProbeDirWritable(dir)) {
    out.Evidence = fmt::format("codex_config_writable: directory {} is not writable: {}", dir, e.Message());
    return;
  }
  out.Status = doctor::kOK;
  out.Evidence = "codex config not yet created (first-run state)";
}

}  // namespace

Error CodexBinaryPresentCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out.Name = Name();
  if (!CodexEnabled) return Disabled(out);
  auto found = LookupCodex(LookPathFn);
  if (found.ok()) {
    out.Status = doctor::kOK;
    out.Evidence = "codex found at " + *found;
    return {};
  }
  out.Status = doctor::kWarn;
  out.Evidence = "codex binary not found on PATH — install via: npm install -g @openai/codex";
  out.FixCmd = "npm install -g @openai/codex";
  return {};
}

// The steps build on each other: resolve the path, read the text, parse it, then try to open it
// for writing. Parsing comes before the write test, so a file that is both malformed and read-only
// is reported for its syntax.
Error CodexConfigWritableCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out.Name = Name();
  if (!CodexEnabled) return Disabled(out);
  auto path = DoctorConfigPath(ConfigPath);
  if (!path.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "codex_config_writable: cannot resolve config path: " + path.error().Message();
    return {};
  }
  auto text = fsutil::ReadFile(*path);
  if (!text.ok()) {
    // A missing file is not a read failure; whether it could be created depends on its folder, so
    // the verdict passes to CheckParentWritable.
    if (fsutil::IsNotExist(text.error())) {
      CheckParentWritable(*path, out);
      return {};
    }
    out.Status = doctor::kWarn;
    out.Evidence = fmt::format("codex_config_writable: cannot read {}: {}", *path, text.error().Message());
    return {};
  }
  if (auto doc = harnessconfig::DecodeCodexTOML(*text); !doc.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = fmt::format(
        "codex_config_writable: {} is not valid TOML: {}; fix the syntax error at the reported line "
        "in that file, then rerun `zv doctor --check codex_config_writable`",
        *path, doc.error().Message());
    return {};
  }
  // Opened for appending, neither created nor truncated, and closed at
  // once: the permission test writes nothing.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // Opening is the whole test: a read-only file or file system refuses here, although the read
  // above succeeded.
  if (fd < 0) {
    out.Status = doctor::kWarn;
    out.Evidence = fmt::format("codex_config_writable: {} is not writable: {}", *path,
                               fsutil::NewPathError("open", *path, fsutil::Errno(errno)).Message());
    return {};
  }
  ::close(fd);
  out.Status = doctor::kOK;
  out.Evidence = "codex config writable and valid TOML: " + *path;
  return {};
}

Result<bool> CodexHomeHasUserContent(const std::string& home) {
  // Lstat does not follow links, so a linked home reaches the directory test as a link and is
  // refused there.
  auto info = fsutil::Lstat(home);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return false;
    return info.error();
  }
  if (!info->IsDir()) return Error::New("path is not a directory");
  auto root = fsutil::Root::Open(home);
  if (!root.ok()) {
    // The folder can vanish between the Lstat and this open, and that is treated like a home that
    // was absent from the start.
    if (fsutil::IsNotExist(root.error())) return false;
    return root.error();
  }
  // The listing is taken before the root is closed, and the close result is dropped because
  // nothing was written.
  auto entries = root->ReadDir(".");
  (void)root->Close();
  if (!entries.ok()) return entries.error();
  // A home holding only "tmp" gives false; "tmp" beside config.toml gives true at the second name.
  for (const auto& e : *entries)
    if (e.name != "tmp" && e.name != ".DS_Store") return true;
  return false;
}

// Content or no content are both OK and differ only in the evidence text. A warning comes only
// from a home that cannot be resolved or inspected.
Error CodexInstallProvenanceCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out.Name = Name();
  if (!CodexEnabled) return Disabled(out);
  auto home = DoctorCodexHome(CodexHome);
  if (!home.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "codex_install_provenance: cannot resolve codex home: " + home.error().Message();
    return {};
  }
  auto content = CodexHomeHasUserContent(*home);
  if (!content.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "codex_install_provenance: cannot inspect codex home " + *home + ": " +
                   content.error().Message();
    return {};
  }
  out.Status = doctor::kOK;
  out.Evidence = *content ? "Codex home " + *home +
                                " is a shared user-owned root; whole-home provenance is not required"
                          : "Codex home is absent or empty; whole-home provenance is not applicable";
  return {};
}

Error CodexMCPRegistrationCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out.Name = Name();
  // Each exit below calls this once, so the four keys are present whatever the outcome. The path
  // is empty on the exits where none was resolved.
  auto details = [&](const std::string& path, bool registered, const std::string& state) {
    out.Details["codex_config_path"] = json::Value(path);
    out.Details["codex_mcp_server"] = json::Value(kMCPServerName);
    out.Details["codex_mcp_registered"] = json::Value(registered);
    out.Details["codex_config_state"] = json::Value(state);
  };
  if (!CodexEnabled) {
    details("", false, "adapter_disabled");
    return Disabled(out);
  }
  auto path = DoctorConfigPath(ConfigPath);
  if (!path.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "codex_mcp_registration: cannot resolve config path: " + path.error().Message();
    details("", false, "config_path_error");
    return {};
  }
  // Existence is settled before the registration probe, so a config that was never created is
  // skipped instead of being reported as malformed.
  if (auto info = fsutil::Stat(*path); !info.ok()) {
    if (fsutil::IsNotExist(info.error())) {
      out.Status = doctor::kSkip;
      out.Evidence = "codex config not yet created (run `zv kit init --target codex`)";
      details(*path, false, "config_missing");
    } else {
      out.Status = doctor::kWarn;
      out.Evidence = "codex_mcp_registration: stat " + *path + ": " + info.error().Message();
      details(*path, false, "config_unreadable");
    }
    return {};
  }
  // A placeholder that both branches below overwrite; it gives the variable a value before the
  // source is chosen.
  Result<bool> registered = Error::New("unset");
  if (IsRegisteredFn) {
    registered = IsRegisteredFn(*path);
  } else {
    // The built-in probe takes the folder, while the injected function takes the config file's own
    // path. Its richer result is narrowed to a bool, with the error carried over, so the code
    // below handles both sources alike.
    auto probe = IsMCPServerRegistered(pathx::Dir(*path));
    registered = probe.ok() ? Result<bool>(probe->registered) : Result<bool>(probe.error());
  }
  if (!registered.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "codex_mcp_registration: config is malformed or unreadable: " +
                   registered.error().Message();
    details(*path, false, "config_invalid");
    return {};
  }
  if (*registered) {
    out.Status = doctor::kOK;
    out.Evidence = "Zolvane MCP runtime registered in " + *path;
    details(*path, true, "registered");
    return {};
  }
  // Reached only with a readable config that lacks the server. The kit names decide between
  // "not_needed" and a warning, and are then listed in the warning.
  std::vector<std::string> global;
  for (const CodexNativeKit& k : InstalledCodexNativeKits(ctx, ZolvaneHome)) global.push_back(k.Name);
  if (global.empty()) {
    out.Status = doctor::kOK;
    out.Evidence = "Zolvane MCP runtime not registered in " + *path +
                   "; no global Codex kit routes its agents through it (project installs give "
                   "Codex their agents natively)";
    details(*path, false, "not_needed");
    return {};
  }
  out.Status = doctor::kWarn;
  out.Evidence = "Zolvane MCP runtime not registered in " + *path +
                 " — Codex cannot dispatch the agents of the global kit(s) " +
                 strutil::Join(global, ", ") + " until [mcp_servers.zv-agent-runtime] is present.";
  out.FixCmd = "zv codex-agent-runtime register";
  details(*path, false, "missing_server");
  return {};
}

}  // namespace zv::codex

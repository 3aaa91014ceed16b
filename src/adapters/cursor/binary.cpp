#include "adapters/cursor/binary.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/fsutil/errors.h"
#include "runtime/fsutil/file.h"

namespace zv::cursor {

namespace {

using strutil::Quote;

// Why a launcher's script cannot be used, or no error.
Error ScriptProblem(const std::string& path) {
  Result<fsutil::FileInfo> info = fsutil::Stat(path);
  if (!info.ok()) return info.error();
  if (info->IsDir()) return Error::New("path is a directory");
  return {};
}

procx::RunSpec PowerShell(const std::string& script, const std::vector<std::string>& args) {
  procx::RunSpec spec;
  spec.program = "powershell.exe";
  spec.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
               "-File",   script};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

}  // namespace

const Error& ErrBackendMissing() {
  static const Error e = Error::Sentinel("cursor: backend missing");
  return e;
}

Result<std::string> ResolveBinary(const LookPathFunc& look_path, const EnvFunc& env) {
  std::optional<std::string> raw;
  if (env) {
    raw = env(kBinaryVariable);
  } else if (const char* v = std::getenv(kBinaryVariable)) {
    raw = std::string(v);
  }
  std::string value(strutil::TrimSpace(raw.value_or("")));
  bool set = !value.empty();
  if (set) {
    std::string why;
    if (value.find("..") != std::string::npos) {
      why = "traversal sequence not allowed";
    } else if ((value.find('/') != std::string::npos || value.find('\\') != std::string::npos) &&
               !pathx::IsAbs(value)) {
      why = "must be an absolute path or a bare command name";
    }
    if (!why.empty()) {
      return Errorf("{}: {} rejected: {}", ErrBackendMissing(), kBinaryVariable, why);
    }
  }
  std::string name = set ? value : "agent";
  Result<std::string> found = look_path ? look_path(name) : procx::LookPath(name);
  if (found.ok()) return found;
  if (set) {
    return Errorf("{}: {} executable {} not found: {}", ErrBackendMissing(), kBinaryVariable,
                  Quote(name), found.error());
  }
  return Errorf("{}: backend binary {} not found on PATH and {} is unset: {}", ErrBackendMissing(),
                Quote(name), kBinaryVariable, found.error());
}

Result<procx::RunSpec> NewCommandContext(const std::string& program,
                                         const std::vector<std::string>& args) {
  std::string lower = strutil::ToLower(program);
  if (strutil::HasSuffix(lower, ".bat") || strutil::HasSuffix(lower, ".cmd")) {
    std::string sibling = program.substr(0, program.size() - 4) + ".ps1";
    if (Error why = ScriptProblem(sibling)) {
      return Errorf("{}: Cursor Windows launcher {} requires sibling {}: {}", ErrBackendMissing(),
                    Quote(program), Quote(sibling), why);
    }
    return PowerShell(sibling, args);
  }
  if (strutil::HasSuffix(lower, ".ps1")) {
    if (Error why = ScriptProblem(program)) {
      return Errorf("{}: Cursor PowerShell launcher {} is unavailable: {}", ErrBackendMissing(),
                    Quote(program), why);
    }
    return PowerShell(program, args);
  }
  procx::RunSpec spec;
  spec.program = program;
  spec.args = args;
  return spec;
}

}  // namespace zv::cursor

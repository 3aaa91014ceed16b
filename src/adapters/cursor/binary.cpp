/*
 * Locates the Cursor agent program and turns a program path with its arguments into a run
 * specification; nothing is started here. The launch form depends on the file suffix, compared
 * without regard to case, and script launchers are checked on disk before a specification is
 * returned. Failures of those checks carry the backend-missing sentinel, so callers can recognise
 * them by it.
 */
#include "adapters/cursor/binary.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "adapters/framework/agentrun.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::cursor {

namespace {

using strutil::Quote;

// Why a launcher's script cannot be used, or no error.
Error ScriptProblem(const std::string& path) {
  // Checks only that the path exists and is not a directory; the script's contents are not read.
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
  // The arguments must come after the script path, because PowerShell hands everything after the
  // -File script to the script itself.
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

}  // namespace

const Error& ErrBackendMissing() {
  static const Error e = Error::Sentinel("cursor: backend missing");
  return e;
}

Result<std::string> ResolveBinary(const LookPathFunc& look_path, const EnvFunc& env) {
  return framework::ResolveAgentProgram({kBinaryVariable, "agent", ErrBackendMissing()}, look_path,
                                        env);
}

Result<procx::RunSpec> NewCommandContext(const std::string& program,
                                         const std::vector<std::string>& args) {
  std::string lower = strutil::ToLower(program);
  if (strutil::HasSuffix(lower, ".bat") || strutil::HasSuffix(lower, ".cmd")) {
    // Both suffixes are four characters long. The cut is made on the original path, not the
    // lowered one, so "Agent.CMD" becomes "Agent.ps1" with its case kept.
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

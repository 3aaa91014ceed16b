// Exec targets: a grant narrowed from "this agent" to "this program, through
// this one environment variable". The target names the variable, the
// program's absolute, link-resolved path and its content hash; a script
// started through `#!/usr/bin/env <interpreter>` also pins the interpreter
// found on the search path, in a combined digest.
//
// On Linux a bare name is searched as given in the absolute PATH entries
// and must be a regular executable file; there is no extension test (a
// shell script is refused by its `#!` line). The child's PATH is the
// interpreter's folder, then /usr/local/bin:/usr/bin:/bin.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::secrets {

const Error& ErrProgramCannotReceive();  // "secrets: invalid grant: program cannot receive a secret"
const Error& ErrEnvCannotCarry();        // "secrets: invalid grant: environment variable cannot carry a secret"
const Error& ErrProgramNotFound();       // "secrets: program not found"
const Error& ErrNestedShebang();         // "unreadable, refused or nested #! program"

struct ExecTarget {
  std::string Env, Path, Hash;
  bool IsZero() const { return Env.empty() && Path.empty() && Hash.empty(); }
  bool operator==(const ExecTarget&) const = default;
};

struct EnvInterpreterPin {
  std::string candidate;  // as found on the search path
  std::string resolved;   // links resolved
  fsutil::FileInfo info;
  std::string hash;
  std::string script_hash;
};

struct ResolvedExec {
  ExecTarget Target;
  std::optional<fsutil::FileInfo> Info;
  bool Interpreter = false;
  // The name of the language runtime that runs the program, its version
  // digits dropped ("python", "node"): the program itself, or the
  // interpreter its #! line names. Empty for a native program.
  std::string Runtime;
  // The interpreter a #! script names, links resolved; empty otherwise.
  std::string InterpreterPath;
  std::string SearchDir;
  std::shared_ptr<const EnvInterpreterPin> env_interpreter;
  // A #! script: it runs from a sealed copy of its bytes.
  bool Script = false;
};

// Text that holds NUL, a control, C1, a line separator or a bidi control
// (invalid UTF-8 decodes as U+FFFD, which passes).
bool HasUnsafeTextRune(std::string_view text);

// The path with every link resolved, absolute.
Result<std::string> ResolveLinks(const std::string& path);

Error ValidateExecEnvName(std::string_view name);
std::vector<std::string> ExecScopeWarnings(const ExecTarget& target);
// Whether the program's base name is a language runtime (python, node, ...).
bool IsInterpreterProgram(std::string_view path);
// The checks of a recorded target; the zero target passes.
Error ValidateExecTarget(const ExecTarget& target);
Result<ResolvedExec> ResolveExecTarget(std::string_view program, std::string_view search_path, std::string_view env);
Result<std::string> LocateExecPath(std::string_view program, std::string_view search_path);
// A #! script runs from a sealed copy that its interpreter reads as
// /dev/fd/N, so what it would load from beside itself is not found. A node
// script with a node_modules folder on node's lookup from its folder, or a
// python script with a module or package beside it, cannot run that way:
// it is refused (exit 2 in the commands) before any value is read, saying
// why and what to grant instead. Every other program passes.
Error RefuseUnreachableModules(const ResolvedExec& r);
// The program (and its pinned interpreter) is still the file resolved.
Error VerifyExecTarget(const ResolvedExec& resolved);
// VerifyExecTarget over a descriptor that stays open: the caller starts an
// ELF program from it (StartVerified), so no file swapped in after the last
// hash can run. The descriptor is close-on-exec.
Result<int> OpenVerifiedExec(const ResolvedExec& resolved);
// execveat of the verified descriptor; returns only on failure.
Error StartVerified(int fd, const std::vector<std::string>& argv, const std::vector<std::string>& env);
// Whether the verified program is an ELF image that can start from its
// descriptor.
bool IsELFHead(std::string_view head);
// A script starts from a private copy sealed against every change: the
// bytes read through `fd` (the descriptor that was hashed), taken only when
// they hash to the checked script hash once more. The kernel runs it
// through its #! line from the copy's descriptor, so its interpreter reads
// /dev/fd/N and no file renamed over or written into the script afterwards
// can run. The descriptor is left open across exec on purpose, since the
// interpreter opens it; it is positioned at the start.
Result<int> SealedScriptCopy(int fd, const ResolvedExec& resolved);
// What zv sets in the environment of the runtime that starts the program,
// so that it loads no code from beside the script or from the user's own
// package folder: python runs in safe-path mode without the user site
// folder (as -I would, the environment being rebuilt anyway), and node keeps
// the main path it is given, which a sealed copy needs.
std::vector<std::string> RuntimeEnv(const ResolvedExec& resolved);

std::vector<std::string> ExecChildEnv(const std::vector<std::string>& parent, std::string_view search_dir,
                                      const std::map<std::string, std::string>& granted);

// The combined digest of a script pinned to an interpreter found through env.
std::string EnvScriptHash(std::string_view script_hash, std::string_view interpreter_path,
                          std::string_view interpreter_hash);

}  // namespace zv::secrets

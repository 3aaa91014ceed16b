// Links on the way to a file a native emit would write. A native emit never
// writes through a link: the checks here stop the prepare at the first link
// found, and the records they return carry the explanation and copy-paste
// repair commands (PowerShell on Windows, a POSIX shell elsewhere).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "base/errors/result.h"

namespace zv::claude_code {

// Whether printed repair commands use the PowerShell forms.
#ifdef _WIN32
inline constexpr bool kWindowsShell = true;
#else
inline constexpr bool kWindowsShell = false;
#endif

// A linked directory below the runtime home.
struct LinkedNativeDirError {
  std::string Path;
  std::string Target;  // absolute, resolved as far as possible; empty when unreadable
  bool TargetMissing = false;
  std::string RuntimeRoot;
  std::string Rerun;  // empty until a caller sets it
  bool Windows = kWindowsShell;

  std::string Error() const;
  std::string PublicHint() const;
  std::string RemediationCommand() const;
  std::string CommandFor(std::string_view rerun) const;
  std::string NextStep() const;
};

enum class LinkedRuntimePathKind { Home, Dir, File };
std::string_view KindName(LinkedRuntimePathKind k);

// A linked Claude home, deeper directory or file.
struct LinkedRuntimePathError {
  LinkedRuntimePathKind Kind = LinkedRuntimePathKind::Home;
  std::string Path;
  std::string Target;
  bool TargetResolved = false;
  std::string RuntimeHome;
  bool Global = false;
  std::string Rerun;  // blank: the default update command
  bool Windows = kWindowsShell;

  std::string Error() const;
  std::string PublicHint() const;
  std::string Why(std::string_view action) const;
  std::string NextStep() const;
  std::string RerunCommand() const;
  std::string RemediationCommand() const;
  std::string RemediationCommandFor(std::string_view rerun) const;
  std::string ReplaceCommand() const;
};

// The records as errors that errors::As finds and that offer the hint.
zv::Error NewLinkedNativeDirError(LinkedNativeDirError e);
zv::Error NewLinkedRuntimePathError(LinkedRuntimePathError e);

// A value for a POSIX shell: unchanged when made only of safe characters,
// else in single quotes.
std::string LinkedPathPosixQuote(std::string_view v);

// Replace command for a linked path; empty when target is empty.
std::string LinkedRuntimePathReplaceCommand(LinkedRuntimePathKind kind, std::string_view path,
                                            std::string_view target, bool copying, bool windows);

// What the checks need from a prepared emission.
struct LinkCheckInput {
  framework::EmitRequest Request;
  std::vector<std::string> StagedRels;  // slash-separated, relative to the home
  bool SkillStoreOn = false;
};

// The runtime home of an emit; empty without one.
struct NativeRuntimeHome {
  std::string Path;
  bool Global = false;
};
Result<NativeRuntimeHome> ClaudeNativeRuntimeHome(const framework::EmitRequest& req);

// The runtime path check (the home, deeper linked directories, a linked
// top-level settings.json) and the native directory check (every directory
// on the way to a planned file). Each returns the first finding.
zv::Error RefuseLinkedRuntimePaths(const LinkCheckInput& in);
zv::Error RefuseLinkedNativeDirs(const LinkCheckInput& in);

// Shared provider files: a linked file, or a linked directory holding it.
zv::Error LinkedSharedFileError(const std::string& path);
zv::Error LinkedSharedFileParentError(const std::string& path);

}  // namespace zv::claude_code

// Recognising a status line command however it is spelled in settings.json:
// the tokenizer of status line commands (the reverse of their quoting), the
// split of a `node <script>` command, and whether two command paths or two
// folders name the same place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/claude_code/context.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::claude_code {

// Tokens without their quotes and escapes. A token that begins with a quote
// is a run of double-quoted and single-quoted pieces (and backslash-escaped
// characters between them), as both the POSIX form and the older
// double-quoted form of the commands are written; none when a quote is not
// closed or a closing quote is followed by anything but a blank or tab.
std::optional<std::vector<std::string>> ParseQuotedCommandTokens(std::string_view command);

// The script of a two-token `node <script>` command.
std::optional<std::string> SplitNodeStatuslineCommand(std::string_view command);

// Byte-equal, or both absolute and equal once cleaned, or both existing
// regular files (no link at the leaf) that are the same file.
bool SameStatuslineCommandPath(const std::string& a, const std::string& b);
bool SameStatuslineCommandToken(const std::string& a, const std::string& b);
bool SameStatuslineDirectory(const std::string& a, const std::string& b);

// A statusLine of exactly "type": "command" and a node command running one
// of the candidate scripts.
bool IsExactProjectPluginStatuslineCommand(const std::string& command,
                                           const std::vector<std::string>& candidates);
bool HasProjectPluginStatuslineRegistration(const SettingsObject& settings,
                                            const std::vector<std::string>& candidates);

}  // namespace zv::claude_code

namespace zv::claude_code {

// The Windows rules of the same comparison, over the system calls they use.
struct WindowsPathPlatform {
  // GetFileAttributesW of a path; a failure carries the Windows error code
  // (2 file not found, 3 path not found).
  std::function<Result<uint32_t>(const std::string& path)> attributes;
  // GetLongPathNameW of a path.
  std::function<Result<std::string>(const std::string& path)> longPath;
  // A look at a path that does not follow a final link: its kind and identity.
  std::function<Result<fsutil::FileInfo>(const std::string& path)> lstat;
};

std::string CleanWindowsCommandPath(std::string_view path);
bool HasWindowsDevicePathPrefix(std::string_view path);
bool WalkWindowsPathReparseComponents(const WindowsPathPlatform& p, const std::string& path,
                                      bool allow_missing);
std::optional<std::string> NonRedirectedWindowsLongPath(const WindowsPathPlatform& p,
                                                        const std::string& path);
bool SameStatuslineCommandPathWindows(const WindowsPathPlatform& p, const std::string& a,
                                      const std::string& b);

}  // namespace zv::claude_code

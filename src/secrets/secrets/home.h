// The secrets home, the direct read of its files, the rules for secret names
// (refs) and the value hint that metadata may carry instead of a value.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/errors/result.h"

namespace zv::secrets {

// The product home (userenv::Home, which refuses a relative ZOLVANE_HOME so
// that secrets never scatter by working directory). Failure:
// "secrets: resolve home: %w"; a home or <home>/secrets that exists and is
// not a safe home (a directory, not a link, owned by the user or root,
// neither group- nor other-writable) is refused with ErrUnsafeHome.
Result<std::string> ZolvaneHome();
// The check ZolvaneHome makes of each folder it trusts: a missing folder is
// fine (the first write creates it, private); one that exists must be a
// directory of this user's (or root's) that no group or other can write.
// Refusals wrap ErrUnsafeHome and name the folder and why.
Error CheckSafeFolder(const std::string& path);

// The whole file through the read that tolerates a concurrent atomic
// replace; a missing file tests as fsutil::IsNotExist.
Result<std::string> ReadFileDirect(const std::string& path);

// The rule for every operation on an existing secret: trimmed, not empty,
// no NUL byte, no "/". Errors wrap ErrInvalidRef.
Result<std::string> ValidateRef(std::string_view ref);
// The rule for a name that Set may create: ValidateRef, then no unsafe
// character, and not a name of the values zv keeps for itself.
Result<std::string> ValidateNewRef(std::string_view ref);

// The names of the values zv keeps for itself in the secrets backend (the
// CI bundle signing keys) start with this; no secret's ref may.
inline constexpr std::string_view kInternalValuePrefix = "zolvane-internal-";

// C0 and C1 controls, line and paragraph separators, bidi embeddings,
// overrides and isolates, and every invisible character. A malformed byte
// counts as U+FFFD, which is not unsafe.
bool HasUnsafeRefRune(std::string_view text);
// Format characters (category Cf), the Hangul fillers and the variation
// selectors.
bool IsInvisibleTextRune(char32_t cp);

// Drops one trailing CR LF, or else one LF.
std::string_view TrimOneLineEnding(std::string_view text);
// The known token prefix the value starts with (after one line ending is
// trimmed) and the rest.
std::pair<std::string_view, std::string_view> SecretPart(std::string_view value);
// The rest's length in characters (bytes when it is not valid UTF-8).
size_t SecretPartChars(std::string_view value);

struct ValueHint {
  std::string hint;    // prefix, "…", last four characters
  std::string reason;  // "short value" or "unprintable value"
};
// Exactly one of hint and reason is set.
ValueHint ComputeValueHint(std::string_view value);

// The known token prefixes, in the order they are tried.
inline constexpr std::string_view kKnownTokenPrefixes[] = {
    "github_pat_", "ghp_", "gho_", "rzp_live_", "sk_live_", "sk_test_", "xoxb-"};

}  // namespace zv::secrets

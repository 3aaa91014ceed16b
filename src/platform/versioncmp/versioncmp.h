// Semantic versions with or without a leading "v".
//
// The grammar is Semantic Versioning 2.0.0 behind a "v", plus the short
// forms vMAJOR and vMAJOR.MINOR (MINOR and PATCH 0, with neither pre-release
// nor build). Build metadata does not take part in precedence. A string that
// is not a valid version sorts below every valid one and equal to every
// other invalid one.
#pragma once

#include <string>
#include <string_view>

namespace zv::versioncmp {

// The version unchanged when it begins with a lower-case "v", else "v" + it.
std::string Canonical(std::string_view version);
// False for empty or blank text; otherwise whether Canonical of it is valid.
bool IsValid(std::string_view version);
// -1, 0 or 1 by precedence of the canonical forms.
int Compare(std::string_view a, std::string_view b);
// The pre-release part with its "-" (v1.2.3-beta.4 gives "-beta.4"), or "".
std::string Prerelease(std::string_view version);
// Empty or "dev", ignoring case and surrounding white space.
bool IsDev(std::string_view version);
// The lower-cased pre-release begins with "-staging" / "-beta".
bool IsStaging(std::string_view version);
bool IsBeta(std::string_view version);

}  // namespace zv::versioncmp

// The coded error of skill sources.
//
// Sources report the failures they can classify with a stable dotted code;
// commands map the code to an outcome. Wrap never refuses a code: an unknown
// one becomes "source.untrusted" with the code given kept in the detail, so a
// caller always meets a known code or a skill tree ("tree.", "identity.") one.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zv::skillsource {

inline constexpr std::string_view kCodeOffline = "source.offline";
inline constexpr std::string_view kCodeRevoked = "source.revoked";
inline constexpr std::string_view kCodeUnauthorized = "source.unauthorized";
inline constexpr std::string_view kCodeNotFound = "source.not_found";
inline constexpr std::string_view kCodeNoStableRelease = "source.no_stable_release";
inline constexpr std::string_view kCodeUntrusted = "source.untrusted";
inline constexpr std::string_view kCodeUnsupported = "source.unsupported";
inline constexpr std::string_view kCodeDigestMismatch = "store.digest_mismatch";

struct Error {
  std::string Code;
  std::string Detail;
  // Code, then ": " and Detail when Detail is not empty.
  std::string Message() const;
};

// True when Wrap keeps the code as it is.
bool IsKnownCode(std::string_view code);

// A new source error with the formatted detail ({} placeholders) wrapping
// cause (which may be empty).
zv::Error WrapDetail(std::string_view code, zv::Error cause, std::string detail);

template <typename... Args>
zv::Error Wrap(std::string_view code, zv::Error cause, fmt::format_string<Args...> f,
               Args&&... args) {
  return WrapDetail(code, std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
zv::Error Errorf(std::string_view code, fmt::format_string<Args...> f, Args&&... args) {
  return WrapDetail(code, zv::Error(), fmt::format(f, std::forward<Args>(args)...));
}

// The code of the first source error in the chain (outermost first); only
// when there is none, the code of the first skill tree error; else "".
std::string CodeOf(const zv::Error& err);

}  // namespace zv::skillsource

// Personal kits: the user's own kits, which extend exact foundation versions
// (kits of the local kits folder, or pinned registry releases) and change
// their skills with include and exclude lists, exposure overrides, overlays,
// forks and brand-new local skills.
//
// The package reads `personal-kit.yaml` behind guards, validates it, edits it
// without losing the user's comments, and resolves it. It only reads: every
// caller that writes does so through the skill store.
//
// This header: the coded error every personal kit operation reports.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/errors/error.h"
#include "base/errors/result.h"

namespace zv::personalkit {

// Codes.
inline constexpr std::string_view kCodeInvalid = "personal_kit.invalid";
inline constexpr std::string_view kCodeUnsupportedVersion = "schema.unsupported_version";
inline constexpr std::string_view kCodeUnresolved = "dependency.unresolved";
inline constexpr std::string_view kCodeAliasCollision = "skill.alias_collision";

// The record behind every personal kit refusal.
struct Error {
  std::string Code;
  std::string Message;

  // "personalkit: <code>: <message>"
  std::string Text() const;
};

zv::Error MakeError(std::string_view code, std::string message);

// The same record built from a fmt template ({} placeholders; quote texts
// with Q first).
template <typename... Args>
zv::Error Refusef(std::string_view code, fmt::format_string<Args...> tmpl, Args&&... args) {
  return MakeError(code, fmt::format(tmpl, std::forward<Args>(args)...));
}

// The first personal kit Error in the chain, or nullptr.
const Error* ErrorOf(const zv::Error& err);

// The dotted code of err: a personal kit Error's first, else the code an
// overlay or skill tree error carries, else "".
std::string CodeOf(const zv::Error& err);

// The "%q" of the messages: double quotes with backslash escapes.
std::string Q(std::string_view s);

}  // namespace zv::personalkit

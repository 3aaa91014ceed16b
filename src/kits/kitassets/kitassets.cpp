/*
 * Turns the text of an asset ref into a checked kit and asset pair, and errors into exit codes.
 * ParseRef expands a short alias first and validates afterwards, so an alias gets no way round the
 * segment rules.
 */
#include "kits/kitassets/kitassets.h"

#include <fmt/core.h>

#include <array>

#include "base/strutil/strutil.h"

namespace zv::kitassets {

namespace {

struct Alias {
  std::string_view name, kit;
};
constexpr std::array<Alias, 3> kAliases = {{{"zv", "core"}, {"zvt", "torvik"}, {"zvc", "velcana"}}};

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

ZV_DEFINE_SENTINEL(ErrInvalidRef,
                   "invalid asset ref: expected <kit>/<asset> with [a-z0-9._-] segments")
ZV_DEFINE_SENTINEL(ErrNotFound, "asset not found")
ZV_DEFINE_SENTINEL(ErrAlreadyInstalled, "asset already installed")

std::string NormaliseShortRef(std::string_view text) {
  // "zvt:plan" becomes "torvik/plan". An unknown prefix is returned unchanged and then fails in
  // ParseRef, because a segment may not contain a colon.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(text);
  const std::string_view head = text.substr(0, colon);
  for (const Alias& a : kAliases)
    if (a.name == head) return std::string(a.kit) + "/" + std::string(text.substr(colon + 1));
  return std::string(text);
}

bool ValidSegment(std::string_view s) {
  // The first character must be a letter or digit, which rules out "..", hidden names and names
  // that look like options.
  if (s.empty() || !LowerAlnum(s[0])) return false;
  for (char c : s)
    if (!LowerAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

Result<Ref> ParseRef(std::string_view text) {
  const std::string normalised = NormaliseShortRef(strutil::TrimSpace(text));
  const std::vector<std::string> parts = strutil::Split(normalised, "/");
  // Exactly two parts are accepted, so "zv:a/b", expanded to "core/a/b", is refused.
  if (parts.size() == 2) {
    const std::string kit(strutil::TrimSpace(parts[0]));
    const std::string asset(strutil::TrimSpace(parts[1]));
    if (ValidSegment(kit) && ValidSegment(asset)) return Ref{kit, asset};
  }
  return Errorf("{}: {}", ErrInvalidRef(), strutil::Quote(normalised));
}

int ExitCodeForError(const Error& err) {
  if (errors::Is(err, ErrInvalidRef())) return 2;
  if (errors::Is(err, ErrNotFound())) return 5;
  if (errors::Is(err, ErrAlreadyInstalled())) return 6;
  return 1;
}

Error CommandError(int code, const Error& cause) {
  // Without a cause the error still needs a text, so code 5 gives "exit 5".
  if (!cause) return Error::New(fmt::format("exit {}", code)).WithExitCode(code);
  return Error::Wrapping(cause.Message(), {cause}).WithExitCode(code);
}

}  // namespace zv::kitassets

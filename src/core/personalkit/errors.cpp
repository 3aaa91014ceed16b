/*
 * Builds the typed personal kit error and reads it back from an error chain, falling back to the
 * overlay layer's code when no such record is found.
 */
#include "core/personalkit/errors.h"

#include "base/strutil/strutil.h"
#include "core/skilloverlay/errors.h"

namespace zv::personalkit {

std::string Error::Text() const { return "personalkit: " + Code + ": " + Message; }

zv::Error MakeError(std::string_view code, std::string message) {
  Error rec{std::string(code), std::move(message)};
  // Rendered before rec is moved into the error below.
  std::string text = rec.Text();
  return zv::Error::Typed<Error>(std::move(text), std::move(rec));
}

const Error* ErrorOf(const zv::Error& err) { return errors::As<Error>(err); }

std::string CodeOf(const zv::Error& err) {
  if (const Error* e = ErrorOf(err)) return e->Code;
  return skilloverlay::CodeDetail(err).code;
}

std::string Q(std::string_view s) { return strutil::Quote(s); }

}  // namespace zv::personalkit

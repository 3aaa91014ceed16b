/*
 * Builds coded overlay errors and reads them back out of an error chain. Both makers meet in one
 * function that stores the record beside its rendered text, so callers can branch on the code and
 * detail without parsing the message.
 */
#include "core/skilloverlay/errors.h"

#include "base/strutil/strutil.h"
#include "install/skilltree/errors.h"

namespace zv::skilloverlay {

std::string Error::Text() const {
  // Empty parts vanish with their punctuation: overlay.conflict, path_exists and a.md without a
  // message give: skilloverlay: overlay.conflict (path_exists) "a.md".
  std::string out = "skilloverlay: " + Code;
  if (!Detail.empty()) out += " (" + Detail + ")";
  if (!Path.empty()) out += " " + Q(Path);
  if (!message.empty()) out += ": " + message;
  return out;
}

zv::Error MakeError(std::string_view code, std::string_view detail, std::string_view path,
                    std::string message) {
  return MakeErrorWithCause(code, detail, path, std::move(message), {});
}

zv::Error MakeErrorWithCause(std::string_view code, std::string_view detail,
                             std::string_view path, std::string message, zv::Error cause) {
  Error rec{std::string(code), std::string(detail), std::string(path), std::move(message)};
  // The text must be rendered before rec is moved from below.
  std::string text = rec.Text();
  std::vector<zv::Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return zv::Error::Typed<Error>(std::move(text), std::move(rec), std::move(causes));
}

const Error* ErrorOf(const zv::Error& err) { return errors::As<Error>(err); }

CodeAndDetail CodeDetail(const zv::Error& err) {
  if (const Error* e = ErrorOf(err)) return {e->Code, e->Detail};
  if (const skilltree::Error* t = skilltree::ErrorOf(err)) return {t->Code, ""};
  return {};
}

std::string Q(std::string_view s) { return strutil::Quote(s); }

}  // namespace zv::skilloverlay

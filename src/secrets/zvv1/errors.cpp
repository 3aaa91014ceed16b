/*
 * Wraps a protocol error as the typed payload of a zv::Error and reads it back through
 * AsProtocolError, whose nullptr CodeOf and MessageOf turn into an empty string.
 */
#include "secrets/zvv1/errors.h"

namespace zv::zvv1 {

std::string Error::Text() const { return "zvv1 " + Code + ": " + Message; }

zv::Error NewErr(std::string_view code, std::string message) {
  Error e{std::string(code), std::move(message)};
  // Rendered first, because e is moved from below.
  std::string text = e.Text();
  return zv::Error::Typed(std::move(text), std::move(e));
}

const Error* AsProtocolError(const zv::Error& err) { return zv::errors::As<Error>(err); }

std::string CodeOf(const zv::Error& err) {
  const Error* e = AsProtocolError(err);
  return e ? e->Code : std::string();
}

std::string MessageOf(const zv::Error& err) {
  const Error* e = AsProtocolError(err);
  return e ? e->Message : std::string();
}

}  // namespace zv::zvv1

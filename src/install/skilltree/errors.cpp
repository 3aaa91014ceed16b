/*
 * Builds coded failures and the quoted text that goes into their messages. MakeError and
 * MakeErrorWithCause fill an Error record, render its message and hand both to zv::Error::Typed,
 * so the text and the record that ErrorOf finds agree.
 */
#include "install/skilltree/errors.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"

namespace zv::skilltree {

std::string Error::Message() const {
  if (Path.empty()) return Code + ": " + Detail;
  return Code + ": " + Q(Path) + ": " + Detail;
}

zv::Error MakeError(std::string code, std::string path, std::string detail) {
  Error rec{std::move(code), std::move(path), std::move(detail)};
  // Rendered before the record is moved into the call below; afterwards its strings could no
  // longer be relied on.
  std::string msg = rec.Message();
  return zv::Error::Typed<Error>(std::move(msg), std::move(rec));
}

zv::Error MakeErrorWithCause(std::string code, std::string path, std::string detail,
                             zv::Error cause) {
  Error rec{std::move(code), std::move(path), std::move(detail)};
  std::string msg = rec.Message();
  std::vector<zv::Error> causes;
  // A cause that tests false adds nothing, so the failure is then built with an empty cause list.
  if (cause) causes.push_back(std::move(cause));
  return zv::Error::Typed<Error>(std::move(msg), std::move(rec), std::move(causes));
}

const Error* ErrorOf(const zv::Error& err) { return errors::As<Error>(err); }

std::string CodeOf(const zv::Error& err) {
  const Error* e = ErrorOf(err);
  return e ? e->Code : std::string();
}

std::string Q(std::string_view s) { return strutil::Quote(s); }

std::string QuoteByte(unsigned char b) {
  switch (b) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    case '\'':
      return "'\\''";
    default:
      break;
  }
  // Only printable ASCII is shown as itself; 0x00, 0x7f and bytes from 0x80 up become two-digit
  // hex escapes such as '\x7f'.
  if (b >= 0x20 && b < 0x7f) return std::string("'") + static_cast<char>(b) + "'";
  return fmt::format("'\\x{:02x}'", b);
}

}  // namespace zv::skilltree

/*
 * Builds coded failures and reads them back from an error chain. Both makers run the detail
 * through RemovePaths before storing it, so the record and the message text carry the same
 * sentence. RemovePaths finds candidates with one compiled pattern, then decides match by match,
 * because a web address or a path below a root marker can fit the pattern too.
 */
#include "core/skillevolve/errors.h"

#include <re2/re2.h>

#include "base/strutil/strutil.h"
#include "core/skillevolve/internal.h"
#include "platform/fsutil/errors.h"

namespace zv::skillevolve {

namespace {

// The character classes of the path pattern, spelled once. A name
// character is anything but white space, quotes, angle brackets, the
// shell's special characters, slashes, backticks and braces.
const std::string& PathPattern() {
  static const std::string pattern = [] {
    const std::string name = R"([^\s"'“”‘’<>|*?\\/`;,{}])";
    const std::string user = R"([^"'“”‘’<>|*?\\/`,;:=+\[\]])";
    const std::string segs = "(?:" + name + "+(?: +" + name + "+)*[\\\\/])*(?:" + name + "+)?";
    // After a users folder the next segment may hold spaces, so "C:\Users\my name" is matched
    // whole. Elsewhere a segment with a space counts only when a separator follows it.
    const std::string drive_body = "(?:(?i:users)[\\\\/]" + user + "*(?:[\\\\/]" + segs + ")?|" + segs + ")";
    const std::string drive = "[A-Za-z]:[\\\\/]" + drive_body;
    const std::string device = R"((?:\\\\[?.]\\|\\\?\?\\|//[?.]/))" "(?:" + drive + "|" + segs + ")";
    const std::string unc = R"((?:\\\\|//))" + name + "+[\\\\/]" + segs;
    const std::string posix = "/(?:" + name + "+(?: +" + name + "+)*/)+(?:" + name + "+)?";
    const std::string home = "~[\\\\/]" + segs;
    const std::string file_url = R"((?i:file):/{2,3}[^\s"'<>]*)";
    const std::string env = R"((?:\$[A-Za-z_]+|\$\{[A-Za-z_]+\}|%[A-Za-z_]+%)[\\/][^\s"'<>]*)";
    // RE2 has no lookbehind, so the character before a path is matched as group 1 and the path as
    // group 2. The groups inside the parts must stay non-capturing, or RemovePaths would read the
    // wrong ones.
    return std::string(R"((^|[^\pL\pN._~/\\-])()") + device + "|" + drive + "|" + unc + "|" + posix +
           "|" + home + "|" + file_url + "|" + env + ")";
  }();
  return pattern;
}

const RE2& PathRE() {
  static const RE2 re(PathPattern());
  return re;
}

bool EndsWithMarker(std::string_view before) {
  for (std::string_view m : {"<project>", "<claude-home>", "<zolvane-home>"})
    if (before.size() >= m.size() && before.substr(before.size() - m.size()) == m) return true;
  return false;
}

}  // namespace

std::pair<std::string, std::vector<std::string>> EvolveError::RemediationInfo() const {
  if (Steps.empty()) return {};
  return {Code, Steps};
}

zv::Error MakeError(std::string_view code, std::string_view detail) {
  EvolveError rec{std::string(code), RemovePaths(detail).first, {}};
  // The text must be taken before rec is moved into the error.
  std::string text = rec.Text();
  zv::Error e = zv::Error::Typed<EvolveError>(std::move(text), std::move(rec));
  return e.WithContractCode(std::string(code));
}

zv::Error MakeErrorWithSteps(std::string_view code, std::string_view detail, std::vector<std::string> steps) {
  if (steps.empty()) return MakeError(code, detail);
  EvolveError rec{std::string(code), RemovePaths(detail).first, steps};
  std::string text = rec.Text();
  zv::Error e = zv::Error::Typed<EvolveError>(std::move(text), std::move(rec));
  return e.WithContractCode(std::string(code)).WithRemediation(std::string(code), std::move(steps));
}

const EvolveError* ErrorOf(const zv::Error& err) { return errors::As<EvolveError>(err); }

std::string CodeOf(const zv::Error& err) {
  const EvolveError* e = ErrorOf(err);
  return e ? e->Code : std::string();
}

std::string ErrKind(const zv::Error& err) {
  if (const auto* p = errors::As<fsutil::PathError>(err)) {
    if (p->err) return p->op + ": " + p->err.Message();
    return p->op;
  }
  return "I/O error";
}

std::pair<std::string, int> RemovePaths(std::string_view text) {
  std::string out;
  int count = ReplaceEach(PathRE(), text, &out, [&](const Match& m) -> std::optional<std::string> {
    std::string_view boundary = m.Groups[1];
    std::string_view path = m.Groups[2];
    // In a web address the colon is the boundary and "//host/x" looks like a network path, so this
    // match is left as it is.
    if (boundary == ":" && path.substr(0, 2) == "//") return std::nullopt;
    size_t path_start = path.data() - text.data();
    // The text before the path includes the boundary ">", so for "<project>/src/a.c" it ends in
    // the whole marker and the path stays.
    if (boundary == ">" && EndsWithMarker(text.substr(0, path_start))) return std::nullopt;
    return std::string(boundary) + "<path>";
  });
  return {std::move(out), count};
}

std::string ShortenID(std::string_view id) {
  // Counted in characters, so a multi-byte id is never cut inside one.
  size_t chars = 0, cut = std::string_view::npos;
  for (size_t i = 0; i < id.size(); ++i) {
    if ((static_cast<unsigned char>(id[i]) & 0xC0) == 0x80) continue;
    // Remembers the byte where the 64th character starts. An id of 64 characters is returned
    // whole; one of 65 becomes 63 characters and the ellipsis, again 64.
    if (chars == 63) cut = i;
    ++chars;
  }
  if (chars <= 64) return std::string(id);
  return std::string(id.substr(0, cut)) + "…";
}

std::string Q(std::string_view s) { return strutil::Quote(s); }

}  // namespace zv::skillevolve

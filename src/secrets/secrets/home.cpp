/*
 * Resolves and checks the folder that holds the secrets, rules on which ref names are acceptable,
 * and cuts a displayable hint out of a secret value. ZolvaneHome hands out a path after
 * CheckSafeFolder has passed both the home and its "secrets" subfolder. ValidateNewRef adds its
 * rules on top of ValidateRef, so whatever it accepts is also accepted by ValidateRef.
 * ComputeValueHint, SecretPart and SecretPartChars share one way of splitting a value, so the
 * length test and the shown tail concern the same text.
 */
#include "secrets/secrets/home.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <vector>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/privatepath/privatepath.h"
#include "secrets/secrets/errors.h"
#include "platform/userenv/userenv.h"

namespace zv::secrets {

namespace {

// Built once, on first use. CheckSafeFolder recognises a refusal by ErrUnsafeHome, so the policy
// must carry that same error.
const privatepath::Policy& HomePolicy() {
  static const privatepath::Policy p{"secrets", ErrUnsafeHome()};
  return p;
}

// Why a folder failed the safe-home check, for the refusal.
std::string UnsafeReason(const std::string& path) {
  // lstat looks at the link itself; stat would follow it and report on the target, and the link
  // case below could not be told.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "it cannot be inspected";
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (!privatepath::TrustedOwner(st.st_uid))
    return fmt::format("it belongs to uid {}, not to you (uid {})", st.st_uid, ::geteuid());
  // Reached by elimination, so a new kind of refusal needs its own test above this line. The mask
  // keeps the permission and special bits, so a folder open to its group prints as 0775.
  return fmt::format("its mode {:04o} lets the group or others write it", st.st_mode & 07777);
}

}  // namespace

Error CheckSafeFolder(const std::string& path) {
  Error e = privatepath::InspectSafeHome(HomePolicy(), path);
  // A missing folder passes just like a good one, so success does not prove that the path exists.
  if (!e || fsutil::IsNotExist(e)) return {};
  // Failing to look is reported apart from a refusal, because the chmod advice below would not
  // help there.
  if (!errors::Is(e, ErrUnsafeHome())) return Errorf("secrets: inspect {}: {}", path, e);
  return Error::Wrapping(fmt::format("{}: {}: {}; use a home of your own that only you can write (chmod go-w, or "
                                     "set ZOLVANE_HOME to another folder)",
                                     ErrUnsafeHome().Message(), path, UnsafeReason(path)),
                         {ErrUnsafeHome()});
}

Result<std::string> ZolvaneHome() {
  auto home = userenv::Home();
  if (!home.ok()) return Errorf("secrets: resolve home: {}", home.error());
  // Grants, trust pins, the index and the ledger are only as good as the
  // folder they live in: one that another user owns or can write is
  // refused before anything in it is read.
  ZV_TRY_STATUS(CheckSafeFolder(home.value()));
  ZV_TRY_STATUS(CheckSafeFolder(pathx::Join({home.value(), "secrets"})));
  return home.value();
}

Result<std::string> ReadFileDirect(const std::string& path) {
  return fsutil::ReadFileSharingReplace(path);
}

Result<std::string> ValidateRef(std::string_view ref) {
  // Callers must go on with the returned text, not their argument: " token " comes back as
  // "token", and only the trimmed form is checked.
  std::string r(strutil::TrimSpace(ref));
  if (r.empty()) return Errorf("{}: empty", ErrInvalidRef());
  if (r.find('\0') != std::string::npos) return Errorf("{}: contains a NUL byte", ErrInvalidRef());
  if (r.find('/') != std::string::npos) return Errorf("{}: contains \"/\"", ErrInvalidRef());
  return r;
}

Result<std::string> ValidateNewRef(std::string_view ref) {
  auto r = ValidateRef(ref);
  if (!r.ok()) return r;
  // These rules apply to new names only. ValidateRef still accepts an old ref with such
  // characters, so it can be read and deleted as the message advises.
  if (HasUnsafeRefRune(r.value()))
    return Errorf(
        "{}: contains a control, bidi, zero-width or line-separator character, which would print "
        "as different text; store the value under a plain name with `zv secrets set` and delete "
        "the old ref",
        ErrInvalidRef());
  if (strutil::HasPrefix(r.value(), kInternalValuePrefix))
    return Errorf("{}: names starting with {} are kept for zv's own values; choose another name", ErrInvalidRef(),
                  kInternalValuePrefix);
  return r;
}

bool IsInvisibleTextRune(char32_t cp) {
  // The Hangul fillers count as letters and the variation selectors as marks in Unicode, so the
  // category test below would miss them.
  if (cp == 0x115F || cp == 0x1160 || cp == 0x3164 || cp == 0xFFA0) return true;
  if ((cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF)) return true;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF;
}

namespace {

bool UnsafeRune(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  // U+2028 and U+2029 have separator categories of their own, not Cf, so they must be named here.
  if ((cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return true;
  return IsInvisibleTextRune(cp);
}

// Decodes one character; a malformed byte reads as U+FFFD of length 1.
size_t NextRune(std::string_view s, char32_t* cp) {
  size_t n = strutil::DecodeRune(s, cp);
  if (n == 0) {
    *cp = 0xFFFD;
    // A length of zero would keep the callers' loops on the same byte forever.
    return 1;
  }
  return n;
}

bool IsCombining(char32_t cp) {
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_MC || c == UTF8PROC_CATEGORY_ME;
}

// An allow list: spaces, controls, format characters, private-use and unassigned code points all
// fall to the default and are refused.
bool IsPrintableClass(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool HasUnsafeRefRune(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    i += NextRune(text.substr(i), &cp);
    if (UnsafeRune(cp)) return true;
  }
  return false;
}

std::string_view TrimOneLineEnding(std::string_view text) {
  // CR LF is tried first, since the LF test would match it too and leave the CR behind. Only one
  // ending goes: "a\n\n" becomes "a\n".
  if (strutil::HasSuffix(text, "\r\n")) return text.substr(0, text.size() - 2);
  if (strutil::HasSuffix(text, "\n")) return text.substr(0, text.size() - 1);
  return text;
}

// Both views point into the caller's value and live no longer than it. "ghp_abc" with a newline
// gives "ghp_" and "abc"; with no known prefix the first view is empty.
std::pair<std::string_view, std::string_view> SecretPart(std::string_view value) {
  std::string_view t = TrimOneLineEnding(value);
  for (std::string_view p : kKnownTokenPrefixes)
    if (strutil::HasPrefix(t, p)) return {t.substr(0, p.size()), t.substr(p.size())};
  return {std::string_view(), t};
}

size_t SecretPartChars(std::string_view value) {
  std::string_view rest = SecretPart(value).second;
  return strutil::ValidUTF8(rest) ? strutil::RuneCount(rest) : rest.size();
}

ValueHint ComputeValueHint(std::string_view value) {
  if (!strutil::ValidUTF8(value)) return {"", "unprintable value"};
  // Only the part after the prefix counts, so "ghp_" and 15 characters is short. This test also
  // guarantees at least 16 runes below, which keeps the subtraction of 4 from wrapping around.
  if (SecretPartChars(value) < 16) return {"", "short value"};
  auto [prefix, rest] = SecretPart(value);
  std::vector<std::pair<size_t, char32_t>> runes;  // offset, code point
  for (size_t i = 0; i < rest.size();) {
    char32_t cp;
    size_t n = NextRune(rest.substr(i), &cp);
    runes.push_back({i, cp});
    i += n;
  }
  size_t first = runes.size() - 4;
  // A combining mark in first place would attach itself to the ellipsis printed before it.
  if (IsCombining(runes[first].second)) return {"", "unprintable value"};
  for (size_t k = first; k < runes.size(); ++k)
    if (strutil::IsSpace(runes[k].second) || !IsPrintableClass(runes[k].second))
      return {"", "unprintable value"};
  ValueHint h;
  // The tail is cut at the byte offset of the fourth rune from the end, so no character is split.
  // "ghp_abcdefghijklmnop" gives "ghp_…mnop" and keeps twelve characters back.
  h.hint = std::string(prefix) + "\xE2\x80\xA6" + std::string(rest.substr(runes[first].first));
  return h;
}

}  // namespace zv::secrets

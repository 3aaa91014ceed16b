/*
 * Turns failed system calls into error values and answers questions about them. An errno or a
 * Windows code becomes a typed error with its message; a path or link error wraps that one,
 * putting the operation and the names before its text and keeping it as the cause. The lookups and
 * the condition tests search the chain of causes, so a bare code and a wrapped one give the same
 * answer.
 */
#include "platform/fsutil/errors.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zv::fsutil {
namespace {

// Only the first letter is lowered, so that the text reads on after "<op> <path>: ", as in "no
// such file or directory". The GNU strerror_r returns the address of the text, which need not be
// buf, so the result is taken from s.
std::string ErrnoText(int code) {
  char buf[256];
  const char* s = ::strerror_r(code, buf, sizeof buf);
  std::string out = s ? s : fmt::format("errno {}", code);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::string WinText(uint32_t code) {
  switch (code) {
    case kWinInvalidFunction:
      return "Incorrect function.";
    case kWinFileNotFound:
      return "The system cannot find the file specified.";
    case 3:
      return "The system cannot find the path specified.";
    case kWinAccessDenied:
      return "Access is denied.";
    case kWinSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case kWinLockViolation:
      return "The process cannot access the file because another process has locked a portion "
             "of the file.";
    case kWinNotSupported:
      return "The request is not supported.";
    case kWinFileExists:
      return "The file exists.";
    case kWinInvalidParameter:
      return "The parameter is incorrect.";
    case kWinAlreadyExists:
      return "Cannot create a file when that file already exists.";
    case kWinIoPending:
      return "Overlapped I/O operation is in progress.";
    case kWinPrivilegeNotHeld:
      return "A required privilege is not held by the client.";
    default:
      // A code without a text here still shows its number: 1000 gives "Windows error 1000".
      return fmt::format("Windows error {}", code);
  }
}

}  // namespace

Error NewPathError(std::string op, std::string path, Error cause) {
  // Formatted before the return statement, which moves op and path away.
  std::string msg = fmt::format("{} {}: {}", op, path, cause.Message());
  return Error::Typed(std::move(msg), PathError{std::move(op), std::move(path), cause}, {cause});
}

Error NewLinkError(std::string op, std::string old_path, std::string new_path, Error cause) {
  std::string msg = fmt::format("{} {} {}: {}", op, old_path, new_path, cause.Message());
  return Error::Typed(std::move(msg),
                      LinkError{std::move(op), std::move(old_path), std::move(new_path), cause},
                      {cause});
}

Error Errno(int code) { return Error::Typed(ErrnoText(code), SysError{code}); }

Error WinErr(uint32_t code) { return Error::Typed(WinText(code), WinError{code}); }

int ErrnoOf(const Error& err) {
  const SysError* e = errors::As<SysError>(err);
  // Real errno values are positive, so the 0 for "none found" never matches a condition such as
  // ENOENT.
  return e ? e->code : 0;
}

uint32_t WinCodeOf(const Error& err) {
  const WinError* e = errors::As<WinError>(err);
  return e ? e->code : 0;
}

const Error& ErrPathTraversal() {
  // A refusal of an unsafe path: reported with the security code.
  static const Error e = Error::Sentinel("fsutil: path traversal rejected")
                             .WithJSONCode("security_violation");
  return e;
}

const Error& ErrPathNotAbsolute() {
  static const Error e = Error::Sentinel("fsutil: path must be absolute");
  return e;
}

const Error& ErrWindowsUnsafeName() {
  static const Error e = Error::Sentinel("fsutil: path component Windows cannot name safely");
  return e;
}

const Error& ErrExist() {
  static const Error e = Error::Sentinel("file already exists");
  return e;
}

// ENOTDIR does not count: looking up "a/b" where "a" is a regular file is a failure, not an
// absence.
bool IsNotExist(const Error& err) {
  if (ErrnoOf(err) == ENOENT) return true;
  uint32_t w = WinCodeOf(err);
  return w == kWinFileNotFound || w == 3;
}

bool IsExist(const Error& err) {
  if (errors::Is(err, ErrExist())) return true;
  if (ErrnoOf(err) == EEXIST) return true;
  uint32_t w = WinCodeOf(err);
  return w == kWinFileExists || w == kWinAlreadyExists;
}

}  // namespace zv::fsutil

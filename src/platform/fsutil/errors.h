// File-system failures as values.
//
// A failed call on one path is a path error (operation, path, cause); one on
// two paths, such as a rename, is a link error (operation, old path, new
// path, cause). Their causes are operating-system errors: an errno here, or a
// Windows error code in the portable Windows logic. Callers find them with
// errors::As and test the well-known conditions with IsNotExist and IsExist.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors/error.h"

namespace zv::fsutil {

// "<op> <path>: <cause>".
struct PathError {
  std::string op;
  std::string path;
  Error err;
};

// "<op> <old> <new>: <cause>".
struct LinkError {
  std::string op;
  std::string old_path;
  std::string new_path;
  Error err;
};

// An errno value; its message is the system's text in lower case.
struct SysError {
  int code = 0;
};

// A Windows error code (or an NT status converted to one).
struct WinError {
  uint32_t code = 0;
};

Error NewPathError(std::string op, std::string path, Error cause);
Error NewLinkError(std::string op, std::string old_path, std::string new_path, Error cause);
Error Errno(int code);
Error WinErr(uint32_t code);

// The first errno in the chain, or 0.
int ErrnoOf(const Error& err);
// The first Windows error code in the chain, or 0.
uint32_t WinCodeOf(const Error& err);

// Windows error codes the file primitives act on.
inline constexpr uint32_t kWinInvalidFunction = 1;
inline constexpr uint32_t kWinFileNotFound = 2;
inline constexpr uint32_t kWinAccessDenied = 5;
inline constexpr uint32_t kWinSharingViolation = 32;
inline constexpr uint32_t kWinLockViolation = 33;
inline constexpr uint32_t kWinNotSupported = 50;
inline constexpr uint32_t kWinFileExists = 80;
inline constexpr uint32_t kWinInvalidParameter = 87;
inline constexpr uint32_t kWinAlreadyExists = 183;
inline constexpr uint32_t kWinIoPending = 997;
inline constexpr uint32_t kWinPrivilegeNotHeld = 1314;

// "fsutil: path traversal rejected": every refusal of the anchored
// operations wraps it.
const Error& ErrPathTraversal();
// "fsutil: path must be absolute".
const Error& ErrPathNotAbsolute();
// "fsutil: path component Windows cannot name safely".
const Error& ErrWindowsUnsafeName();
// "file already exists": the no-replace renames report an occupied name so.
const Error& ErrExist();

// The name does not exist (ENOENT, or Windows file/path not found).
bool IsNotExist(const Error& err);
// The name exists already (EEXIST, ErrExist, or the Windows codes).
bool IsExist(const Error& err);

}  // namespace zv::fsutil

// The coded error of skill trees and skill identities.
//
// Every tree and identity check fails with a zv::Error that carries a
// skilltree::Error record: a dotted code, the tree-relative path concerned and
// a sentence saying what is wrong. Callers find the record anywhere in a chain
// with ErrorOf (or errors::As<skilltree::Error>) and act on its Code.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/errors/result.h"

namespace zv::skilltree {

// Codes of Error.
inline constexpr std::string_view kCodeUnsafePath = "tree.unsafe_path";
inline constexpr std::string_view kCodeNonNFCPath = "tree.non_nfc_path";
inline constexpr std::string_view kCodeCaseCollision = "tree.case_collision";
inline constexpr std::string_view kCodeLimitExceeded = "tree.limit_exceeded";
inline constexpr std::string_view kCodeEmpty = "tree.empty";
inline constexpr std::string_view kCodeUnsupportedEntry = "tree.unsupported_entry";
inline constexpr std::string_view kCodeReadFailed = "tree.read_failed";
inline constexpr std::string_view kCodeIdentityInvalid = "identity.invalid";
inline constexpr std::string_view kCodeReservedPublisher = "identity.reserved_publisher";
inline constexpr std::string_view kCodeReservedAlias = "identity.reserved_alias";

// The record behind every skill tree and identity failure.
struct Error {
  std::string Code;
  // Tree-relative path (or the single segment tested); empty when the
  // failure concerns the whole tree, and for identity failures.
  std::string Path;
  std::string Detail;

  // `code: "path": detail`, or `code: detail` without a path.
  std::string Message() const;
};

// A failure with this record and no cause.
zv::Error MakeError(std::string code, std::string path, std::string detail);
// A failure with this record whose cause (kept for errors::Is) is `cause`.
zv::Error MakeErrorWithCause(std::string code, std::string path, std::string detail,
                             zv::Error cause);

// Builds a failure from a message template: arguments are formatted as by
// fmt::format ({} placeholders); quote texts with Q() before passing them.
// Formerly newError.
template <typename... Args>
zv::Error NewError(std::string code, std::string path, fmt::format_string<Args...> tmpl,
                   Args&&... args) {
  return MakeError(std::move(code), std::move(path),
                   fmt::format(tmpl, std::forward<Args>(args)...));
}

// The first skilltree::Error in the chain of err, or nullptr.
const Error* ErrorOf(const zv::Error& err);
// The code of the first skilltree::Error in the chain, or "".
std::string CodeOf(const zv::Error& err);

// The "%q" of every message of this package.
std::string Q(std::string_view s);
// One byte as a single-quoted character literal ('a', ' ', '\'', '\x00').
std::string QuoteByte(unsigned char b);

}  // namespace zv::skilltree

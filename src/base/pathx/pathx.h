// Lexical path helpers with slash-separated (POSIX) semantics. They never
// touch the file system, and they are what the rest of zv uses instead of
// std::filesystem's operators, whose "/" replaces a path with an absolute
// right-hand side and whose normalisation keeps trailing separators.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::pathx {

// Shortest equivalent path: collapses "//", removes ".", resolves ".." against
// earlier elements, keeps leading ".." of relative paths, "/.." becomes "/".
// An empty result is ".".
std::string Clean(std::string_view p);
// Joins non-empty elements with "/" and cleans; all empty gives "".
std::string Join(std::initializer_list<std::string_view> parts);
std::string JoinAll(const std::vector<std::string>& parts);
// Last element after removing trailing slashes; "" gives ".", "/" gives "/".
std::string Base(std::string_view p);
// All but the last element, cleaned; "." when there is no slash.
std::string Dir(std::string_view p);
// Extension including the dot of the last element ("" when none).
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// A path relative to base that joins to target, lexically; fails when it
// cannot be computed (one absolute and one relative, or base has ".." that
// cannot be undone). Error text: "Rel: can't make <target> relative to <base>".
Result<std::string> Rel(std::string_view base, std::string_view target);
// True when p is relative, not empty, and stays inside its starting folder
// lexically (no leading "..", not absolute). "a/../b" is local, "../a" is not.
bool IsLocal(std::string_view p);
// Splits into elements after cleaning (no empty elements; "/" and "." give
// {}; leading ".." elements stay).
std::vector<std::string> Elements(std::string_view p);
// True when child is base or lies under it, lexically, after cleaning both.
bool IsWithin(std::string_view base, std::string_view child);
// p made absolute against the working directory and cleaned; an absolute p
// is only cleaned. Fails when the working directory cannot be read
// ("getwd: <reason>").
Result<std::string> Abs(std::string_view p);

}  // namespace zv::pathx

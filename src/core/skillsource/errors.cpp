/*
 * Builds source errors whose code is a known one by the time they leave WrapDetail, and reads a
 * code back out of an error chain with CodeOf.
 */
#include "core/skillsource/errors.h"

#include <fmt/format.h>

#include <array>

#include "base/strutil/strutil.h"
#include "install/skilltree/errors.h"

namespace zv::skillsource {

namespace {

// A code constant added to the header needs an entry here too, or WrapDetail will report it as
// "source.untrusted".
constexpr std::array<std::string_view, 8> kKnownCodes = {
    kCodeOffline,         kCodeRevoked,   kCodeUnauthorized, kCodeNotFound,
    kCodeNoStableRelease, kCodeUntrusted, kCodeUnsupported,  kCodeDigestMismatch};

// A bare prefix such as "tree." is not enough; something must follow it.
bool PassedThrough(std::string_view code) {
  for (std::string_view prefix : {std::string_view("identity."), std::string_view("tree.")})
    if (code.size() > prefix.size() && code.substr(0, prefix.size()) == prefix) return true;
  return false;
}

}  // namespace

std::string Error::Message() const { return Detail.empty() ? Code : Code + ": " + Detail; }

bool IsKnownCode(std::string_view code) {
  for (std::string_view k : kKnownCodes)
    if (code == k) return true;
  return PassedThrough(code);
}

zv::Error WrapDetail(std::string_view code, zv::Error cause, std::string detail) {
  Error rec;
  if (IsKnownCode(code)) {
    rec.Code = std::string(code);
    rec.Detail = std::move(detail);
  } else {
    rec.Code = std::string(kCodeUntrusted);
    rec.Detail = fmt::format("unclassified code {}: {}", strutil::Quote(code), detail);
  }
  // Composed here because rec is moved from in the return statement.
  std::string msg = rec.Message();
  std::vector<zv::Error> causes;
  // An empty cause adds no link to the chain.
  if (cause) causes.push_back(std::move(cause));
  return zv::Error::Typed<Error>(std::move(msg), std::move(rec), std::move(causes));
}

std::string CodeOf(const zv::Error& err) {
  if (const Error* e = errors::As<Error>(err)) return e->Code;
  if (const skilltree::Error* t = errors::As<skilltree::Error>(err)) return t->Code;
  return "";
}

}  // namespace zv::skillsource

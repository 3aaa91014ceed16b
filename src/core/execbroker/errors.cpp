/*
 * Builds the broker's failures as a typed record carried by a zv::Error and reads that record back
 * out of a chain, beside small helpers for string lists, timestamps and errno text.
 */
#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/errors/error.h"
#include "core/execbroker/execbroker.h"
#include "core/execbroker/internal.h"

namespace zv::execbroker {

zv::Error MakeError(std::string_view code, std::string detail, zv::Error cause) {
  Error rec{std::string(code), std::move(detail)};
  // The text is taken before rec is moved into the error. The cause travels separately, so it
  // stays out of the text.
  std::string msg = rec.Message();
  std::vector<zv::Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return zv::Error::Typed(std::move(msg), std::move(rec), std::move(causes)).WithJSONCode(std::string(code));
}

Status RequireEnabled() {
  if (sandbox::FlagEnabled()) return {};
  return MakeError(kCodeDisabled,
                   "the skill exec broker is disabled (set ZOLVANE_SKILL_EXEC_BROKER=1 or run "
                   "`zv config prefs set features.skill_exec_broker true`)");
}

const Error* ErrorOf(const zv::Error& err) { return errors::As<Error>(err); }

json::Value StringList(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Whole seconds in UTC: the epoch gives 1970-01-01T00:00:00Z.
std::string SecondsUtc(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Call it straight after the failed call, since a later library call may overwrite errno.
zv::Error ErrnoError(std::string_view what) {
  return zv::Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

std::string CodeOf(const zv::Error& err) {
  const Error* e = ErrorOf(err);
  return e ? e->Code : std::string();
}

}  // namespace zv::execbroker

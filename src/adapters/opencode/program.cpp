#include "adapters/opencode/program.h"

#include <cstdlib>
#include <mutex>

#include "adapters/framework/agentrun.h"
#include "base/ctx/context.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"

namespace zv::opencode {
namespace {

constexpr const char* kBinVar = "ZOLVANE_OPENCODE_BIN";
constexpr const char* kMajorVar = "ZOLVANE_OPENCODE_MAJOR";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> PositiveInt(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return std::nullopt;
  return n;
}

// The part of s from i that reads digits '.' digits; the first run's end.
bool VersionAt(const std::string& s, size_t i, size_t* majorEnd) {
  size_t j = i;
  while (j < s.size() && IsDigit(s[j])) ++j;
  if (j == i || j + 1 >= s.size() || s[j] != '.' || !IsDigit(s[j + 1])) return false;
  *majorEnd = j;
  return true;
}

std::optional<int> ProbeMajorVersion() {
  auto bin = ResolveBinary();
  if (!bin.ok()) return std::nullopt;
  procx::RunSpec spec;
  spec.program = *bin;
  spec.args = {"--version"};
  spec.timeout = std::chrono::milliseconds(5000);
  spec.discard_stderr = true;
  auto out = procx::Run(ctx::Context::Background(), spec);
  if (!out.ok() || !out->ok()) return std::nullopt;
  return ParseMajorVersion(out->out);
}

}  // namespace

const Error& ErrBackendMissing() {
  static const Error e = Error::Sentinel("opencode: backend missing");
  return e;
}

Result<std::string> ResolveBinary(const ProgramLookup& lookup, const EnvReader& env) {
  return framework::ResolveAgentProgram({kBinVar, "opencode", ErrBackendMissing()}, lookup, env);
}

std::optional<int> ParseMajorVersion(const std::string& output) {
  const std::string s(strutil::TrimSpace(output));
  // The leftmost match of (?:^|[^0-9.])v?(\d+)\.\d+(?:\.\d+)?.
  auto groupAt = [&](size_t g) -> std::optional<std::pair<size_t, size_t>> {
    if (g < s.size() && s[g] == 'v') {
      size_t end = 0;
      if (VersionAt(s, g + 1, &end)) return std::make_pair(g + 1, end);
    }
    size_t end = 0;
    if (VersionAt(s, g, &end)) return std::make_pair(g, end);
    return std::nullopt;
  };
  for (size_t j = 0; j <= s.size(); ++j) {
    std::optional<std::pair<size_t, size_t>> hit;
    if (j == 0) hit = groupAt(0);
    if (!hit && j < s.size() && !IsDigit(s[j]) && s[j] != '.') hit = groupAt(j + 1);
    if (hit) return PositiveInt(std::string_view(s).substr(hit->first, hit->second - hit->first));
  }
  return std::nullopt;
}

int DetectMajorVersion() {
  std::string v(strutil::TrimSpace(env::Lookup(kMajorVar).value_or("")));
  if (strutil::HasPrefix(v, "v")) v.erase(0, 1);
  if (auto n = PositiveInt(v)) return *n;
  static std::once_flag once;
  static int detected = 2;
  std::call_once(once, [] {
    if (auto n = ProbeMajorVersion()) detected = *n;
  });
  return detected;
}

}  // namespace zv::opencode

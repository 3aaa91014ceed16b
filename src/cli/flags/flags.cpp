/*
 * Declares the flags shared by commands and reads them back as one UniversalFlags value.
 * RegisterUniversal and FromCmd meet only through the flag names, so a renamed flag must change in
 * both, or it silently reads as false. ResolveBetaChannel separately settles --beta against
 * --channel.
 */
#include "cli/flags/flags.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"

namespace zv::flags {

namespace {
constexpr const char* kEnvYes = "ZV_YES";
constexpr const char* kEnvNoInteractive = "ZV_NO_INTERACTIVE";

// The value of a boolean flag; false when absent or of another type.
bool BoolValue(const cmdtree::FlagSet& fs, std::string_view name) {
  auto v = fs.GetBool(name);
  return v.ok() && *v;
}
}  // namespace

void RegisterUniversal(cmdtree::Command& cmd) {
  cmdtree::FlagSet& fs = cmd.Flags();
  fs.Bool("yes", "y", false, "Assume yes for all prompts");
  fs.Bool("no-interactive", "", false, "Disable interactive prompts (CI-safe)");
  fs.Bool("quiet", "q", false, "Suppress non-error output on stderr");
  fs.Bool("json", "", false, "Emit machine-readable JSON (implies --no-interactive)");
  fs.Bool("verbose", "V", false, "Extra diagnostic output on stderr (loses to --quiet)");
}

// Accepts exactly these spellings; "yes", "on" or " 1" count as false.
bool ParseBoolEnv(std::string_view v) {
  return v == "1" || v == "true" || v == "TRUE" || v == "True";
}

bool BoolFlagWithEnv(const cmdtree::FlagSet& fs, std::string_view name, const char* env_var) {
  const cmdtree::Flag* f = fs.Lookup(name);
  // A flag given on the command line wins even when it is false: "--yes=false" overrides ZV_YES=1.
  if (f && f->Changed) return BoolValue(fs, name);
  const std::optional<std::string> v = env::Lookup(env_var);
  return v && ParseBoolEnv(*v);
}

UniversalFlags FromCmd(cmdtree::Command& cmd) {
  // Brings in persistent flags before the lookups below.
  cmd.MergePersistentFlags();
  const cmdtree::FlagSet& fs = cmd.Flags();
  UniversalFlags u;
  // Only these two flags fall back to the environment.
  u.Yes = BoolFlagWithEnv(fs, "yes", kEnvYes);
  u.NoInteractive = BoolFlagWithEnv(fs, "no-interactive", kEnvNoInteractive);
  u.Quiet = BoolValue(fs, "quiet");
  u.JSON = BoolValue(fs, "json");
  u.Verbose = BoolValue(fs, "verbose");
  return u;
}

Result<std::string> ResolveBetaChannel(bool beta, const std::string& channel, bool channel_given) {
  // Without --beta the channel passes through untouched, neither trimmed nor lowercased.
  if (!beta) return channel;
  if (channel_given) {
    std::string trimmed(strutil::TrimSpace(channel));
    std::string lower = strutil::ToLower(trimmed);
    // A blank channel or " Beta " agrees with --beta and ends as "beta"; "stable" is an error.
    if (!lower.empty() && lower != "beta")
      return Error::New(fmt::format(
          "--beta conflicts with --channel {}; omit --channel or use --channel beta", trimmed));
  }
  return std::string("beta");
}

}  // namespace zv::flags

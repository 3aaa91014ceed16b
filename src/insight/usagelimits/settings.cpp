/*
 * Derives a SettingsDTO from the stored usage_limits section and writes changes back to it. Reads
 * and updates both go through AdvancedEnabled and ProviderEnabled, so they agree on what an unset
 * value means. SaveSettings checks the input first, lets ApplySettingsUpdate edit the section
 * inside config::MutateConfig, and builds its answer from the section that comes back.
 * RecordAutoDisable takes the same path to the file for a single provider. The runtime table
 * decides which ids are known.
 */
#include "insight/usagelimits/settings.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdlib>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::usagelimits {

namespace {

// The stored switch: a bare false with neither time set is what older
// builds wrote by default, and counts as on.
bool AdvancedEnabled(const config::UsageLimitsConfig& c) {
  if (LocalOnlyFromEnv()) return false;
  if (!c.Advanced.Enabled.has_value() || *c.Advanced.Enabled) return true;
  // Either time shows that the user has used the switch, so a stored false then stands.
  return c.OptedOutAt.empty() && c.AckLastAt.empty();
}

// An id missing from the stored map counts as on, so a provider newly added to the runtime table
// starts enabled.
bool ProviderEnabled(const config::UsageLimitsConfig& c, const std::string& id) {
  auto it = c.Advanced.Providers.find(id);
  return it == c.Advanced.Providers.end() || it->second;
}

// An out-of-range value falls back to the default and is not clamped to the nearer bound: 10 and
// 301 both give 60, while 30 and 300 stay as they are.
int64_t EffectiveInterval(int64_t v) {
  return v >= kMinRefreshSeconds && v <= kMaxRefreshSeconds ? v : kDefaultRefreshSeconds;
}

Result<std::string> ConfigPath(std::string_view home) {
  auto path = config::ConfigPathForZolvaneHome(home);
  if (!path.ok()) return Errorf("usage limits: resolve config path: {}", path.error());
  return *path;
}

// Runs inside the MutateConfig callback and relies on SaveSettings having checked the ids and the
// interval. The acknowledgement test comes before the first assignment, so a refusal leaves the
// section unchanged.
Error ApplySettingsUpdate(config::UsageLimitsConfig& c, const SettingsUpdate& u,
                          std::chrono::system_clock::time_point now) {
  // Must be read before Enabled is overwritten below, since both stamps depend on the change from
  // the old state.
  const bool was_on = AdvancedEnabled(c);
  const std::string stamp = FormatUTCSeconds(now);
  if (u.Enabled && !was_on) {
    if (!u.Acknowledged)
      return NewInputError("usage limits: enabling advanced polling requires acknowledging the risks");
    c.AckLastAt = stamp;
  }
  c.Advanced.Enabled = u.Enabled;
  if (u.Enabled) {
    c.OptedOutAt.clear();
  } else if (was_on) {
    // Stamped only when going from on to off; saving off again keeps the first opt-out time.
    c.OptedOutAt = stamp;
  }
  // Rebuilt from the known ids: providers the update doesn't name keep their state, now written
  // out, and stored ids that are no longer known drop out.
  std::map<std::string, bool> providers;
  for (const std::string& id : KnownProviders()) providers[id] = ProviderEnabled(c, id);
  for (const auto& [id, on] : u.Providers) {
    providers[id] = on;
    // Turning a provider on by hand settles an earlier automatic switch-off, so its reason goes
    // too.
    if (on) c.Advanced.AutoDisabled.erase(id);
  }
  c.Advanced.Providers = std::move(providers);
  if (!u.Enabled) c.Advanced.AutoDisabled.clear();
  if (u.RefreshIntervalSeconds != 0) c.RefreshIntervalSeconds = u.RefreshIntervalSeconds;
  if (u.AutoDetectPlan.has_value()) c.Advanced.AutoDetectPlan = u.AutoDetectPlan;
  return {};
}

}  // namespace

// Built once on first use; the returned reference stays valid for the rest of the process.
const std::vector<std::string>& KnownProviders() {
  // Each runtime row's provider, in the table's order.
  static const std::vector<std::string> kProviders = [] {
    std::vector<std::string> out;
    for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
      if (!d.usage_provider.empty()) out.emplace_back(d.usage_provider);
    }
    return out;
  }();
  return kProviders;
}

bool KnownProvider(std::string_view id) {
  for (const std::string& p : KnownProviders())
    if (p == id) return true;
  return false;
}

// The InputError payload is what IsInputError looks for, and exit code 2 travels with the error.
Error NewInputError(std::string message) {
  return Error::Typed(std::move(message), InputError{}).WithExitCode(2);
}

bool IsInputError(const Error& err) { return errors::As<InputError>(err) != nullptr; }

std::chrono::seconds SettingsDTO::RefreshInterval() const {
  return std::chrono::seconds(EffectiveInterval(RefreshIntervalSeconds));
}

// Here a missing id means off, the opposite of ProviderEnabled; SettingsFromConfig has already
// filled in each known id. Available is tested separately because Enabled is derived without
// regard to it.
bool SettingsDTO::ProviderActive(std::string_view id) const {
  if (!Available || !Enabled) return false;
  auto it = Providers.find(std::string(id));
  return it != Providers.end() && it->second;
}

json::Value SettingsDTO::ToJSON() const {
  json::Object o;
  o.Set("available", Available);
  o.Set("enabled", Enabled);
  json::Object providers;
  // Walks the known ids and not the map, so a DTO built by hand still yields one entry per
  // provider, false where it has none.
  for (const std::string& id : KnownProviders()) {
    auto it = Providers.find(id);
    providers.Set(id, it != Providers.end() && it->second);
  }
  o.Set("providers", json::Value(std::move(providers)));
  o.Set("refresh_interval_seconds", RefreshIntervalSeconds);
  if (!AckLastAt.empty()) o.Set("ack_last_at", AckLastAt);
  if (!AutoDisabled.empty()) {
    json::Object ad;
    for (const auto& [id, reason] : AutoDisabled) ad.Set(id, reason);
    o.Set("auto_disabled", json::Value(std::move(ad)));
  }
  o.Set("auto_detect_plan", AutoDetectPlan);
  return json::Value(std::move(o));
}

std::string FormatUTCSeconds(std::chrono::system_clock::time_point t) {
  // Without the floor, fmt would print the clock's fractional digits after the seconds; 12:00:59.9
  // becomes 12:00:59Z.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

// Case and surrounding blanks don't matter, so " Yes " switches polling off; an empty value, "0"
// or any other word leaves the stored setting in force.
bool LocalOnlyFromEnv() {
  const std::optional<std::string> v = env::Lookup("ZOLVANE_USAGE_LIMITS_LOCAL_ONLY");
  if (!v) return false;
  std::string w = strutil::ToLower(strutil::TrimSpace(*v));
  return w == "1" || w == "true" || w == "yes" || w == "on";
}

SettingsDTO SettingsFromConfig(const config::UsageLimitsConfig& c, bool available) {
  SettingsDTO s;
  s.Available = available;
  s.Enabled = AdvancedEnabled(c);
  for (const std::string& id : KnownProviders()) s.Providers[id] = ProviderEnabled(c, id);
  s.RefreshIntervalSeconds = EffectiveInterval(c.RefreshIntervalSeconds);
  s.AckLastAt = c.AckLastAt;
  // Reasons stored for ids outside the runtime table are left out of the DTO but stay in the file.
  for (const auto& [id, reason] : c.Advanced.AutoDisabled)
    if (KnownProvider(id)) s.AutoDisabled[id] = reason;
  s.AutoDetectPlan = c.Advanced.AutoDetectPlan.value_or(true);
  return s;
}

Result<SettingsDTO> LoadSettings(std::string_view home) {
  ZV_ASSIGN_OR_RETURN(std::string path, ConfigPath(home));
  auto cfg = config::LoadConfig(path);
  if (!cfg.ok()) return Errorf("usage limits: load settings: {}", cfg.error());
  return SettingsFromConfig(cfg->UsageLimits, kAdvancedAvailable);
}

Result<SettingsDTO> SaveSettings(std::string_view home, const SettingsUpdate& update,
                                 std::chrono::system_clock::time_point now, bool available) {
  // Only switching on needs an available build; an update that leaves polling off still goes
  // through.
  if (update.Enabled && !available)
    return NewInputError("usage limits: advanced polling is not available in this build");
  for (const auto& [id, on] : update.Providers) {
    (void)on;
    if (!KnownProvider(id))
      return NewInputError(fmt::format("usage limits: unknown provider \"{}\"; want one of {}", id,
                                       strutil::Join(KnownProviders(), ", ")));
  }
  if (update.RefreshIntervalSeconds != 0 && (update.RefreshIntervalSeconds < kMinRefreshSeconds ||
                                             update.RefreshIntervalSeconds > kMaxRefreshSeconds))
    return NewInputError(fmt::format(
        "usage limits: refresh interval {} out of range; want {}..{} seconds",
        update.RefreshIntervalSeconds, kMinRefreshSeconds, kMaxRefreshSeconds));
  ZV_ASSIGN_OR_RETURN(std::string path, ConfigPath(home));
  auto saved = config::MutateConfig(path, [&](config::Config& cfg) {
    return ApplySettingsUpdate(cfg.UsageLimits, update, now);
  });
  if (!saved.ok()) {
    // A refusal from ApplySettingsUpdate passes through unwrapped, so callers still see an
    // InputError with its exit code; other failures get the save prefix.
    if (IsInputError(saved.error())) return saved.error();
    return Errorf("usage limits: save settings: {}", saved.error());
  }
  // The override applies to this answer as well: with it set, Enabled reads false even right after
  // saving true.
  return SettingsFromConfig(saved->UsageLimits, available);
}

Error RecordAutoDisable(std::string_view home, std::string_view provider, std::string_view reason) {
  if (!KnownProvider(provider))
    return NewInputError(fmt::format("usage limits: unknown provider \"{}\"", provider));
  ZV_ASSIGN_OR_RETURN(std::string path, ConfigPath(home));
  auto saved = config::MutateConfig(path, [&](config::Config& cfg) -> Error {
    config::UsageLimitsAdvancedConfig& a = cfg.UsageLimits.Advanced;
    // An empty map means all providers are on; writing them out first leaves the others explicitly
    // on beside the one switched off.
    if (a.Providers.empty())
      for (const std::string& id : KnownProviders()) a.Providers[id] = true;
    a.Providers[std::string(provider)] = false;
    a.AutoDisabled[std::string(provider)] = std::string(reason);
    return {};
  });
  if (!saved.ok()) return Errorf("usage limits: record auto-disable for {}: {}", provider, saved.error());
  return {};
}

}  // namespace zv::usagelimits

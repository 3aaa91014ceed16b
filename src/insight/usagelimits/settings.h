// The usage_limits section of the user's config.yaml: whether advanced
// polling may ask the providers' own usage endpoints, for which providers,
// how long a provider report stays fresh, and whether plan labels from those
// reports are shown.
//
// Polling is on by default. Switching it off is recorded (opted_out_at) so
// that it sticks; switching it back on needs the user's acknowledgement of
// the risks (ack_last_at). ZOLVANE_USAGE_LIMITS_LOCAL_ONLY switches it off
// for one process without touching the file. Every write goes through the
// configuration lock, so saves from different front-ends and an automatic
// switch-off never overwrite each other.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/config/config.h"

namespace zv::usagelimits {

// Known providers, in the runtime table's order (each row's usage_provider):
// the one list that validates provider names.
const std::vector<std::string>& KnownProviders();
bool KnownProvider(std::string_view id);

// Whether this build may poll providers at all.
inline constexpr bool kAdvancedAvailable = true;

inline constexpr int64_t kMinRefreshSeconds = 30;
inline constexpr int64_t kMaxRefreshSeconds = 300;
inline constexpr int64_t kDefaultRefreshSeconds = 60;

// Invalid input from the user: the command layer exits 2 for it.
struct InputError {};
Error NewInputError(std::string message);
bool IsInputError(const Error& err);

struct SettingsDTO {
  bool Available = false;
  bool Enabled = false;
  std::map<std::string, bool> Providers;  // exactly the known providers
  int64_t RefreshIntervalSeconds = kDefaultRefreshSeconds;
  std::string AckLastAt;
  std::map<std::string, std::string> AutoDisabled;  // known providers only
  bool AutoDetectPlan = true;

  std::chrono::seconds RefreshInterval() const;
  bool ProviderActive(std::string_view id) const;
  json::Value ToJSON() const;
};

struct SettingsUpdate {
  bool Enabled = false;
  std::map<std::string, bool> Providers;
  int64_t RefreshIntervalSeconds = 0;  // 0 keeps the stored value
  std::optional<bool> AutoDetectPlan;
  bool Acknowledged = false;
};

// RFC 3339 with whole seconds in UTC, as the settings' times are written.
std::string FormatUTCSeconds(std::chrono::system_clock::time_point t);

// The local-only override of this process.
bool LocalOnlyFromEnv();

// The settings as derived from a stored section (the override applies).
SettingsDTO SettingsFromConfig(const config::UsageLimitsConfig& section, bool available);

// The settings of <home>/config.yaml (empty home: the default file).
Result<SettingsDTO> LoadSettings(std::string_view home);

// Validates the update, then applies it under the configuration lock.
// Refusals are InputErrors and write nothing.
Result<SettingsDTO> SaveSettings(std::string_view home, const SettingsUpdate& update,
                                 std::chrono::system_clock::time_point now,
                                 bool available = kAdvancedAvailable);

// Switches one provider off with the reason word, leaving polling itself
// and its times alone.
Error RecordAutoDisable(std::string_view home, std::string_view provider, std::string_view reason);

}  // namespace zv::usagelimits

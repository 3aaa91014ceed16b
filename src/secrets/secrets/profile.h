// A secret's profile: sixteen optional descriptive fields, each with its
// provenance (origin, author, time); the import source of a value; the
// patch that changes a profile; and the validation every write goes through.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::secrets {

using Time = std::chrono::system_clock::time_point;

// The members, in the order of the profile's JSON object.
enum class ProfileMember {
  kDescription, kProjects, kEnvironment, kProvider, kAccount, kTags, kKind, kUsageHosts,
  kWhenToUse, kWhenNotToUse, kPermissions, kSensitivity, kAliases, kOwner, kExpiresAt, kRotateURL,
};
inline constexpr size_t kProfileMembers = 16;
// The name used in messages ("usage.hosts" for the hosts).
std::string_view ProfileMemberName(ProfileMember m);
// The words the kind and the sensitivity may hold, in the order help lists them.
inline constexpr std::string_view kProfileKinds[] = {"api_key", "token", "password", "private_key", "certificate",
                                                     "connection_string", "webhook_secret", "client_secret", "other"};
inline constexpr std::string_view kProfileSensitivities[] = {"normal", "high"};
bool IsListMember(ProfileMember m);

struct ProfileField {
  std::string text;                // text members
  std::vector<std::string> items;  // list members
  std::string origin;              // "local", "import", or what sync gives
  std::string by;
  Time at{};
  bool Trusted() const { return origin == "local"; }
};

struct Profile {
  std::array<std::optional<ProfileField>, kProfileMembers> fields;

  std::optional<ProfileField>& operator[](ProfileMember m) { return fields[static_cast<size_t>(m)]; }
  const std::optional<ProfileField>& operator[](ProfileMember m) const {
    return fields[static_cast<size_t>(m)];
  }
  bool IsZero() const;
  bool Equal(const Profile& o) const;
  Profile Clone() const { return *this; }  // values: a copy shares nothing
  // Compact JSON of the field values only (provenance cleared).
  std::string SyncFingerprint() const;
  // A copy without every field whose text holds the value (8+ bytes).
  Profile WithoutValueText(std::string_view value) const;
};

struct Source {
  std::string type, path;
  bool IsZero() const { return type.empty() && path.empty(); }
  bool operator==(const Source&) const = default;
};

// A requested change: absent leaves a field alone, present and empty
// clears it, anything else is the new value.
struct PatchMember {
  bool present = false;
  std::string text;
  std::vector<std::string> items;
};
struct ProfilePatch {
  std::array<PatchMember, kProfileMembers> members;
  PatchMember& operator[](ProfileMember m) { return members[static_cast<size_t>(m)]; }
  const PatchMember& operator[](ProfileMember m) const { return members[static_cast<size_t>(m)]; }
  ProfilePatch& SetText(ProfileMember m, std::string text);
  ProfilePatch& SetList(ProfileMember m, std::vector<std::string> items);
  bool IsZero() const;
};

// The normalised patch or the first refusal (wrapping ErrInvalidMetadata).
Result<ProfilePatch> NormalizeProfilePatch(const ProfilePatch& patch);
Result<Source> NormalizeSource(std::string_view type, std::string_view path);
// The profile with the patch applied; unchanged fields keep their
// provenance when the value and origin are the same.
Profile ApplyPatch(const ProfilePatch& patch, const Profile& profile, std::string_view origin,
                   std::string_view by, Time at);
// Refuses a profile or source path that holds the secret's own value.
Error CheckMetadataOmitsValue(const Source& source, std::string_view value, const Profile& profile);
bool HasUnsafeProfileText(const Profile& profile);
std::vector<std::string> UntrustedProfileFields(const Profile& profile);

struct TextField {
  std::string name, text;
  bool searchable = true;
};
std::vector<TextField> ProfileTextFields(const Source& source, const Profile& profile);

// The JSON forms used by the index.
json::Value ProfileToJSON(const Profile& p);
Result<Profile> ProfileFromJSON(const json::Value& v);

}  // namespace zv::secrets

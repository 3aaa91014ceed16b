// Secret profiles: the descriptive fields a secret carries in its payload's
// meta under "profile" (what it is, when to use it, provider, account,
// projects, expiry ...), read by agents and people without the value. Every
// field records who set it, when and how; a receiving device accepts a field
// only when it is unchanged from the record's base or stamped by the
// record's own author at the record's time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors/result.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

enum class ProfileRule { Text, List, Kind, Sensitivity, UTCTime, WebAddress };

struct ProfileKey {
  std::string_view key;
  ProfileRule rule;
  int limit;  // code points, for the rules that have one
};

// The field table, keys in ascending byte order.
const std::vector<ProfileKey>& ProfileKeys();
// The key's row, or nullptr.
const ProfileKey* FindProfileKey(std::string_view key);

// A field's value is a string or, under the list rule, a list of strings.
using ProfileValue = std::variant<std::string, std::vector<std::string>>;

struct ProfileField : Valuer {
  ProfileValue Value_;
  std::string By;   // 16-byte device id, base64url
  int64_t At = 0;   // the TS of the signed record that set it
  std::string Src;  // "local" or "import"
  Value JSONValue() const override;
};

struct Profile : Valuer {
  std::map<std::string, ProfileField, std::less<>> Fields;
  Value JSONValue() const override;
};

Value ProfileValueJSON(const ProfileValue& v);

Result<Profile> ValidateProfile(const Value& v);
// A value under a rule (shared with the relay tools' results); path names it.
Result<ProfileValue> ParseProfileValue(ProfileRule rule, int limit, const Value& v, std::string_view path);
// Valid UTF-8 of 1..limit code points with no control, invisible or
// bidirectional mark.
Result<std::string> AsProfileText(const Value& v, std::string_view path, int limit);

struct ProvenanceResult {
  Profile Accepted;
  std::vector<std::string> Rejected;               // ascending
  std::map<std::string, std::string> Origins;      // key -> "local", "import" or "sync"
};

// Judges the profile carried by a received record against the profile of
// its base (nullptr: none known). base_origins are the origins stored with
// the base; local_device is this device's id ("" when unknown).
ProvenanceResult CheckProfileProvenance(const Profile* base,
                                        const std::map<std::string, std::string>& base_origins,
                                        const Profile& next, std::string_view local_device,
                                        const SignedRecord& record);

// Both encode canonically and the encodings are the same bytes.
bool CJSONEqual(const Value& a, const Value& b);

// The meta members carried into a new payload unchanged: everything but
// the keys the profile, policy and item ids own, under any spelling of a
// profile key.
Object CarryForwardMeta(const Object* meta);

}  // namespace zv::zvv1

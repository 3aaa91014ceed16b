/*
 * Translates profile fields between their local and wire forms through one table, kSlots, which
 * ties each wire key to a local member. Outbound, WireProfileFromLocal compares local values with
 * the base and decides whose stamp each field carries. Inbound, PayloadProfile validates what a
 * payload holds, LocalProfileFromWire rebuilds the local form, and KeepUnsyncableFields merges in
 * what only this device has. ValidateOne applies the protocol's rules to a single field, so one
 * refused value does not cost the others.
 */
#include "secrets/secretsync/profilewire.h"

#include <array>
#include <chrono>
#include <utility>

#include "secrets/zvv1/envelope.h"

namespace zv::secretsync {

namespace {

using M = secrets::ProfileMember;

// Sorted by wire key: every loop over a profile runs in this order.
constexpr std::array<ProfileSlot, 16> kSlots = {{
    {"account", M::kAccount, false},
    {"aliases", M::kAliases, true},
    {"description", M::kDescription, false},
    {"environment", M::kEnvironment, false},
    {"expires_at", M::kExpiresAt, false},
    {"kind", M::kKind, false},
    {"owner", M::kOwner, false},
    {"permissions", M::kPermissions, true},
    {"projects", M::kProjects, true},
    {"provider", M::kProvider, false},
    {"rotate_url", M::kRotateURL, false},
    {"sensitivity", M::kSensitivity, false},
    {"tags", M::kTags, true},
    {"usage_hosts", M::kUsageHosts, true},
    {"when_not_to_use", M::kWhenNotToUse, false},
    {"when_to_use", M::kWhenToUse, false},
}};

secrets::Time FromMillis(int64_t ms) {
  // Saturates: a stamp past what the clock type holds (about 2262) keeps
  // the latest time it can.
  using D = secrets::Time::duration;
  // The limit is compared in milliseconds, before the conversion, because converting a larger
  // count would overflow. With a nanosecond clock duration it is 9223372036854 ms.
  constexpr int64_t kMaxMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(D::max()).count();
  if (ms > kMaxMS) return secrets::Time::max();
  return secrets::Time(std::chrono::duration_cast<D>(std::chrono::milliseconds(ms)));
}

// A one-field profile checked by the protocol's rules.
Result<zvv1::ProfileField> ValidateOne(std::string_view key, const zvv1::ProfileField& f) {
  // The validator takes whole profiles, so the field is wrapped in an object with one key. What is
  // returned comes from the validated profile, not from f.
  zvv1::Object o;
  o.emplace(std::string(key), f.JSONValue());
  ZV_ASSIGN_OR_RETURN(zvv1::Profile p, zvv1::ValidateProfile(zvv1::Value(std::move(o))));
  return p.Fields.begin()->second;
}

}  // namespace

std::span<const ProfileSlot> ProfileSlots() { return kSlots; }

const ProfileSlot* FindProfileSlot(std::string_view key) {
  // The returned pointer refers to the static table and stays valid for the whole run.
  for (const ProfileSlot& s : kSlots)
    if (s.key == key) return &s;
  return nullptr;
}

ProfileSlot::got ProfileSlot::get(const secrets::Profile& p) const {
  const auto& f = p[member];
  if (!f) return {};
  got out;
  out.present = true;
  out.origin = f->origin;
  if (list) {
    out.value = f->items;
  } else {
    out.value = f->text;
  }
  return out;
}

void ProfileSlot::set(secrets::Profile& p, std::string_view origin,
                      const zvv1::ProfileField& f) const {
  secrets::ProfileField out;
  if (list) {
    if (const auto* items = std::get_if<std::vector<std::string>>(&f.Value_)) out.items = *items;
  } else {
    if (const auto* text = std::get_if<std::string>(&f.Value_)) out.text = *text;
  }
  out.origin = std::string(origin);
  out.by = f.By;
  out.at = FromMillis(f.At);
  p[member] = std::move(out);
}

// Variant equality compares which alternative is held before the contents, which is why a text and
// a list differ even when both are empty.
bool ProfileValueEqual(const zvv1::ProfileValue& a, const zvv1::ProfileValue& b) { return a == b; }

zvv1::Profile WireProfileFromLocal(const zvv1::Profile* base, std::string_view author,
                                   int64_t at_ms, const secrets::Profile& local) {
  zvv1::Profile out;
  for (const ProfileSlot& slot : kSlots) {
    ProfileSlot::got g = slot.get(local);
    if (!g.present) continue;
    if (base) {
      auto b = base->Fields.find(slot.key);
      // This test has to come before the one on origin: an unchanged field of origin "sync" would
      // otherwise be left out of the record. If the base has owner "ops" stamped by another device
      // at 100 and local still says "ops", that stamp travels on; a local edit to "dev" gets
      // author and at_ms.
      if (b != base->Fields.end() && ProfileValueEqual(b->second.Value_, g.value)) {
        out.Fields.emplace(std::string(slot.key), b->second);
        continue;
      }
    }
    // A value that came from the vault is never re-stamped as ours.
    if (g.origin != "local" && g.origin != "import") continue;
    zvv1::ProfileField f;
    f.Value_ = std::move(g.value);
    f.By = std::string(author);
    f.At = at_ms;
    f.Src = g.origin;
    auto valid = ValidateOne(slot.key, f);
    if (valid.ok()) out.Fields.emplace(std::string(slot.key), std::move(valid).value());
  }
  return out;
}

secrets::Profile LocalProfileFromWire(const zvv1::Profile& wire,
                                      const std::map<std::string, std::string>* origins) {
  secrets::Profile out;
  // Walking the table rather than the wire fields means that a wire key without a slot is not
  // taken over.
  for (const ProfileSlot& slot : kSlots) {
    auto f = wire.Fields.find(slot.key);
    if (f == wire.Fields.end()) continue;
    std::string origin = "sync";
    if (origins) {
      auto o = origins->find(std::string(slot.key));
      if (o != origins->end() && (o->second == "local" || o->second == "import"))
        origin = o->second;
    }
    slot.set(out, origin, f->second);
  }
  return out;
}

secrets::Profile KeepUnsyncableFields(const secrets::Profile& local, const secrets::Profile& head) {
  secrets::Profile out = head.Clone();
  for (const ProfileSlot& slot : kSlots) {
    // The head wins wherever it has the field; local values can only fill gaps.
    if (!local[slot.member] || out[slot.member]) continue;
    zvv1::ProfileField probe;
    probe.Value_ = slot.get(local).value;
    // The stamp only has to satisfy the validator, so that a refusal is down to the value. The
    // probe itself is discarded.
    probe.By = zvv1::RandomID();
    probe.At = 1;
    probe.Src = "local";
    // A value the protocol accepts could have been synced, so the head's
    // lacking it means it was removed there; one it refuses never left
    // this device and stays.
    if (!ValidateOne(slot.key, probe).ok()) out[slot.member] = local[slot.member];
  }
  return out;
}

// Callers rely on three outcomes: no key leaves present false, a valid profile fills profile, and
// an invalid one sets present and invalid. CheckReplayedProfile treats the first as an empty
// profile but raises an audit event for the last.
PayloadProfileResult PayloadProfile(const zvv1::ItemPayload& p) {
  PayloadProfileResult out;
  if (p.Deleted) return out;
  auto it = p.Meta.find("profile");
  if (it == p.Meta.end()) return out;
  out.present = true;
  auto v = zvv1::ValidateProfile(it->second);
  if (v.ok()) {
    out.profile = std::move(v).value();
  } else {
    out.invalid = v.error();
  }
  return out;
}

zvv1::ItemPayload WithCarriedProfile(const zvv1::ItemPayload& p, const zvv1::Profile& carried) {
  if (p.Deleted) return p;
  zvv1::ItemPayload out = p;
  // Value trees are plain data, so the copy above already shares nothing
  // mutable with p.
  PayloadProfileResult own = PayloadProfile(p);
  if (!own.profile) {
    out.Meta.erase("profile");
    return out;
  }
  zvv1::Profile kept;
  for (const auto& [key, f] : carried.Fields) {
    // If carried has owner "ops" and kind "a" while p has owner "ops", kind "b" and tags, only
    // owner is kept, with the stamp from carried.
    auto o = own.profile->Fields.find(key);
    if (o != own.profile->Fields.end() && ProfileValueEqual(o->second.Value_, f.Value_)) {
      kept.Fields.emplace(key, f);
    }
  }
  // Written even when no field was kept, so a payload that had a valid profile still has the key.
  out.Meta["profile"] = kept.JSONValue();
  return out;
}

}  // namespace zv::secretsync

// The conversion between a secret's local profile (secrets::Profile, each
// field with its origin on this device) and the wire profile carried in an
// item payload's meta under "profile" (zvv1::Profile, each field stamped
// with the device that set it, when, and how).
//
// A device stamps only what it changed: a field equal to the base
// revision's travels with the base's stamp, and a value that came from the
// vault is never re-stamped as this device's own. All functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors/result.h"
#include "secrets/secrets/profile.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/profile.h"

namespace zv::secretsync {

// One of the sixteen profile fields: its wire key, the local member it
// binds to, and whether it holds a list of texts.
struct ProfileSlot {
  std::string_view key;
  secrets::ProfileMember member;
  bool list = false;

  // The local field's value, its origin and whether it is present (a list
  // is copied).
  struct got {
    zvv1::ProfileValue value;
    std::string origin;
    bool present = false;
  };
  got get(const secrets::Profile& p) const;
  // Replaces the local field: the wire value when it has the slot's kind
  // (else empty), the given origin, the wire By, and the wire At as Unix ms.
  // The wire Src is not kept.
  void set(secrets::Profile& p, std::string_view origin, const zvv1::ProfileField& f) const;
};

// The sixteen slots in ascending wire-key order; every loop over a profile
// runs in this order.
std::span<const ProfileSlot> ProfileSlots();
// The slot of a wire key, or nullptr.
const ProfileSlot* FindProfileSlot(std::string_view key);

// Texts equal, or lists of the same length with equal items in order; a
// text never equals a list.
bool ProfileValueEqual(const zvv1::ProfileValue& a, const zvv1::ProfileValue& b);

// The wire profile to send for local. base is the wire profile of the
// revision the new record builds on (nullptr: none); author is this
// device's id and at_ms the record's time. Unchanged fields keep the base
// field whole; changed fields of origin "local"/"import" are stamped and
// kept only when the protocol accepts them; anything else is left out.
zvv1::Profile WireProfileFromLocal(const zvv1::Profile* base, std::string_view author,
                                   int64_t at_ms, const secrets::Profile& local);

// The local profile of a wire profile: each field's origin is the one
// origins gives for its key when that is "local" or "import", else "sync".
secrets::Profile LocalProfileFromWire(const zvv1::Profile& wire,
                                      const std::map<std::string, std::string>* origins);

// The profile to keep when a pulled head profile replaces local: the head
// profile, plus those local fields the head lacks whose values the vault
// could never have carried (they fail the protocol's profile rules).
secrets::Profile KeepUnsyncableFields(const secrets::Profile& local, const secrets::Profile& head);

// The wire profile under meta "profile" of p.
struct PayloadProfileResult {
  std::optional<zvv1::Profile> profile;  // set only when present and valid
  bool present = false;                  // the key is there
  Error invalid;                         // the validation error when present and invalid
};
PayloadProfileResult PayloadProfile(const zvv1::ItemPayload& p);

// A copy of p whose profile keeps only the fields of carried that p's own
// valid profile holds with an equal value, each taken whole from carried.
// A payload without a valid profile loses its "profile" key; a deletion is
// returned as it is.
zvv1::ItemPayload WithCarriedProfile(const zvv1::ItemPayload& p, const zvv1::Profile& carried);

}  // namespace zv::secretsync

// The machine's memory of a personal kit's tie to its registry kit: the
// link record state/personal-kits/<name>/vendra.json under the home, and
// the helpers every registry-facing `skills kit` command shares (how a
// personal-kit API failure becomes an exit code, the generation conflict,
// the linked kit the registry no longer shows, the owner commands' target,
// and this machine's own paths the payload scan must not find).
//
// The record is canonical JSON plus one newline. A reader never repairs a
// record it refuses; a writer hands over the bytes it read at the start of
// the command, and replaceKitDoc refuses to overwrite a file that changed
// in between.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::personalkitengine {

inline constexpr std::string_view kKitLinkSchema = "zolvane.personal-kit-vendra-link/v1";
inline constexpr int64_t kMaxKitLinkBytes = 16777216;

struct KitPendingStore {
  std::string revisionDigest;
  int64_t generation = 0;
  std::string idempotencyKey;
  bool operator==(const KitPendingStore&) const = default;
};

struct KitVendraLink {
  std::string schema = std::string(kKitLinkSchema);
  std::string personalKit;  // "local/<name>"
  std::string kit;          // "@<handle>/<name>"
  std::string host;
  std::string handle;
  std::string visibility;
  std::string revisionId;
  int64_t revisionNumber = 0;
  std::string revisionDigest;
  int64_t generation = 0;
  bool active = false;
  std::optional<KitPendingStore> pending;  // NOLINT(readability-identifier-naming)
  // Never written: publish found the digest already effective.
  bool unchanged = false;
  bool operator==(const KitVendraLink& o) const {
    return schema == o.schema && personalKit == o.personalKit && kit == o.kit && host == o.host &&
           handle == o.handle && visibility == o.visibility && revisionId == o.revisionId &&
           revisionNumber == o.revisionNumber && revisionDigest == o.revisionDigest &&
           generation == o.generation && active == o.active && pending == o.pending;
  }
};

// "state/personal-kits/<name>/vendra.json".
std::string KitLinkPath(const std::string& name);
Result<std::string> EncodeKitLink(const KitVendraLink& link);
// The record of local/<name> in data, or the "schema.invalid" refusal.
Result<KitVendraLink> DecodeKitLink(std::string_view data, const std::string& name);

struct RawKitLink {
  std::optional<KitVendraLink> link;  // NOLINT(readability-identifier-naming)
  std::optional<std::string> bytes;
};
Result<RawKitLink> ReadKitLinkRaw(const std::string& home, const std::string& name);

// Replaces the home-relative file rel with data under the kit lifecycle
// lock, in one store transaction of scope ("project" or "global"). With
// before set (nullopt inside: the file was absent) the file must still hold
// it, else "lock.generation_conflict"; without it any content is replaced.
// A file that already holds data is left alone.
Status ReplaceKitDoc(const ctx::Context& ctx, const std::string& scope, const std::string& rel,
                     const std::optional<std::optional<std::string>>& before, const std::string& data);
// Changing a personal kit needs the skill store: the refusal (exit 2) that
// says how to turn it on, or none.
Error RequireKitStore(const ctx::Context& ctx);
// The preview feature skill_overlays: an explicit setting decides, else on.
bool SkillOverlaysEnabled();

// The record written through replaceKitDoc, after the store check; the
// failure classified. On success before holds the new bytes.
Status SaveKitLink(const ctx::Context& ctx, const std::string& name,
                   std::optional<std::string>& before, const KitVendraLink& link);

// A personal-kit API failure as an exit code and envelope code.
Error KitApiError(const Error& err);
// exit 6 "conflict" around "lock.generation_conflict: <detail>".
Error KitConflict(std::string detail);
Error LinkedKitMissing(const Error& err, const std::string& name, const std::string& kit);

struct KitOwnerTarget {
  RawKitLink raw;  // NOLINT(readability-identifier-naming)
  std::string kit;
};
// --kit, else the record's kit; checked before any network call.
Result<KitOwnerTarget> OwnerTarget(const std::string& name, const std::string& kitFlag);
Error OwnerApiError(const Error& err, const std::string& name, const std::string& kit);

// This machine's home, user home, working directory and kits directory,
// absolute, each also with forward slashes; duplicates and short paths out.
std::vector<std::string> MachineStrings(const std::string& kitsDir);

}  // namespace zv::personalkitengine

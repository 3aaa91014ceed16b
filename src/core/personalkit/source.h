// Where a personal kit's skills come from: the foundation sources (which
// kits exist, what one kit version ships, what one shipped skill holds) and
// the brand-new local skills in the personal kit's own folder.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/kitsource/kitsource.h"
#include "core/personalkit/manifest.h"
#include "core/skilloverlay/tree.h"

namespace zv::personalkit {

inline constexpr std::string_view kOriginLocalDev = "local-dev";
inline constexpr std::string_view kTrustLocalUnverified = "local-unverified";
inline constexpr size_t kMaxSkillFiles = 4096;
inline constexpr int64_t kMaxSkillFileBytes = 33554432;
inline constexpr int64_t kMaxSkillBytes = 268435456;

struct SkillRef {
  std::string Identity;
  std::string Alias;
  std::string OwnerKit;  // the kit of the extends chain that provides it
  bool operator==(const SkillRef&) const = default;
};

struct KitInfo {
  std::string ID;
  std::string Version;
  std::string Origin;
  std::string Trust;
  std::string Tier;  // left out of the JSON when empty
  bool Revoked = false;
  std::vector<SkillRef> Skills;  // sorted by identity

  // Members id, version, origin, trust, tier (when set), revoked (when
  // true), skills.
  json::Value ToJSON() const;
};

class FoundationSource {
 public:
  virtual ~FoundationSource() = default;
  virtual Result<std::vector<std::string>> InstallableKits(const ctx::Context& ctx) const = 0;
  virtual Result<KitInfo> Kit(const ctx::Context& ctx, std::string_view id) const = 0;
  virtual Result<skilloverlay::Tree> SkillTree(const ctx::Context& ctx, std::string_view kit,
                                               std::string_view identity) const = 0;
};

// The foundation source over a local kits folder. Each kit is described
// once (its whole extends chain is loaded for that) and kept; a kit changed
// on disk afterwards is not seen again by this source.
class KitsDirSource final : public FoundationSource {
 public:
  static Result<std::unique_ptr<KitsDirSource>> New(const std::string& dir);

  Result<std::vector<std::string>> InstallableKits(const ctx::Context& ctx) const override;
  Result<KitInfo> Kit(const ctx::Context& ctx, std::string_view id) const override;
  Result<skilloverlay::Tree> SkillTree(const ctx::Context& ctx, std::string_view kit,
                                       std::string_view identity) const override;

 private:
  KitsDirSource(std::string dir, std::shared_ptr<const kitsource::Source> src,
                std::unique_ptr<DirView> view)
      : dir_(std::move(dir)), src_(std::move(src)), view_(std::move(view)) {}
  Result<KitInfo> describe(const ctx::Context& ctx, const std::string& id,
                           std::map<std::string, std::string>* paths) const;
  // The kit's record, described on first use; mu_ must be held.
  Result<const KitInfo*> loaded(const ctx::Context& ctx, std::string_view id) const;

  std::string dir_;
  std::shared_ptr<const kitsource::Source> src_;
  // The kits folder through an anchored view: no skill read leaves it.
  std::unique_ptr<DirView> view_;
  mutable std::mutex mu_;
  mutable std::map<std::string, KitInfo, std::less<>> kits_;
  // Kit id -> identity -> the skill folder's slash path in the kits folder.
  mutable std::map<std::string, std::map<std::string, std::string>, std::less<>> paths_;
};

// Which installable kits ship each skill identity (in the source's kit
// order), and the identities the composition kit "core" owns. The first
// error of the source is returned as it is.
struct Shipped {
  std::map<std::string, std::vector<std::string>> kits;
  std::set<std::string> core_owned;
};
Result<Shipped> ShippedBy(const ctx::Context& ctx, const FoundationSource& source);

// A local skill entry checked, then its folder read.
Result<skilloverlay::Tree> LoadLocalSkill(const DirView& dir, const LocalSkill& skill);
// The skill folder at the slash path dir of the view, every component a
// plain folder, read whole within the skill limits.
Result<skilloverlay::Tree> LoadSkillDir(const DirView& view, std::string_view dir,
                                        std::string_view identity);
// A file's bytes, refused when it holds more than cap bytes.
Result<std::string> ReadCapped(const DirView& view, std::string_view path, int64_t cap);

}  // namespace zv::personalkit

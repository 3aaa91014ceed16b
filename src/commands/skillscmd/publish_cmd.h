// skills publish, visibility, unpublish and restore: the publisher's side
// of the registry. None of them writes local state or takes a lock; a
// concurrent change is settled by one more read of the release list, never
// by retrying the change.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "cli/render/renderer.h"
#include "commands/skillscmd/release_api.h"

namespace zv::skillscmd {

struct SkillPublishData {
  std::string Identity, Version, Channel, Visibility, ReleaseDigest, ArtifactDigest, State;
  bool Created = false, Replayed = false;
  int64_t Files = 0, ArchiveBytes = 0;
  std::vector<std::string> Findings, Warnings;
  json::Value ToValue() const;
  std::string Plain() const;
};

struct PublishArgs {
  std::string dir, name, version, channel = "stable", visibility;
  bool visibilityGiven = false;
};

// What publish does around the registry: the API opener (called only once
// every local check has passed) and the warning diagnostics.
struct publishDeps {
  std::function<Result<skilltransition::ReleaseAPIPtr>()> open;  // NOLINT(readability-identifier-naming)
  std::function<void(const std::string& message, const std::string& hint)> warn;
};

Result<SkillPublishData> PublishSkill(const ctx::Context& ctx, const publishDeps& deps,
                                      const PublishArgs& args);

struct SkillVisibilityData {
  std::string Identity, Visibility, From;
  bool Changed = false;
  std::string ChangedAt;
  json::Value ToValue() const;
  std::string Plain(bool setGiven) const;
};

struct SkillUnpublishData {
  std::string Identity, Action;
  bool Changed = false;
  std::string Version, ReleaseDigest, DeletedAt, RestoreDeadline, RestoreCommand, ChangedAt;
  json::Value ToValue() const;
  std::string Plain() const;
};

struct SkillRestoreData {
  std::string Identity;
  bool Changed = false;
  std::string Visibility, RestoredAt;
  json::Value ToValue() const;
  std::string Plain() const;
};

Result<SkillVisibilityData> SetVisibility(const ctx::Context& ctx, skilltransition::SkillReleaseAPI& api,
                                          const std::string& identity, const std::string& current,
                                          const std::string& requested);
// Formerly `deletePackage`.
Result<SkillUnpublishData> RequestPackageDelete(const ctx::Context& ctx, skilltransition::SkillReleaseAPI& api,
                                         const std::string& identity);
// Formerly `yankRelease`.
Result<SkillUnpublishData> RequestReleaseYank(const ctx::Context& ctx, skilltransition::SkillReleaseAPI& api,
                                       const std::string& identity, const std::string& version);
// Formerly `restorePackage`.
Result<SkillRestoreData> RequestPackageRestore(const ctx::Context& ctx, skilltransition::SkillReleaseAPI& api,
                                        const std::string& identity);

// A view model over a record with a ToValue and a plain text.
class PublisherVM : public render::ViewModel {
 public:
  PublisherVM(std::string kind, json::Value data, std::string plain)
      : kind_(std::move(kind)), data_(std::move(data)), plain_(std::move(plain)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override { return out.Write(plain_); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(plain_); }

 private:
  std::string kind_;
  json::Value data_;
  std::string plain_;
};

}  // namespace zv::skillscmd

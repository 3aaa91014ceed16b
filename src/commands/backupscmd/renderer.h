// The text layouts of the backups commands: the snapshot table, one
// snapshot's details, the restore plan, the prune plan and the verification
// result. Every operation is a pure function of its arguments and the theme;
// pretty and plain output differ only in the theme.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "cli/term/theme.h"
#include "state/backups/store.h"

namespace zv::backupscmd {

using backups::Time;

// What a restore will do, one list per kind of effect.
struct RestorePlan {
  std::string BackupID;
  std::vector<std::string> Restore;
  std::vector<std::string> Keep;
  std::vector<std::string> Skip;
  std::vector<std::string> Remove;
  std::vector<std::string> RemoveTrees;
  std::vector<std::string> AuthorizedRoots;

  // Field names as keys; empty lists as null.
  json::Value ToJSON() const;
};

// One row of the snapshot table and of the prune plan.
struct BackupRow {
  std::string ID;
  Time When{};
  std::string Kind;
  int64_t SizeBytes = 0;
  bool Verified = false;
  bool Unchecked = false;
};

class BackupsRenderer {
 public:
  explicit BackupsRenderer(term::Theme theme) : theme_(std::move(theme)) {}

  std::string RenderList(const std::vector<BackupRow>& rows) const;
  std::string RenderShow(std::string_view id, std::string_view folder, Time created,
                         std::string_view label, int files, int64_t size, bool verified,
                         std::string_view hash, const std::vector<std::string>& bundle_roots) const;
  std::string RenderRestorePlan(const RestorePlan& plan) const;
  std::string RenderPrunePlan(bool dry_run, const std::vector<BackupRow>& kept,
                              const std::vector<BackupRow>& removed) const;
  std::string RenderVerifyResult(std::string_view id, int files, int64_t size, bool ok,
                                 const std::vector<std::string>& mismatches) const;

  // Formerly statusLabel.
  std::string StatusLabel(bool verified) const;
  // Formerly rowStatusLabel.
  std::string RowStatusLabel(const BackupRow& row) const;
  // Formerly planLines.
  std::vector<std::string> PlanLines(std::string_view label, std::string_view marker,
                                     const std::vector<std::string>& items) const;
  // Formerly renderBlock.
  std::string RenderBlock(std::string_view title, const std::vector<std::string>& lines) const;

 private:
  std::string OKGlyph() const;
  std::string WarnGlyph() const;
  std::string InfoGlyph() const;
  term::Theme theme_;
};

// "unknown" for the zero time, else "YYYY-MM-DD hh:mm:ss" in UTC.
// Formerly formatBackupTime.
std::string FormatBackupTime(Time t);
// "%d B" below 1024, else "%.1f KB" (no larger unit).
// Formerly formatBytes.
std::string FormatBytes(int64_t n);
// The first 12 hex digits of SHA-256 over the values joined with "|".
// Formerly manifestFingerprint.
std::string ManifestFingerprint(const std::vector<std::string>& values);

// The plain theme of the text modes: no colour, ASCII, width 72.
term::Theme PlainTheme();

}  // namespace zv::backupscmd

// The doctor checks skill_store_journals and ssot_upgrade: what the skill
// store's transaction journals say about interrupted work, and where the
// move of a home from legacy kit installs into the store stands (the
// committed mode document, an unfinished upgrade, a rollback to the legacy
// layout, a stray folder that looks like a second home).
//
// A journal still on disk is a transaction that stopped or is still running;
// the next mutating command recovers an open or committed one, but one that
// is recovery-required or unreadable needs a person, so that is a failure
// with the runbook line. Both checks only read state files, take no lock and
// repair nothing; every file they cannot read is a line of evidence and the
// check goes on with the next source. Only a home that cannot be resolved
// ends a check early, as "skip".
#pragma once

#include <functional>
#include <string>

#include "base/errors/result.h"
#include "install/doctor/doctor.h"

namespace zv::checks {

using HomeFunc = std::function<Result<std::string>()>;

struct SkillStoreJournalsCheck final : doctor::Check {
  // Empty: the product home (ZOLVANE_HOME, else ~/.zolvane).
  HomeFunc Home;

  std::string Name() const override { return "skill_store_journals"; }
  // Never an error.
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct SSOTUpgradeCheck final : doctor::Check {
  // Empty: the store's mode home (ZOLVANE_HOME, else ~/.zolvane, absolute
  // and clean).
  HomeFunc Home;
  // Empty: the user's home folder, where a stray ".zolvanes" is looked for.
  std::function<std::string()> UserHome;

  std::string Name() const override { return "ssot_upgrade"; }
  // Never an error.
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// "2025-05-04 09:30 UTC": an upgrade's RFC 3339 start in local time with the
// zone's abbreviation; the text unchanged when it does not parse.
std::string UpgradeStartText(const std::string& rfc3339);

}  // namespace zv::checks

// Session statistics answered from the operational store's ingested rows,
// when they are known to give what the transcripts themselves would: the
// read surface is on, every runtime asked about was ingested completely and
// recently, and the sessions the statistics would count are all ingested as
// they are now. Otherwise the wrapped reader (or the caller's own scan)
// answers.
//
//   operationalread::SessionStatsReader reader(home, {}, nullptr);
//   opts.Index = &reader;
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "insight/sessionstats/sessionstats.h"

namespace zv::operationalread {

// "session_stats" (on unless switched off), "session_list", "skill_stats"
// (off unless switched on); ZOLVANE_OPERATIONAL_READ=0 switches all off.
bool SurfaceEnabled(std::string_view surface);

class SessionStatsReader : public sessionstats::IndexReader {
 public:
  SessionStatsReader(std::string home, std::chrono::nanoseconds staleness,
                     sessionstats::IndexReader* inner)
      : home_(std::move(home)), staleness_(staleness), inner_(inner) {}

  zv::Result<std::pair<sessionstats::StatsReport, bool>> ReadSessionStats(
      const ctx::Context& ctx, const sessionstats::Options& opts) override;
  // Readiness is the wrapped reader's: the store itself answers only when
  // it is fresh, so it never makes a missing index ready.
  bool IndexReady(const ctx::Context& ctx) override { return inner_ && inner_->IndexReady(ctx); }
  bool OffersReadiness() const override { return inner_ && inner_->OffersReadiness(); }

 private:
  std::string home_;
  std::chrono::nanoseconds staleness_;  // 0 or less: 24 hours
  sessionstats::IndexReader* inner_;
};

}  // namespace zv::operationalread

// ActivityAPI: the page's activity view and the skill-usage half of its
// insights view.
//
// ListActivity pages the activity feed (the last `limit` events after a
// cursor, oldest first); GetActivityStats counts skill uses over a window,
// from the analytics index when it is fresh and from the feed and Claude
// Code's transcripts when it is not. The activity stream follows the feed
// from the moment it opens: a reader task tails the file into a 32-slot
// queue that drops when full (a page that falls behind loses events rather
// than growing memory without bound), and the stream's task drains the
// queue onto "activity:<id>", then says "closed".
//
// The documents use the page's camel-case members; the feed's detail text
// stays out of them because it may carry paths and error output the page
// does not show.
//
// The insights methods hand the effectiveness documents to the service of
// the home and its answers back unchanged, with the service's errors as
// they are: consent, recording and the store's locking are the service's.
// The bridge adds only what the page cannot: a 10-second limit on a query,
// an id and a time for an evaluation that has none, the stored consent read
// back after a change, and the project looked up by name before insight
// work is created in it.
#pragma once

#include <memory>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/effectiveness/documents.h"
#include "core/effectiveness/service.h"
#include "gui/api/dispatch.h"
#include "gui/api/streams.h"
#include "insight/activitylog/activitylog.h"
#include "insight/skillstats/skillstats.h"

namespace zv::api {

json::Value ActivityEventToDTO(const activitylog::Event& e);
json::Value ActivityStatsToDTO(const skillstats::Stats& s);

class ActivityAPI {
 public:
  // claude_home: Claude Code's home ("" when there is no user home).
  ActivityAPI(ctx::Context app, std::string home, std::string claude_home, EmitFunc emit);

  Result<json::Value> ListActivity(int64_t limit, const std::string& since);
  Result<json::Value> GetActivityStats(const std::string& runtime, const std::string& kit,
                                       const std::string& window, bool require_index);
  Error StartActivityStream(const std::string& id);
  Error StopActivityStream(const std::string& id);

  Result<json::Value> GetInsights(const effectiveness::Query& q) const;
  Result<json::Value> GetInsightEvidence(const std::string& execution_id) const;
  Result<json::Value> SetInsightConsent(const effectivenessmodel::Consent& c) const;
  Error RecordInsightEvaluation(effectivenessmodel::Evaluation e) const;
  Result<json::Value> CompareInsights(const std::string& baseline, const std::string& candidate,
                                      const effectiveness::Query& q) const;
  // runtime: "" (every collectable runtime), "claude-code" or "codex".
  Result<json::Value> CollectInsights(const std::string& runtime) const;
  Result<json::Value> PreviewInsightContribution(const std::string& month) const;
  Result<json::Value> SubmitInsightContribution(
      const effectiveness::ContributionSubmitRequest& r) const;
  Result<json::Value> ListInsightWork(const effectiveness::Query& q) const;
  Result<json::Value> CreateInsightWork(const effectiveness::InsightWorkRequest& r) const;
  Result<json::Value> UpdateInsightWork(const effectiveness::InsightWorkRequest& r) const;
  Result<json::Value> VerifyInsightWork(const effectiveness::VerifyInsightWorkRequest& r) const;

  const std::shared_ptr<StreamHub>& Hub() const { return hub_; }
  const std::string& Home() const { return home_; }

 private:
  std::string home_;
  std::string claudeHome_;
  effectiveness::Service insights_;
  std::shared_ptr<StreamHub> hub_;
};

// Claude Code's home as the activity views read it: ZOLVANE_CLAUDE_HOME,
// else <user home>/.claude, else "".
std::string ResolveActivityClaudeHome();

std::shared_ptr<BoundObject> NewActivityAPIObject(std::shared_ptr<ActivityAPI> api);

}  // namespace zv::api

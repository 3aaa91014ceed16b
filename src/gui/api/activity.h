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
#pragma once

#include <memory>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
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

  const std::shared_ptr<StreamHub>& Hub() const { return hub_; }
  const std::string& Home() const { return home_; }

 private:
  std::string home_;
  std::string claudeHome_;
  std::shared_ptr<StreamHub> hub_;
};

// Claude Code's home as the activity views read it: ZOLVANE_CLAUDE_HOME,
// else <user home>/.claude, else "".
std::string ResolveActivityClaudeHome();

std::shared_ptr<BoundObject> NewActivityAPIObject(std::shared_ptr<ActivityAPI> api);

}  // namespace zv::api

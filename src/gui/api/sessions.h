// SessionsAPI and SessionRedactAPI: the page's sessions view over the
// agents' transcripts of one registered project, and the scrubbing of
// credentials out of stored transcripts.
//
// Every call that names a project resolves it through LookupProjectByName
// first, so a bad name is refused before a transcript is read. Full
// listings go without the summary cache; session lengths use the cached,
// metrics-only listing (the cache is loaded once per object and flushed
// after each such listing) because the page asks for them often and over
// many sessions. The analytics upkeep purges the cache through
// PurgeSummaryCache. The session stream follows one Claude Code transcript
// from its current end; its tail waits for the page rather than dropping a
// message. Redaction previews by default and rewrites only with both apply
// flags, after snapshotting each session folder it will touch.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/dispatch.h"
#include "gui/api/streams.h"
#include "insight/sessionredact/sessionredact.h"
#include "insight/sessions/cache.h"
#include "insight/sessions/sessions.h"
#include "insight/sessionstats/sessionstats.h"

namespace zv::api {

// Absent (null) when the five counts add up to 0.
json::Value SessionUsageToDTO(const sessions::Usage& u);
json::Value SessionSummaryToDTO(const sessions::Summary& s);
json::Value SessionMessageToDTO(const sessions::Message& m);
json::Value SessionDetailToDTO(const sessions::Session& s);
json::Value SessionStatsToDTO(const sessionstats::StatsReport& r);
json::Value SessionRedactReportToDTO(const sessionredact::Report& r);

// Claude Code's home for the sessions view: ZOLVANE_CLAUDE_HOME, else
// <user home>/.claude, else a folder under the temporary directory that
// normally does not exist, so listings come out empty rather than failing.
std::string DefaultSessionsClaudeHome();

class SessionsAPI {
 public:
  SessionsAPI(ctx::Context app, std::string home, std::string claude_home, EmitFunc emit);

  Result<json::Value> ListSessions(const std::string& project);
  Result<json::Value> ListSessionsSince(const std::string& project, int64_t since_ms);
  Result<json::Value> ListSessionLengthsSince(const std::string& project, int64_t since_ms);
  Result<json::Value> GetSession(const std::string& project, const std::string& session,
                                 int64_t limit, int64_t cursor);
  Result<json::Value> GetSessionStats(const json::Object& request);
  Error StartSessionStream(const std::string& id, const std::string& project,
                           const std::string& session);
  Error StopSessionStream(const std::string& id);

  // The summary cache, loaded on first use; null when there is no home.
  sessions::SummaryCache* SessionSummaryCache();
  // Empties the cache and deletes its file; nothing without a cache.
  Error PurgeSummaryCache();

  const std::shared_ptr<StreamHub>& Hub() const { return hub_; }

 private:
  Result<json::Value> List(const std::string& project, int64_t since_ms);

  std::string home_;
  std::string claudeHome_;
  std::shared_ptr<StreamHub> hub_;
  std::once_flag cacheOnce_;
  std::unique_ptr<sessions::SummaryCache> cache_;
};

// The redaction of the home's registered transcripts (request members:
// projects, sessions, apply, confirmApply, redactEmails).
Result<json::Value> RedactSessions(const std::string& home, const json::Object& request);

std::shared_ptr<BoundObject> NewSessionsAPIObject(std::shared_ptr<SessionsAPI> api);
std::shared_ptr<BoundObject> NewSessionRedactAPI(std::string home);

}  // namespace zv::api

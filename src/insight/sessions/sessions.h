// Session listings, summaries, detail paging, the live tail and project
// discovery over the transcripts of Claude Code and Codex.
//
// Every count here takes each agent response once: Claude Code's lines of
// one response (one per content block, same message id and request id) add
// their usage once, a response copied into another session file (a resumed
// session, a subagent file's replay) is counted in the first session that
// holds it, and a forked Codex session counts only what it added after the
// fork (see CodexTotals).
//
// One parser turns a line of either format into one Message, and every
// reader goes through it; the line hot path never builds a JSON tree
// (jsonscan), reads 1 MiB blocks without copying lines, and a listing
// summarises its files on a pool with the answer independent of the thread
// order.
//
// Design: docs/design/sessions.md
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/projectregistry/projectregistry.h"
#include "insight/sessions/locations.h"
#include "insight/sessions/model.h"

namespace zv::sessions {

class SummaryCache;

struct SubagentInvocation {
  std::string Type;
  int Count = 0;
  sessions::Usage Usage;
  bool operator==(const SubagentInvocation&) const = default;
};

struct CommandInvocation {
  std::string Name;
  int Count = 0;
  bool operator==(const CommandInvocation&) const = default;
};

struct SessionMetadata {
  std::string ID;
  std::string ProjectID;
  std::string Source;
  std::string StartedAt;
  std::string EndedAt;
  int MessageCount = 0;
  int64_t DurationMs = 0;
  sessions::Usage Usage;
  int ToolCalls = 0;
  int SkillsUsed = 0;
  int SubagentSpawns = 0;
  bool operator==(const SessionMetadata&) const = default;
};

struct SessionContent {
  std::string Title;
  std::string Model;
  std::string LastMessagePreview;
  int64_t SizeBytes = 0;
  std::string ModifiedAt;
  std::vector<SubagentInvocation> Subagents;
  std::vector<CommandInvocation> Commands;
  sessions::Usage SubagentFileUsage;
  bool operator==(const SessionContent&) const = default;
};

struct Summary {
  std::string ID;
  std::string ProjectID;
  std::string Title;
  std::string Source;
  std::string StartedAt;
  std::string EndedAt;
  int MessageCount = 0;
  std::string Model;
  int64_t DurationMs = 0;
  std::string LastMessagePreview;
  int64_t SizeBytes = 0;
  std::string ModifiedAt;
  sessions::Usage Usage;
  int ToolCalls = 0;
  int SkillsUsed = 0;
  int SubagentSpawns = 0;
  std::vector<SubagentInvocation> Subagents;
  std::vector<CommandInvocation> Commands;
  // What the session's subagent files spent on their own (replays of the
  // parent's responses left out); not part of Usage, which is the main
  // transcript's. Zero unless the subagent files were scanned.
  sessions::Usage SubagentFileUsage;
  bool operator==(const Summary&) const = default;
};

SessionMetadata MetadataOf(const Summary& s);
SessionContent ContentOf(const Summary& s);
Summary Join(const SessionMetadata& m, const SessionContent& c);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped;
// 0 gives "".
std::string UnixNanoRFC3339(int64_t ns);
int64_t UnixNano(std::chrono::system_clock::time_point t);
// The milliseconds from `from` to `to` (negative when `to` is earlier). A
// span too long for the clock's nanoseconds (timestamps centuries apart in
// a damaged transcript) saturates at the longest one instead of wrapping.
int64_t SpanMs(std::chrono::system_clock::time_point from,
               std::chrono::system_clock::time_point to);

// The responses one transcript counted, by response key, for counting a
// response copied into several files once.
// Every key lies in its list's ResponseKeys, side by side, each response
// pointing into it: one allocation per file rather than one per response,
// and nothing for each response to let go (a list of them is freed in one
// step, which the count-once merge does on the caller's thread).
struct CountedResponse {
  sessions::Usage Usage;
  uint64_t Hash = 0;  // ResponseKeyHash of the key, taken by the thread that read the file
  size_t KeyAt = 0, KeySize = 0;  // where in ResponseKeys
};
static_assert(std::is_trivially_destructible_v<CountedResponse>);

// The key of r, a response of the list whose ResponseKeys is `keys`.
inline std::string_view KeyOf(const CountedResponse& r, std::string_view keys) {
  return keys.substr(r.KeyAt, r.KeySize);
}

// The lines of one transcript skipped for a bad token count (negative, too
// large for 64 bits, a fraction or not a number at all).
struct BadTokenLines {
  std::string Path;
  int64_t Lines = 0;
  bool operator==(const BadTokenLines&) const = default;
};

// A summary with the responses it counted.
struct BuiltSummary {
  Summary S;
  std::vector<CountedResponse> Responses;
  std::string ResponseKeys;  // the keys Responses point into
  std::string Path;
  // Lines of this transcript (and of its subagent files) skipped for a bad
  // token count, by file.
  std::vector<BadTokenLines> BadLines;
  // What its subagent folder holds named like a subagent transcript that
  // was left out (a link, a pipe, a device).
  std::vector<LeftOutEntry> LeftOut;
  // Set by a listing: no other summary it made holds any of these keys, so
  // the count-once merge passes over this one. A summary made otherwise,
  // or put beside those of another listing, leaves it false.
  bool KeysAlone = false;
};

struct BuildOptions {
  bool ScanSubagents = true;
  std::chrono::system_clock::time_point SubagentCutoff{};  // zero: none
  // Off: no title or preview is read (the statistics show neither), so no
  // text is decoded but those that can hold a command name.
  bool Previews = true;
};

// Reads one transcript and condenses it; Source is left empty.
BuiltSummary BuildSummary(const std::string& path, const std::string& id,
                          const std::string& project_id, const fsutil::FileInfo& info,
                          const BuildOptions& opts);
// The provider of a model: "anthropic", "openai" or "unknown".
std::string ProviderForModel(std::string_view model);

// Adds one message's metrics to a summary.
void ApplySummaryMetrics(Summary& s, const Message& m);

// Takes each response copied into several summaries away from all but the
// earliest session that holds it (start time, then path). Their Responses
// are used up: each is left empty. Summaries whose keys are alone are
// passed over.
void CountResponsesOnce(std::vector<BuiltSummary>& built);
// The same over lists (ListBuiltForProjects's), as if they were one.
void CountResponsesOnce(std::vector<std::vector<BuiltSummary>>& lists);
// The order that rule goes in over n transcripts: by first timestamp as
// written (a transcript without one last), then by path.
std::vector<size_t> OnceOrder(size_t n, const std::function<std::string_view(size_t)>& started,
                              const std::function<std::string_view(size_t)>& path);
// A 64-bit hash of a response key, for keeping the keys of many
// transcripts compactly; held in memory only, so it may change from one
// build to the next.
uint64_t ResponseKeyHash(std::string_view key);

struct ListOptions {
  SummaryCache* Cache = nullptr;
  std::chrono::system_clock::time_point Since{};  // zero: every file
  bool MetricsOnly = false;
  BuildOptions Build;
  // When set, ListBuiltForProjects adds what the listings of the project
  // folders (in project order, each path once) and of the Codex tree left
  // out; the subagent folders' go to each summary's LeftOut.
  std::vector<LeftOutEntry>* LeftOut = nullptr;
};

// The registered projects a command works on: with no names every entry in
// registry order (a missing registry gives none); with names each looked up
// exactly, sorted by name, the first failure "<what> project <name>: ...".
Result<std::vector<projectregistry::Entry>> ResolveProjects(const ctx::Context& ctx,
                                                            std::string_view home,
                                                            const std::vector<std::string>& names,
                                                            std::string_view what);

// A project's Claude Code and Codex sessions, newest first.
Result<std::vector<Summary>> ListSessions(const ctx::Context& ctx, std::string_view claude_home,
                                          std::string_view project_dir,
                                          std::string_view project_id);
Result<std::vector<Summary>> ListSessionsFromRoots(const ctx::Context& ctx,
                                                   std::string_view claude_home,
                                                   std::string_view codex_root,
                                                   std::string_view project_dir,
                                                   std::string_view project_id);
Result<std::vector<Summary>> ListSessionsCached(const ctx::Context& ctx,
                                                std::string_view claude_home,
                                                std::string_view project_dir,
                                                std::string_view project_id, SummaryCache* cache,
                                                std::chrono::system_clock::time_point since);
Result<std::vector<Summary>> ListSessionMetricsCached(
    const ctx::Context& ctx, std::string_view claude_home, std::string_view project_dir,
    std::string_view project_id, SummaryCache* cache, std::chrono::system_clock::time_point since);
Result<std::vector<Summary>> ListSessionsForDimension(
    const ctx::Context& ctx, std::string_view claude_home, std::string_view project_dir,
    std::string_view project_id, bool subagents, std::chrono::system_clock::time_point cutoff);
// The general form behind the listings: the built summaries with their
// counted responses (before CountResponsesOnce), in listing order.
Result<std::vector<BuiltSummary>> ListBuilt(std::string_view claude_home,
                                            std::string_view codex_root,
                                            std::string_view project_dir,
                                            std::string_view project_id, const ListOptions& opts);
// The same for several projects at once, in one pass: element i holds
// project i's, a transcript that two projects would list going to the
// first of them.
struct ProjectRef {
  std::string Dir;
  std::string ID;
};
Result<std::vector<std::vector<BuiltSummary>>> ListBuiltForProjects(
    std::string_view claude_home, std::string_view codex_root,
    const std::vector<ProjectRef>& projects, const ListOptions& opts);
void SortNewestFirst(std::vector<Summary>& list);
// The order SortNewestFirst puts the summaries of list in, as indexes: the
// summaries themselves are not moved.
std::vector<size_t> NewestFirstOrder(const std::vector<BuiltSummary>& list);

// Project discovery from Claude Code's transcript folders.
struct Discovered {
  std::string Dir;
  std::string Slug;
};
Result<std::vector<Discovered>> DiscoverProjects(const ctx::Context& ctx,
                                                 std::string_view claude_home);
Result<std::vector<Discovered>> DiscoverProjectsLimit(const ctx::Context& ctx,
                                                      std::string_view claude_home, int limit);
// The sessions of transcript folders (a project's Claude Code folder each),
// each folder's answer as it alone gives it (its responses counted once among its own transcripts), the
// transcripts of all of them read on one pass of the pool. A folder that is
// not there gives nothing; the first other failure, in the folders' order,
// is the answer.
struct SessionFolder {
  std::string Folder, ProjectDir;
};
struct FolderSessions {
  std::vector<Summary> Items;
  std::vector<BadTokenLines> Bad;
  std::vector<LeftOutEntry> LeftOut;
};
Result<std::vector<FolderSessions>> ListSessionsInDirsForDimension(
    const ctx::Context& ctx, const std::vector<SessionFolder>& folders, bool subagents,
    std::chrono::system_clock::time_point since);

// One page of one session.
struct Cursor {
  std::optional<int> Next;
  int Total = 0;
};

struct Session {
  std::string ID;
  std::string ProjectID;
  std::string Source;
  std::string StartedAt;
  std::string Model;
  sessions::Usage Usage;
  std::string Cwd;
  std::string GitBranch;
  bool IsWorktree = false;
  std::optional<std::vector<Message>> Messages;
  sessions::Cursor Cursor;
  int ParseErrors = 0;
};

Result<Session> GetSession(const ctx::Context& ctx, std::string_view claude_home,
                           std::string_view project_dir, std::string_view project_id,
                           std::string_view session_id, int limit, int cursor);
Result<Session> GetSessionFromRoots(const ctx::Context& ctx, std::string_view claude_root,
                                    std::string_view codex_root, std::string_view project_dir,
                                    std::string_view project_id, std::string_view session_id,
                                    int limit, int cursor);

// The live tail of one Claude Code session.
struct Update {
  sessions::Message Message;
};

inline constexpr size_t kTailQueue = 32;
inline constexpr std::chrono::milliseconds kTailPeriod{500};

// What the tail does with an update that finds the queue full: a terminal
// follower drops it and says how many went; the desktop's session view
// waits for the page to catch up, so no message is ever missing from it.
enum class TailFull { kDrop, kWait };

class Subscription {
 public:
  enum class Event { Update, Closed, Cancelled };
  // Waits for the next update, the end of the tail, or the end of ctx.
  Event Next(const ctx::Context& ctx, Update* out);
  // Appended lines longer than kMaxLineBytes, skipped unread.
  int64_t SkippedLongLines() const { return skipped_.load(); }
  // Updates dropped because the queue was full.
  int64_t Dropped() const { return dropped_.load(); }
  ~Subscription();

 private:
  friend Result<std::unique_ptr<Subscription>> Subscribe(const ctx::Context&, std::string_view,
                                                         std::string_view, std::string_view,
                                                         TailFull);
  friend struct TailTask;
  Subscription() = default;
  // Queues u; when the queue is full, drops it or (waitForRoom_) waits for
  // room or the end of ctx.
  void Offer(const ctx::Context& ctx, Update u);
  void Close();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Update> queue_;
  bool closed_ = false;
  std::atomic<int64_t> skipped_{0};
  std::atomic<int64_t> dropped_{0};
  bool waitForRoom_ = false;
  std::function<void()> cancel_;
  std::thread task_;
};

// Starts following the session's transcript from its current end; only
// lines appended afterwards are delivered. Fails only on a bad session id
// or an unsafe file; a missing file gives a subscription that closes.
Result<std::unique_ptr<Subscription>> Subscribe(const ctx::Context& ctx,
                                                std::string_view claude_home,
                                                std::string_view project_dir,
                                                std::string_view session_id,
                                                TailFull full = TailFull::kDrop);

}  // namespace zv::sessions

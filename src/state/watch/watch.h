// The issue watch: answers new GitHub issues of one repository with an
// agent's reply.
//
// A Poller lists the open issues through `gh issue list` and keeps those that
// pass the label, author and keyword filters; a Responder runs the agent on
// each through `zv run <kit>/<skill>` and posts its reply with `gh issue
// comment --body-file -`, under a rolling-hour cap (Limiter). The state file
// <home>/watch/<owner-repo>/state.json remembers the answered issues, so a
// restart never answers one twice. Issue text is untrusted: it reaches the
// agent normalised and fenced, cut so the prompt fits one argument, and a
// reply that carries a secret's shape is never posted. Saves take the
// repository's state lock and merge with what another process recorded.
// gh and the agent are programs behind three small interfaces, so tests put
// stand-ins in their place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "platform/lockhome/lockhome.h"

namespace zv::watch {

using TimePoint = std::chrono::system_clock::time_point;

struct Issue {
  int64_t Number = 0;
  std::string Title;
  std::string Body;
  std::string State;
  std::string Author;
  std::vector<std::string> Labels;
  TimePoint CreatedAt;
  std::string URL;
};

using HourlyBucket = std::vector<int64_t>;

struct State {
  int Version = 1;
  std::string Repo;
  TimePoint StartedAt;
  bool Active = false;
  std::map<int64_t, bool> RespondedIDs;
  HourlyBucket HourlyTimestamps;
  int MaxPerHour = 0;
  TimePoint LastPolledAt;  // unset: never polled
  std::vector<std::string> AllowlistRepos;

  void MarkResponded(int64_t number, TimePoint at);
  bool HasResponded(int64_t number) const;
  void PruneHourlyTimestamps(TimePoint at);
};

const Error& ErrStateNotFound();      // "watch: state not found"
const Error& ErrCorruptState();       // "watch: corrupt state"
const Error& ErrRateLimitExceeded();  // "watch: rate limit exceeded"
const Error& ErrInvalidRepo();        // "watch: invalid repository"

// owner/name: letters, digits and "-" for the owner; letters, digits, ".",
// "_" and "-" for the name, which is not "." or "..".
Error ValidateRepo(const std::string& repo);

// owner/repo -> owner-repo
std::string Slug(const std::string& repo);
std::string WatchDir(const std::string& home, const std::string& repo);
std::string StatePath(const std::string& home, const std::string& repo);

State NewState(const std::string& repo, int max_per_hour);
// The stored state; ErrStateNotFound when there is none, and a refusal when
// the file records another repository (owner-repo folders can collide).
Result<State> LoadState(const std::string& home, const std::string& repo);
// Writes the state as it is, under the repository's state lock.
Error SaveState(const std::string& home, const State& state);
// Writes the state merged with the file's: answered issues and reply times
// of both, the file's start time and, when keep_file_active, its active flag
// (a stop recorded meanwhile stays recorded). The merge lands in *state too.
Error MergeSaveState(const std::string& home, State* state, bool keep_file_active);

// The state document's text.
std::string EncodeState(const State& state);

class Limiter {
 public:
  Limiter(State* state, std::function<TimePoint()> now);
  Error Allow();
  void RecordResponse(int64_t number);
  int Remaining();

 private:
  State* state_;
  std::function<TimePoint()> now_;
};

class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  virtual Result<std::string> Run(const ctx::Context& ctx, const std::string& agent,
                                  const std::string& prompt) = 0;
};
class CommentPoster {
 public:
  virtual ~CommentPoster() = default;
  virtual Error PostComment(const ctx::Context& ctx, const std::string& repo, int64_t number,
                            const std::string& body) = 0;
};
class GHRunner {
 public:
  virtual ~GHRunner() = default;
  virtual Result<std::string> RunJSON(const ctx::Context& ctx, const std::vector<std::string>& args) = 0;
};

// `zv run <agent> --no-interactive [--kits-dir d] -- <prompt>`.
class CLIAgentRunner : public AgentRunner {
 public:
  std::string ZVBin;    // empty: zv on PATH
  std::string KitsDir;  // empty: none passed
  Result<std::string> Run(const ctx::Context& ctx, const std::string& agent, const std::string& prompt) override;
};
// `gh issue comment <n> --repo <r> --body-file -`, the body on stdin.
class GHCommentPoster : public CommentPoster {
 public:
  std::string GHBin;  // empty: gh on PATH
  Error PostComment(const ctx::Context& ctx, const std::string& repo, int64_t number,
                    const std::string& body) override;
};
class RealGHRunner : public GHRunner {
 public:
  std::string GHBin;  // empty: gh on PATH
  Result<std::string> RunJSON(const ctx::Context& ctx, const std::vector<std::string>& args) override;
};

struct Poller {
  std::string Repo;
  std::vector<std::string> Labels, Authors, Keywords;
  GHRunner* GH = nullptr;
  Result<std::vector<Issue>> Poll(const ctx::Context& ctx) const;
};

// The filters of Poll, on a listed issue.
bool MatchesFilters(const Issue& issue, const std::vector<std::string>& labels,
                    const std::vector<std::string>& authors, const std::vector<std::string>& keywords);

struct RespondResult {
  int64_t Number = 0;
  bool Skipped = false;
  bool DryRun = false;
  std::string Response;
};

struct Responder {
  std::string Repo;
  std::string Agent;
  State* St = nullptr;
  Limiter* Limit = nullptr;
  AgentRunner* Runner = nullptr;
  CommentPoster* Poster = nullptr;
  std::string Home;
  bool DryRun = false;
  io::Writer* Out = nullptr;
  // Handles one issue: the result (carrying the reply even when posting
  // failed) and the issue's failure, if any.
  std::pair<RespondResult, Error> Respond(const ctx::Context& ctx, const Issue& issue);
};

// The most a prompt may take: one command-line argument of 131,071 bytes.
inline constexpr size_t kMaxPromptBytes = 128 * 1024 - 1;
std::string BuildIssuePrompt(const Issue& issue, const std::string& repo);

// Locks of one repository's watch: the state lock around every save, and the
// daemon lock a daemon holds for its whole life (a second is refused).
Result<lockhome::Lock> LockState(const std::string& home, const std::string& repo);
Result<lockhome::Lock> LockDaemon(const std::string& home, const std::string& repo);

}  // namespace zv::watch

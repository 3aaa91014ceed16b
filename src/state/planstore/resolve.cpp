// Finding the plan a directory works on: the worktree's current-plan
// pointer and the ranked resolution by issue, branch, worktree and project;
// and the retention sweep that archives old closed plans.
#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "state/planstore/internal.h"

namespace zv::planstore {

// Asks git for the location because .git is not a directory in a linked worktree; git answers with
// a path belonging to that worktree, which gives each its own pointer.
Result<std::string> CurrentPlanPointerFile(const std::string& dir) {
  auto out = RunGit(dir, {"rev-parse", "--git-path", "zolvane-current-plan"});
  if (!out.ok())
    return Errorf("planstore: current-plan pointer requires a git repository: {}", out.error());
  std::string path(strutil::TrimSpace(*out));
  if (path.empty()) return Error::New("planstore: git rev-parse --git-path returned an empty path");
  if (pathx::IsAbs(path)) return path;
  // Git may print a path relative to the directory it ran in, such as ".git/zolvane-current-plan",
  // so it is joined to dir and not to this process's working directory.
  auto abs = pathx::Abs(pathx::Join({dir, path}));
  if (!abs.ok())
    return Errorf("planstore: resolve current-plan pointer path {}: {}", strutil::Quote(path),
                  abs.error());
  return *abs;
}

// Stores one line ending in a newline, the form ReadCurrentPlanPointer expects. The directory is
// created first because the atomic write needs somewhere to put the file.
Error WriteCurrentPlanPointer(const std::string& dir, const std::string& rel) {
  ZV_ASSIGN_OR_RETURN(std::string path, CurrentPlanPointerFile(dir));
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0700))
    return Errorf("planstore: create current-plan pointer directory: {}", e);
  // A link planted at the pointer's name is replaced, never followed.
  if (Error e = fsutil::WriteFileAtomicNoFollow(path, rel + "\n", 0600))
    return Errorf("planstore: rename current-plan pointer into place: {}", e);
  return {};
}

// Recognises both Unix and Windows forms on every platform: "/x", "\x" and "C:x" all count as
// absolute, whatever pathx::IsAbs says locally.
bool IsAbsolutePlanPointer(const std::string& text) {
  if (pathx::IsAbs(text) || strutil::HasPrefix(text, "/") || strutil::HasPrefix(text, "\\"))
    return true;
  return text.size() >= 2 && text[1] == ':' &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// Every failure, from a missing repository or file to unusable content, gives nullopt, so callers
// see "no pointer" and no reason.
std::optional<std::string> ReadCurrentPlanPointer(const std::string& dir) {
  auto path = CurrentPlanPointerFile(dir);
  if (!path.ok()) return std::nullopt;
  auto text = fsutil::ReadRegularIfPresent(*path);
  if (!text.ok() || !*text) return std::nullopt;
  std::string s = **text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // Trailing newlines are already gone, so one found here means several lines, and the content is
  // rejected instead of guessing which line counts.
  if (s.find('\n') != std::string::npos) return std::nullopt;
  std::string line(strutil::TrimSpace(s));
  if (line.empty() || IsAbsolutePlanPointer(line)) return std::nullopt;
  // Backslashes become slashes and the path is cleaned again so that ".." is found in either
  // style: "a\..\..\b" becomes "../b" and is refused. The cleaned form serves only this check; the
  // original line is returned.
  std::string clean = strutil::ReplaceAll(pathx::Clean(line), "\\", "/");
  clean = pathx::Clean(clean);
  if (clean == ".." || strutil::HasPrefix(clean, "../")) return std::nullopt;
  return line;
}

// Runs the queries from most to least specific and gathers active plans in that order. No match is
// not an error: Candidates is empty and Best is left at its default.
Result<ResolveResult> Store::Resolve(const ctx::Context&, int64_t issue, const GitContext& git) {
  std::string scope;
  std::string scope_val;
  if (!git.RepoURL.empty()) {
    scope = "repo_url = ?";
    scope_val = git.RepoURL;
  } else if (!git.ProjectPath.empty()) {
    scope = "project_path = ?";
    scope_val = git.ProjectPath;
  }
  struct Query {
    const char* Reason;
    bool Run;
    std::string Cond;
    std::vector<sqlitedb::Arg> Args;
  };
  // Array order is the ranking. Branch, worktree and project are skipped without a scope, since
  // the same branch name can occur in many repositories.
  std::vector<Query> queries = {
      {"issue", issue > 0, "state = ? AND issue_number = ?", {"active", issue}},
      {"branch", !git.Branch.empty() && !scope.empty(), "state = ? AND branch = ? AND " + scope,
       {"active", git.Branch, scope_val}},
      {"worktree", !git.Worktree.empty() && !scope.empty(), "state = ? AND worktree = ? AND " + scope,
       {"active", git.Worktree, scope_val}},
      {"project", !scope.empty(), "state = ? AND " + scope, {"active", scope_val}},
  };
  ResolveResult r;
  std::set<std::string> seen;
  for (const Query& q : queries) {
    if (!q.Run) continue;
    ZV_ASSIGN_OR_RETURN(std::vector<Plan> rows, QueryPlans(q.Cond, q.Args));
    for (Plan& p : rows) {
      // A plan found by several queries keeps only its first, strongest reason: one matching both
      // branch and project is listed once, as "branch".
      if (!seen.insert(p.ID).second) continue;
      r.Candidates.push_back({std::move(p), q.Reason});
    }
  }
  if (!r.Candidates.empty()) r.Best = r.Candidates.front().Plan;
  return r;
}

// Archives closed plans last updated strictly before now minus age. Without apply it only reports
// what would be archived; plans already archived are counted, not changed.
Result<CleanupResult> Store::Cleanup(const ctx::Context& ctx, std::chrono::nanoseconds age, bool apply) {
  if (age.count() < 0)
    return Errorf("planstore: {}: cleanup age must not be negative", ErrInvalidValue());
  CleanupResult r;
  r.Applied = apply;
  r.Cutoff = std::chrono::time_point_cast<TimePoint::duration>(Now() - age);
  const std::string cutoff = FormatTime(r.Cutoff);
  // Compared as instants: stored fractions drop trailing zeros.
  const char* older = "julianday(updated_at) < julianday(?)";
  ZV_ASSIGN_OR_RETURN(r.Archived, QueryPlans(std::string("state = ? AND ") + older, {"closed", cutoff}));
  auto n = db_.QueryInt(std::string("SELECT count(*) FROM plans WHERE state = ? AND ") + older,
                        {"archived", cutoff});
  if (!n.ok()) return Errorf("planstore: count archived: {}", n.error());
  r.AlreadyArchived = *n;
  // A dry run or an empty match stops here, before any snapshot or write.
  if (!apply || r.Archived.empty()) return r;
  if (auto snap = SnapshotBeforeDestructive("cleanup"); !snap.ok()) return snap.error();
  auto tx = BeginTx(ctx);
  if (!tx.ok()) return Errorf("planstore: begin cleanup: {}", tx.error());
  const std::string now_text = FormatTime(Now());
  if (Error e = db_.Exec(std::string("UPDATE plans SET state = ?, updated_at = ? WHERE state = ? AND ") + older,
                         {"archived", now_text, "closed", cutoff}))
    return Errorf("planstore: archive stale plans: {}", e);
  if (Error e = tx->Commit()) return Errorf("planstore: commit cleanup: {}", e);
  // Parsing the text just written gives the returned plans the same update time as the stored
  // rows.
  ZV_ASSIGN_OR_RETURN(TimePoint swept, ParseTime(now_text));
  for (Plan& p : r.Archived) {
    p.State = "archived";
    p.UpdatedAt = swept;
  }
  return r;
}

}  // namespace zv::planstore

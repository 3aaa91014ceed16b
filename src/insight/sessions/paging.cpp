// One page of one session, found by id among the project's Claude Code
// transcripts and then among the Codex transcripts recorded in the project.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "insight/sessions/sessions.h"

namespace zv::sessions {
namespace {

// Passed to LineReader as its total budget: once this many bytes are read it reports the end of
// input, so Total, Usage and the page describe at most this much of the file.
constexpr size_t kReadCap = 10485760;
// Counted in non-empty lines from the top of the file; after them a missing Cwd or GitBranch stays
// empty.
constexpr int kProbeLines = 200;

// Formerly findCodexSessionFile.
std::optional<std::string> FindCodexSessionFile(std::string_view codex_root,
                                                std::string_view project_dir,
                                                std::string_view id) {
  if (codex_root.empty() || ValidateSessionID(id)) return std::nullopt;
  auto files = RecursiveRegularSourceFiles(codex_root);
  if (!files.ok()) return std::nullopt;
  const std::string want = std::string(id) + ".jsonl";
  for (const SourceFile& f : *files) {
    if (f.Name != want) continue;
    // A file of the right name that belongs to another project is passed over and the search goes
    // on.
    if (CodexSessionMatchesProject(f.Path, project_dir)) return f.Path;
  }
  return std::nullopt;
}

// Formerly accumulateUsage.
void AccumulateUsage(Usage& usage, const Message& m) {
  // A token_count line already carries the session's cumulative usage once CodexTotals::Apply has
  // rewritten it, so it replaces the sum: counts of 100 and then 150 give 150, not 250. A zero
  // count keeps the last one.
  if (m.Type == "token_count") {
    if (!m.Usage.IsZero()) usage = m.Usage;
    return;
  }
  usage += m.Usage;
}

Error NotFound(std::string_view id) {
  return Error::New(fmt::format("sessions: session {} not found", strutil::Quote(id)));
}

}  // namespace

Result<Session> GetSession(const ctx::Context& ctx, std::string_view claude_home,
                           std::string_view project_dir, std::string_view project_id,
                           std::string_view session_id, int limit, int cursor) {
  SourceRoots roots = DefaultSourceRoots(claude_home);
  return GetSessionFromRoots(ctx, roots.Claude, roots.Codex, project_dir, project_id, session_id,
                             limit, cursor);
}

Result<Session> GetSessionFromRoots(const ctx::Context&, std::string_view claude_root,
                                    std::string_view codex_root, std::string_view project_dir,
                                    std::string_view project_id, std::string_view session_id,
                                    int limit, int cursor) {
  std::string path;
  std::string source(runtimeinfo::kClaudeCode);
  if (!claude_root.empty()) {
    ZV_ASSIGN_OR_RETURN(path, ResolveSessionFilePath(claude_root, project_dir, session_id));
  }
  bool missing = path.empty();
  if (!missing) {
    auto info = fsutil::Stat(path);
    // Only a "does not exist" answer sends the search on to Codex; after another Stat failure the
    // path is kept and open reports the error.
    missing = !info.ok() && fsutil::IsNotExist(info.error());
  }
  if (missing) {
    if (auto codex = FindCodexSessionFile(codex_root, project_dir, session_id)) {
      path = *codex;
      source = runtimeinfo::kCodex;
    }
  }
  if (path.empty()) return NotFound(session_id);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return NotFound(session_id);
    return Errorf("sessions: open session: {}", fsutil::NewPathError("open", path, fsutil::Errno(errno)));
  }
  if (limit < 1) limit = 200;
  if (limit > 1000) limit = 1000;
  if (cursor < 0) cursor = 0;
  // Held in 64 bits because a cursor near INT_MAX plus the limit would overflow an int.
  const int64_t page_end = static_cast<int64_t>(cursor) + limit;

  Session s;
  s.ID = std::string(session_id);
  s.ProjectID = std::string(project_id);
  s.Source = source;
  LineReader reader(fd, kReadCap);
  CodexTotals codex;
  ResponseOnce once;
  std::vector<Message> page;
  int index = 0;
  Error read_err;
  while (true) {
    auto line = reader.Next();
    if (!line.ok()) {
      read_err = line.error();
      break;
    }
    std::string_view t = TrimNewline(line->text);
    if (line->too_long || !t.empty()) {
      // Lines that are too long or do not parse take an index too, so a cursor names a line rather
      // than a message, and a page may hold fewer messages than limit.
      const int i = index++;
      if (line->too_long) {
        s.ParseErrors++;
      } else {
        if (i < kProbeLines && (s.Cwd.empty() || s.GitBranch.empty())) {
          Workspace w = ExtractWorkspaceContext(t);
          if (s.Cwd.empty()) s.Cwd = w.Cwd;
          if (s.GitBranch.empty()) s.GitBranch = w.GitBranch;
        }
        auto parsed = ParseLine(t);
        if (!parsed.ok()) {
          s.ParseErrors++;
        } else {
          Message& m = *parsed;
          // Both folds must come before AccumulateUsage, and on every line, also those outside the
          // page: Apply needs the earlier counts and Fold the earlier keys.
          codex.Apply(m);
          once.Fold(m);
          if (s.StartedAt.empty()) s.StartedAt = m.Timestamp;
          if (s.Model.empty()) s.Model = m.Model;
          AccumulateUsage(s.Usage, m);
          // The move comes last, since m is read by the steps above.
          if (i >= cursor && i < page_end && IsDisplayableMessage(m)) page.push_back(std::move(m));
        }
      }
    }
    if (line->eof) break;
  }
  ::close(fd);
  if (read_err) return Errorf("sessions: read session: {}", read_err);
  s.IsWorktree = IsWorktreePath(s.Cwd);
  s.Cursor.Total = index;
  // With 450 lines and a limit of 200, the pages at 0 and 200 give Next as 200 and 400; the page
  // at 400 ends at 600 and leaves it unset.
  if (page_end < index) s.Cursor.Next = static_cast<int>(page_end);
  if (!page.empty()) s.Messages = std::move(page);
  return s;
}

}  // namespace zv::sessions

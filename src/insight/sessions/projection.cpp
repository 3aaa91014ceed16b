/*
 * Reduces one session log to a single AnalyticsSession. A loop takes each line by a fast in-place
 * scan or, when that declines, by a bounded line read and full parse; both fill the same Message
 * and hand it to one Projector. The Projector accumulates totals, start and last times, matched
 * projects and skill calls still waiting for a result. Lines must arrive in file order, since the
 * first timestamp fixes the start and a result can only close a call seen earlier. After the last
 * line, totals are copied out and unanswered calls become "unknown" events.
 */
#include "insight/sessions/projection.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/errors.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "insight/sessions/fileresponses.h"
#include "insight/sessions/jsonscan.h"
#include "insight/sessions/summaryline.h"

namespace zv::sessions {
namespace {

using Clock = std::chrono::system_clock;

struct Pending {
  std::string skill;
  Clock::time_point started;
};

struct Projector {
  AnalyticsSession s;
  Summary metrics;  // the metrics rules write here
  // Skill calls seen but not yet answered, keyed by tool-use id. A matching result removes its
  // entry, and what is left at the end of the file is reported as "unknown".
  std::unordered_map<std::string, Pending> pending;
  std::set<int> matched;
  WorktreeMemo memo;
  CodexTotals codex;
  // Holds pointers into s, so a Projector must stay where it was built while messages are being
  // folded.
  FileResponses once{&s.Responses, &s.ResponseKeys};
  bool saw_time = false;
  // The epoch value means no usable end time, and no duration is then reported.
  Clock::time_point last{};

  // Adds the indexes of projects this line belongs to. In head mode the raw line is tested
  // directly; otherwise the line must be a JSON object whose top-level cwd lies within the
  // project. Indexes already matched are not tested again.
  void MatchLine(std::string_view raw, bool by_head, const std::vector<std::string>& projects) {
    if (projects.empty()) return;
    if (by_head) {
      for (size_t i = 0; i < projects.size(); ++i)
        if (!matched.count(static_cast<int>(i)) && CodexSessionLineMatchesProject(raw, projects[i]))
          matched.insert(static_cast<int>(i));
      return;
    }
    auto whole = jsonscan::Whole(strutil::TrimSpace(raw));
    if (!whole.ok() || whole->kind != jsonscan::Kind::Object) return;
    std::string cwd;
    bool ok = true;
    jsonscan::Members(*whole, [&](std::string_view key, const jsonscan::Raw& v) {
      // A null cwd is passed over, so an earlier string value survives; with repeated string
      // values the last one wins.
      if (key != "cwd" || v.kind == jsonscan::Kind::Null) return true;
      if (v.kind != jsonscan::Kind::String) {
        // A cwd of another type rejects the whole line, even if a valid one came before it.
        ok = false;
        return false;
      }
      cwd = jsonscan::String(v);
      return true;
    });
    if (!ok) return;
    cwd = std::string(strutil::TrimSpace(cwd));
    if (cwd.empty() || cwd.size() > 4096) return;
    for (size_t i = 0; i < projects.size(); ++i)
      if (!matched.count(static_cast<int>(i)) && CwdWithinProject(cwd, projects[i], &memo))
        matched.insert(static_cast<int>(i));
  }

  // Formerly `event`.
  void AddEvent(const std::string& skill, const std::string& status, Clock::time_point start,
                const std::string& dur, Clock::time_point occurred, const std::string& id) {
    s.SkillEvents.push_back({skill, AnalyticsSkillKit(skill), status, AnalyticsDateBucket(start), dur,
                             occurred, id});
  }

  // Formerly `message`.
  void TakeMessage(Message& m, Clock::time_point fallback) {
    codex.Apply(m);
    once.Fold(m);
    ApplySummaryMetrics(metrics, m);
    if (s.Model.empty() && !m.Model.empty()) {
      s.Model = m.Model;
      s.Provider = ProviderForModel(m.Model);
    }
    Clock::time_point when = fallback;
    std::optional<Clock::time_point> parsed;
    if (!m.Timestamp.empty()) {
      if (auto t = timefmt::ParseRFC3339(m.Timestamp); t.ok()) parsed = *t;
      // Only the first non-empty timestamp sets the start. If it can't be parsed the session is
      // marked invalid, and a later good timestamp doesn't replace it.
      if (!saw_time) {
        saw_time = true;
        s.StartedAtText = m.Timestamp;
        if (parsed) {
          s.StartedAt = *parsed;
          s.HasStartedAt = true;
        } else {
          s.StartedAtInvalid = true;
        }
      }
      // An unparsable timestamp clears the end time instead of keeping the previous one; a later
      // valid timestamp restores it.
      last = parsed.value_or(Clock::time_point{});
    }
    if (parsed) when = *parsed;
    for (const ContentBlock& b : m.Content) {
      if (b.Type == "tool_use" && b.Name == "Skill") {
        if (!b.Input || !b.Input->is_object()) continue;
        const json::Value* sk = b.Input->Get("skill");
        if (sk == nullptr || !sk->is_string() || !ValidSkillName(sk->as_string())) continue;
        std::string key = b.ID.empty() ? m.ToolUseID : b.ID;
        // Without an id no result could ever be paired with the call, so it is recorded at once as
        // "unknown".
        if (key.empty()) {
          AddEvent(sk->as_string(), "unknown", when, "unknown", when, "");
        } else {
          // A repeated id overwrites the waiting call, which then yields no event of its own.
          pending[key] = Pending{sk->as_string(), when};
        }
      } else if (b.Type == "tool_result") {
        std::string key = b.ToolUseID.empty() ? m.ToolUseID : b.ToolUseID;
        auto it = pending.find(key);
        // Results of tools other than Skill end here, as their calls were never stored.
        if (it == pending.end()) continue;
        Pending p = it->second;
        pending.erase(it);
        // Timestamps may run backwards; a negative span is counted as 0 and lands in "<1s".
        int64_t ms = SpanMs(p.started, when);
        AddEvent(p.skill, b.IsError ? "failed" : "succeeded", p.started,
                 SkillDurationBucket(ms < 0 ? 0 : ms), fallback, key);
      }
    }
  }
};

}  // namespace

std::string AnalyticsDateBucket(Clock::time_point t) {
  if (t.time_since_epoch().count() == 0) return "";
  time_t secs = Clock::to_time_t(t);
  // The day is taken in UTC: 23:30 at offset -05:00 on 5 March gives 6 March.
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool ValidSkillName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '/' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Lower bounds are inclusive: 999 gives "<1s", 1000 gives "1-10s" and 60000 gives ">60s".
std::string SkillDurationBucket(int64_t ms) {
  if (ms < 1000) return "<1s";
  if (ms < 10000) return "1-10s";
  if (ms < 60000) return "10-60s";
  return ">60s";
}

// Takes the part before the first colon: "a:b:c" gives "a", and a name with no colon gives an
// empty string.
std::string AnalyticsSkillKit(std::string_view skill) {
  size_t at = skill.find(':');
  return at == std::string_view::npos ? "" : std::string(skill.substr(0, at));
}

Result<AnalyticsSession> ProjectAnalyticsSession(const ctx::Context& ctx, const std::string& path,
                                                 std::string_view source,
                                                 const fsutil::FileInfo& info,
                                                 const std::vector<std::string>& projects) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(source);
  const bool by_head =
      row != nullptr && row->session_project_match == runtimeinfo::SessionProjectMatch::kSessionHead;
  const Clock::time_point fallback = info.mtime;
  Projector p;
  BlockLineReader reader(fd, kSummaryBlockBytes);
  int line_no = 0;
  Error err;
  Message m;  // one for every line, so its buffers are reused
  const SummaryTexts texts{false, false};
  // The structural pass's bits and events, kept from line to line while
  // the scan takes the lines where they lie in the reader's buffer.
  thread_local AheadBits bits;
  // The bits outlive a call on the same thread, so those left from a previous file must be
  // dropped.
  bits.Reset();
  while (true) {
    // Cancellation is checked before each line and leaves through break, so the descriptor is
    // still closed.
    if ((err = ctx.Err())) break;
    // A line of the usual shape is scanned in place, its end found by the
    // scan; it is what the line-by-line reading below would make of it.
    const std::string_view ahead = reader.Ahead();
    size_t used = 0;
    if (!ahead.empty() && ahead[0] == '{' &&
        ParseSummaryLineAhead(ahead, reader.Ended(), texts, &m, &used, &bits)) {
      ++line_no;
      // Projects are looked for only in the first 64 lines, counting blank and overlong ones.
      if (line_no <= 64) p.MatchLine(ahead.substr(0, used), by_head, projects);
      reader.Take(used);
      p.s.MessageCount++;
      p.s.ParsedLines++;
      p.TakeMessage(m, fallback);
      continue;
    }
    bits.Reset();  // the reader may move its bytes
    auto line = reader.Next();
    if (!line.ok()) {
      err = line.error();
      break;
    }
    // Overlong lines count as skipped but not as messages, whereas a line that fails to parse
    // counts as both.
    if (line->too_long) {
      ++line_no;
      p.s.SkippedLines++;
    } else if (!line->text.empty()) {
      ++line_no;
      if (line_no <= 64) p.MatchLine(line->text, by_head, projects);
      std::string_view t = TrimNewline(line->text);
      if (!t.empty()) {
        if (t.size() > kMaxLineBytes) {
          p.s.SkippedLines++;
        } else {
          p.s.MessageCount++;
          if (Error bad = ParseSummaryLine(t, texts, &m)) {
            p.s.SkippedLines++;
            if (errors::Is(bad, ErrBadTokenCount())) p.s.BadTokenLines++;
          } else {
            p.s.ParsedLines++;
            p.TakeMessage(m, fallback);
          }
        }
      }
    }
    // Tested after the line is handled, so a last line without a newline is still counted.
    if (line->eof) break;
  }
  ::close(fd);
  // A read error or cancellation discards everything gathered so far; a bad line merely raises the
  // skip counters.
  if (err) return err;
  AnalyticsSession out = std::move(p.s);
  out.Usage = p.metrics.Usage;
  out.ToolCalls = p.metrics.ToolCalls;
  out.SkillsUsed = p.metrics.SkillsUsed;
  out.SubagentSpawns = p.metrics.SubagentSpawns;
  if (out.HasStartedAt && p.last.time_since_epoch().count() != 0 && p.last > out.StartedAt)
    out.DurationMs = SpanMs(out.StartedAt, p.last);
  // These follow the settled events, in no fixed order because the map is unordered.
  for (auto& [key, pend] : p.pending)
    out.SkillEvents.push_back({pend.skill, AnalyticsSkillKit(pend.skill), "unknown",
                               AnalyticsDateBucket(pend.started), "unknown", pend.started, key});
  out.ProjectIndexes.assign(p.matched.begin(), p.matched.end());
  return out;
}

}  // namespace zv::sessions

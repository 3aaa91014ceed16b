// One batch of a transcript: its complete lines after a checkpoint, turned
// into the session's record, its summed metric and its Skill uses.
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/timefmt/timefmt.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "insight/operationalingest/ingest.h"
#include "insight/sessions/model.h"

namespace zv::operationalingest {

namespace {

constexpr size_t kBufferBytes = 65536;
// How far before a checkpoint a Claude Code batch looks for the responses
// already counted: the lines of one response are written one after another,
// so an append can only split the last responses before it.
constexpr int64_t kLookBackBytes = 262144;

struct FD {
  int fd;
  ~FD() { ::close(fd); }
};

// Reads lines through one buffer. A line longer than the parser takes is
// kept only up to that length, its bytes still counted.
class LineSource {
 public:
  // Reads from the descriptor's current position, so any seek has to come first. The descriptor is
  // borrowed and must stay open while lines are read.
  LineSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  struct Line {
    std::string text;
    int64_t length = 0;  // bytes read, line feed included
    bool complete = false;
  };
  // Nothing read (length 0) at the end of the file.
  Result<Line> Next() {
    Line l;
    for (;;) {
      if (pos_ == len_) {
        ZV_ASSIGN_OR_RETURN(bool more, Fill());
        // At the end of the file this returns what was gathered so far: nothing, or a last line
        // whose complete is still false.
        if (!more) return l;
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      // The line feed belongs to the bytes taken. Without one in the buffer, the rest of the
      // buffer is taken and the line goes on after the next fill.
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      // The one byte above the limit keeps an overlong line recognisable as too long; cut to
      // exactly the limit, it would look like one that just fits.
      if (l.text.size() < sessions::kMaxReadLineBytes + 1)
        l.text.append(start, std::min(take, sessions::kMaxReadLineBytes + 1 - l.text.size()));
      l.length += static_cast<int64_t>(take);
      pos_ += take;
      if (nl) {
        l.complete = true;
        return l;
      }
    }
  }

 private:
  Result<bool> Fill() {
    for (;;) {
      ssize_t r = ::read(fd_, buf_, kBufferBytes);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fsutil::NewPathError("read", path_, fsutil::Errno(errno));
      pos_ = 0;
      len_ = static_cast<size_t>(r);
      return r > 0;
    }
  }
  int fd_;
  std::string path_;
  char buf_[kBufferBytes];
  size_t pos_ = 0, len_ = 0;
};

// Removes one line feed and then one carriage return, so "{}\r\n" becomes "{}" and a line with
// nothing but its ending becomes empty.
std::string_view DropLineEnding(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// The part before the first colon: "tools:format" gives "tools", and a name without a colon gives
// an empty string.
std::string KitOf(std::string_view skill) {
  size_t at = skill.find(':');
  return at == std::string_view::npos ? "" : std::string(skill.substr(0, at));
}

bool IsSubagentTool(std::string_view name) {
  // substr stops at the end of a shorter name, so "agent" is compared as it is and does not match,
  // while "agent_run" does.
  return name == "Task" || name == "Agent" || name.substr(0, 6) == "agent_";
}

// A Skill use that waits for its result, held under the id of the tool use.
struct Pending {
  std::string skill;
  int64_t startedAtMS = 0;
};

// What one batch adds up while its lines are read. The runtime and the key are references, so the
// caller's strings must outlive it.
struct BatchState {
  const RuntimeID& runtime;
  const std::string& key;
  std::optional<int64_t> start, end;
  int64_t messages = 0;
  SessionMetricRecord metric;
  sessions::CodexTotals codex;
  sessions::ResponseOnce once;
  std::map<std::string, Pending> pending;
  Batch batch;

  void SkillRecord(std::string event_key, const std::string& skill, std::string status,
                   int64_t at) {
    batch.Skills.push_back({std::move(event_key), key, skill, KitOf(skill), std::move(status), at});
  }

  // Formerly `usage`.
  void AddUsage(sessions::Message& m) {
    if (m.Type == "session_meta") {
      codex.Apply(m);
      return;
    }
    if (m.Type == "token_count") {
      // An empty count is skipped before it can overwrite the totals already held.
      if (m.Usage.IsZero()) return;
      // The flag is still false only at the first count of the batch, so these two values are set
      // once and later counts leave them alone.
      if (!metric.TokenLanesAreTotals) {
        metric.FirstRunTokens = m.Usage.TotalTokens();
        metric.FirstTurnTokens = m.TurnUsage.TotalTokens();
      }
      codex.Apply(m);
      const sessions::Usage& run = codex.Run();
      metric.Run = {run.InputTokens, run.OutputTokens, run.CacheCreationTokens,
                    run.CacheReadTokens, run.ReasoningOutputTokens};
      // These counts replace the lanes instead of being added. If a first count has 100 input
      // tokens and the next 250, InputTokens ends at 250, not 350.
      metric.InputTokens = m.Usage.InputTokens;
      metric.OutputTokens = m.Usage.OutputTokens;
      metric.CacheCreationTokens = m.Usage.CacheCreationTokens;
      metric.CacheReadTokens = m.Usage.CacheReadTokens;
      metric.ReasoningOutputTokens = m.Usage.ReasoningOutputTokens;
      metric.TokenLanesAreTotals = true;
      return;
    }
    // A response written as several lines, each with the whole response's
    // usage, counts once.
    once.Fold(m);
    // Has to come after Fold, which sees to it that a repeated response is not added a second
    // time.
    metric.InputTokens = sessions::AddTokens(metric.InputTokens, m.Usage.InputTokens);
    metric.OutputTokens = sessions::AddTokens(metric.OutputTokens, m.Usage.OutputTokens);
    metric.CacheCreationTokens =
        sessions::AddTokens(metric.CacheCreationTokens, m.Usage.CacheCreationTokens);
    metric.CacheReadTokens = sessions::AddTokens(metric.CacheReadTokens, m.Usage.CacheReadTokens);
    metric.ReasoningOutputTokens =
        sessions::AddTokens(metric.ReasoningOutputTokens, m.Usage.ReasoningOutputTokens);
  }

  // Formerly `message`.
  void AddMessage(sessions::Message& m) {
    std::optional<int64_t> at = ParseRfC3339ToMillis(m.Timestamp);
    if (at) {
      // The start is the first readable time in file order and the end the last one, not the
      // smallest and largest. A line without a readable time moves neither, and its Skill uses are
      // dated 0.
      if (!start) start = at;
      end = at;
    }
    const int64_t when = at.value_or(0);
    AddUsage(m);
    bool has_tool_block = false;
    for (const sessions::ContentBlock& b : m.Content) has_tool_block |= b.Type == "tool_use";
    // A tool use may be given by the message itself or by a block in its content. The message
    // counts only when it has no such block, otherwise the loop below would count the same use
    // twice.
    if (m.Type == "tool_use" && !has_tool_block) {
      ++metric.ToolCalls;
      if (m.ToolName == "Skill") ++metric.SkillsUsed;
      if (IsSubagentTool(m.ToolName)) ++metric.SubagentSpawns;
    }
    for (const sessions::ContentBlock& b : m.Content) {
      if (b.Type == "tool_use") {
        ++metric.ToolCalls;
        if (IsSubagentTool(b.Name)) ++metric.SubagentSpawns;
        // A Skill use without a usable name has already been counted as a tool call, but it adds
        // nothing to SkillsUsed and leaves no record.
        if (b.Name != "Skill" || !b.Input || !b.Input->is_object()) continue;
        const json::Value* skill = b.Input->Get("skill");
        if (skill == nullptr || !skill->is_string() || skill->as_string().empty()) continue;
        ++metric.SkillsUsed;
        std::string id = !b.ID.empty() ? b.ID : m.ToolUseID;
        if (!id.empty()) {
          // The record waits until the result tells how the use ended. The same id seen again
          // before that overwrites the earlier entry.
          pending[id] = {skill->as_string(), when};
        } else {
          // Without an id no result can ever be matched, so the use is recorded at once. The key
          // is made from the name and the time, which gives the same key when the line is read
          // again.
          SkillRecord(DeriveOpaqueKey({"skill-event-v1", key, skill->as_string(), "unpaired",
                                       std::to_string(when)}),
                      skill->as_string(), "unknown", when);
        }
      } else if (b.Type == "tool_result") {
        std::string id = !b.ToolUseID.empty() ? b.ToolUseID : m.ToolUseID;
        auto it = pending.find(id);
        // Results of other tools come through here as well; they have no entry and are ignored.
        if (it == pending.end()) continue;
        // FlushPending derives the key for an id in the same way, so a use has the same key
        // whether or not its result was found. The two must be changed together.
        SkillRecord(DeriveOpaqueKey({"skill-event-v1", key, id}), it->second.skill,
                    b.IsError ? "failed" : "succeeded", when);
        pending.erase(it);
      }
    }
  }

  // Records the uses still without a result as "unknown", dated by their start since no end is
  // known.
  void FlushPending() {
    for (auto& [id, p] : pending)
      SkillRecord(DeriveOpaqueKey({"skill-event-v1", key, id}), p.skill, "unknown", p.startedAtMS);
    pending.clear();
  }
};

// The responses of the lines just before offset, so that the rest of a
// response an earlier batch counted is not counted again.
void NoteCountedBefore(int fd, int64_t offset, BatchState& st) {
  // For an offset of 300000 the window starts at 37856; for one of 262144 or less it starts at the
  // beginning of the file.
  const int64_t from = offset > kLookBackBytes ? offset - kLookBackBytes : 0;
  std::string window(static_cast<size_t>(offset - from), '\0');
  // pread leaves the file position alone, so the lines are afterwards still read from the
  // checkpoint the caller sought to. If nothing can be read here, the batch goes on without any
  // noted responses.
  ssize_t got = ::pread(fd, window.data(), window.size(), from);
  if (got <= 0) return;
  window.resize(static_cast<size_t>(got));
  std::string_view rest(window);
  if (from > 0) {  // the first line may be cut: start after it
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return;
    rest.remove_prefix(nl + 1);
  }
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    line = DropLineEnding(line);
    if (line.empty()) continue;
    if (auto m = sessions::ParseLine(line); m.ok()) st.once.Note(*m);
  }
}

}  // namespace

const Error& ErrOffsetBeyondSize() {
  static const Error e = Error::Sentinel("operationalingest: checkpoint offset exceeds source size");
  return e;
}

std::string DeriveOpaqueKey(std::initializer_list<std::string_view> parts) {
  digest::Sha256 h;
  for (std::string_view p : parts) {
    // The zero byte keeps the borders between parts in the hash: "ab", "c" and "a", "bc" give
    // different keys. The length is spelled out because a view made from the literal alone would
    // be empty.
    h.Update(std::string_view("\0", 1));
    h.Update(p);
  }
  return h.HexDigest();
}

std::string SessionKey(std::string_view runtime, std::string_view logical) {
  // The leading tag keeps session keys apart from the skill event keys, which begin with another
  // one. Changing it would give every session a new key.
  return DeriveOpaqueKey({"session-key-v1", runtime, logical});
}

std::optional<int64_t> ParseRfC3339ToMillis(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = timefmt::ParseRFC3339(text);
  if (!t.ok()) return std::nullopt;
  // Digits below the millisecond are dropped, toward the past.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch());
  return ms.count();
}

// Reads lines until a limit, the end of the file or an unfinished last line, and gathers them in a
// BatchState. The returned offsets are absolute, so the caller can pass the new checkpoint
// straight into the next call.
Result<Projected> ProjectJsonlBatch(const ctx::Context& ctx, const std::string& path,
                                    const Checkpoint& from, const Limits& limits,
                                    const RuntimeID& runtime, const std::string& session_key,
                                    uint32_t parser_version) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  FD closer{fd};
  BatchState st{runtime, session_key};
  st.metric.SessionKey = session_key;
  if (from.ByteOffset > 0) {
    struct stat sb;
    if (::fstat(fd, &sb) != 0) return fsutil::NewPathError("stat", path, fsutil::Errno(errno));
    // Seeking past the end would succeed and the first read would then look like a normal end of
    // file, so a file that is now too short has to be caught here.
    if (sb.st_size < from.ByteOffset)
      return Errorf("{}: offset {}, size {}", ErrOffsetBeyondSize(), from.ByteOffset,
                    static_cast<int64_t>(sb.st_size));
    if (::lseek(fd, from.ByteOffset, SEEK_SET) < 0)
      return fsutil::NewPathError("seek", path, fsutil::Errno(errno));
    NoteCountedBefore(fd, from.ByteOffset, st);
  }
  // The buffer of 64 KiB is part of the object, which is why it is put on the heap and not on the
  // stack.
  auto reader = std::make_unique<LineSource>(fd, path);
  int64_t bytes = 0, lines = 0;
  bool partial = false;
  const bool has_deadline = limits.Deadline.time_since_epoch().count() != 0;
  for (;;) {
    ZV_TRY_STATUS(ctx.Err());
    // The limits are tested before a line is read, so a batch can pass MaxBytes by part of its
    // last line: with a limit of 1000 and lines of 600 bytes, it takes two lines and stops at
    // 1200.
    if ((limits.MaxRecords > 0 && lines >= limits.MaxRecords) ||
        (limits.MaxBytes > 0 && bytes >= limits.MaxBytes) ||
        (has_deadline && std::chrono::system_clock::now() > limits.Deadline)) {
      partial = true;
      break;
    }
    ZV_ASSIGN_OR_RETURN(LineSource::Line l, reader->Next());
    if (l.length == 0) {
      // Only at the real end of the file are the waiting uses given up as "unknown"; the two
      // partial exits do not do this.
      st.FlushPending();
      break;
    }
    // The unfinished line is not added to bytes or lines, so the checkpoint stays in front of it
    // and a later batch reads it whole.
    if (!l.complete) {
      partial = true;
      break;
    }
    std::string_view text = l.text;
    // Text that was cut has lost its line ending, and a carriage return at its end could be
    // content, so only a whole line is trimmed.
    if (static_cast<int64_t>(text.size()) == l.length) text = DropLineEnding(text);
    if (!text.empty()) {
      if (auto m = sessions::ParseLine(text); m.ok()) st.AddMessage(*m);
      // A line that cannot be parsed still counts as a message; an empty one does not, though both
      // advance the offsets below.
      ++st.messages;
    }
    bytes += l.length;
    ++lines;
  }
  Projected out;
  // A batch with nothing but empty lines yields no session or metric, yet its checkpoint still
  // moves forward.
  if (st.messages > 0) {
    out.B.Sessions.push_back(
        {session_key, runtime, st.start, st.end, st.messages, parser_version});
    out.B.Metrics.push_back(st.metric);
  }
  for (SkillInvocationRecord& s : st.batch.Skills) out.B.Skills.push_back(std::move(s));
  out.B.Partial = partial;
  out.C = from;
  // From offset 180, two lines of 25 bytes each lead to 230. Overlong lines count with their full
  // length, so the offset always falls just after a line feed.
  out.C.ByteOffset += bytes;
  out.C.RecordOffset += lines;
  out.C.ParserVersion = parser_version;
  return out;
}

}  // namespace zv::operationalingest

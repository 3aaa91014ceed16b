// The neutral model of one transcript line of a coding agent (Claude Code or
// Codex), the parser that builds it, and the small companions every reader
// of transcripts shares: the bounded line reader, the workspace probe, the
// display rule and the Codex token fold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::sessions {

// The sum of two token counts, held at int64_t's bound when it would pass
// it: the counts come from files other programs write, and a count near
// the bound must not wrap a total round to a negative or small one.
inline int64_t AddTokens(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Token counters of one line or one session.
struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t ReasoningOutputTokens = 0;

  int64_t TotalTokens() const {
    return AddTokens(AddTokens(AddTokens(AddTokens(InputTokens, OutputTokens), CacheCreationTokens),
                               CacheReadTokens),
                     ReasoningOutputTokens);
  }
  bool IsZero() const {
    return InputTokens == 0 && OutputTokens == 0 && CacheCreationTokens == 0 &&
           CacheReadTokens == 0 && ReasoningOutputTokens == 0;
  }
  Usage& operator+=(const Usage& o);
  bool operator==(const Usage&) const = default;
};
Usage operator+(Usage a, const Usage& b);
// Counter by counter, never below zero.
Usage SubtractClamped(const Usage& a, const Usage& b);

struct ContentBlock {
  std::string Type;
  std::string ID;
  std::string ToolUseID;
  std::string CallID;
  std::string Text;
  std::string Name;
  std::string SubagentType;
  std::optional<json::Value> Input;
  std::optional<json::Value> Output;
  bool IsError = false;
  bool Truncated = false;
  std::string Encoding;  // "" or "base64"
};

struct Message {
  std::string UUID;
  std::string Type;
  std::string Timestamp;
  std::string Role;
  std::vector<ContentBlock> Content;
  std::string ToolName;
  std::string ToolUseID;
  std::string ParentToolUseID;
  std::string ParentUUID;
  bool IsSidechain = false;
  bool IsMeta = false;
  bool IsCompactSummary = false;
  std::string CallID;
  sessions::Usage Usage;
  sessions::Usage TurnUsage;  // Codex token counts: the last turn's usage
  std::string Model;
  // What tells one agent response from a copy of it: Claude Code writes one
  // line per content block of a response, each carrying the whole
  // response's usage under the same message id and request id, and copies
  // lines into resumed sessions and subagent files. A Codex session forked
  // from another names its parent here.
  std::string MessageID;
  std::string RequestID;
  std::string ForkedFromID;
};

// Lines longer than this are refused by the parser.
inline constexpr size_t kMaxLineBytes = 8388608;
// The reader keeps at most this much of one line (the limit plus CR LF).
inline constexpr size_t kMaxReadLineBytes = kMaxLineBytes + 2;
// Texts and string outputs are cut to this many bytes.
inline constexpr size_t kMaxTextBytes = 262144;

// One line (without its line ending) to one message. Fails for an empty,
// over-long or undecodable line; unknown members and types pass. A line
// with a token count that is not a whole number of zero or more that fits
// in 64 bits (negative, a fraction, text such as "100") fails with an error
// that wraps ErrBadTokenCount: every reader skips such a line and counts it
// against its file, so no total is built from it.
Result<Message> ParseLine(std::string_view line);
const Error& ErrBadTokenCount();

// The working directory and git branch a line records (Codex session_meta:
// its payload's), both trimmed; both empty when the line does not decode.
struct Workspace {
  std::string Cwd;
  std::string GitBranch;
};
Workspace ExtractWorkspaceContext(std::string_view line);

bool IsDisplayableBlock(const ContentBlock& b);
bool IsDisplayableMessage(const Message& m);

// The line without its trailing carriage returns and line feeds.
std::string_view TrimNewline(std::string_view line);

// The longest prefix of s of at most max bytes that does not split a
// character of valid UTF-8.
std::string_view CutUTF8(std::string_view s, size_t max);

// The bounded line reader over an open file (4 KiB reads). Next returns the
// next line with its line ending; a line longer than kMaxReadLineBytes comes
// back empty with too_long set, its bytes read and dropped. End of input is
// reported by eof once nothing is left.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_total = SIZE_MAX);
  struct Line {
    std::string text;
    bool too_long = false;
    bool eof = false;  // the input ended (a last line without LF comes with eof)
  };
  // A read failure other than end of input is the error.
  Result<Line> Next();

 private:
  bool Fill();
  int fd_;
  size_t budget_;  // bytes still allowed to be read in total
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  int errno_ = 0;
};

// The same lines as LineReader, read in large blocks: a line comes back as
// a view into the reader's buffer (valid until the next call), so reading
// a transcript copies no line and makes one read call per block. The
// buffer is never zero-filled (a page of it is only made once a read
// reaches it, so a small file costs what it fills), and grows only for a
// line longer than a block, up to the line limit. A thread reading file
// after file reuses one buffer: the reader takes the thread's spare and
// leaves its own behind.
class BlockLineReader {
 public:
  explicit BlockLineReader(int fd, size_t block = size_t{1} << 20);
  ~BlockLineReader();
  BlockLineReader(const BlockLineReader&) = delete;
  BlockLineReader& operator=(const BlockLineReader&) = delete;
  struct Line {
    std::string_view text;  // with its line ending; empty when too_long
    bool too_long = false;
    bool eof = false;  // the input ended (a last line without LF comes with eof)
  };
  // A read failure other than end of input is the error.
  Result<Line> Next();
  // The bytes read and not yet handed out (none inside a line past the
  // limit), for a caller that finds where a line ends itself; Take hands
  // out the first n of them, Next going on after them.
  std::string_view Ahead() const;
  void Take(size_t n);
  // Whether the input ended after what was read.
  bool Ended() const { return eof_; }

 private:
  Error Fill();
  int fd_;
  size_t block_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0, scan_ = 0, end_ = 0;
  bool eof_ = false;
  bool dropping_ = false;  // inside a line longer than the limit
};

// A transcript is read for a summary or a projection 64 KiB at a time:
// the thread's buffer stays in the core's cache between the read and the
// scan.
inline constexpr size_t kSummaryBlockBytes = size_t{64} << 10;

// The running token state of one Codex transcript during one pass. Apply
// folds a token count into the totals and rewrites its Usage to the
// session's cumulative usage across counter restarts; a session forked from
// another counts only what it added after the fork.
class CodexTotals {
 public:
  void Apply(Message& m);
  const Usage& Run() const { return current_; }

 private:
  Usage finished_, current_, baseline_;
  std::string fork_start_;
  bool forked_ = false;
};

// Counts each agent response once within one pass: the repeats of a
// response already seen (same message id and request id) lose their usage.
class ResponseOnce {
 public:
  // True when m is a repeat (its Usage was then cleared).
  bool Fold(Message& m);
  // The key of a response, empty when the line carries none.
  static std::string Key(const Message& m);
  bool Seen(const std::string& key) const { return keys_.count(key) != 0; }
  bool SeenMessageID(const std::string& id) const { return ids_.count(id) != 0; }
  void Note(const Message& m);

 private:
  std::unordered_set<std::string> keys_;
  std::unordered_set<std::string> ids_;
};

// The four compiled patterns' plain checks.
bool ValidSessionIDText(std::string_view id);  // ^[a-zA-Z0-9_-]+$

}  // namespace zv::sessions

// The one-pass scan of a summary line. The member walk (parse.cpp) first
// validates a line, recording where every value ends, and then walks it
// again looking each end up; on a transcript that is most of a listing's
// time. This scan validates the line and takes what a summary reader reads
// in the same pass, and leaves every line of another shape to the walk,
// which also gives every error: a scan that declines costs one pass more,
// a scan that accepts must give exactly what the walk gives.
#include <algorithm>
#include <cstring>
#include <vector>

#include "insight/sessions/blockmask.h"
#include "insight/sessions/jsonscan.h"
#include "insight/sessions/summaryline.h"

namespace zv::sessions {

// Per-line tests of a member against a word go through TextIs
// (summaryline.h), which compares in line.
namespace {

// Deeper nesting than this inside one skipped value is left to the walk,
// which keeps its own stack for thousands of levels.
constexpr int kMaxDepth = 64;

// What is decided about a content block once the whole line is read (the
// texts a reader wants depend on the line's role, which may come later).
struct Pending {
  std::string_view text;  // the last "text" string, with its quotes; empty: none
  bool escaped = false;   // the text holds an escape
  bool input = false;     // an "input" that is not null
  std::string_view input_text;  // that input's JSON text
};

class Scanner {
 public:
  // s is a line, or with lines a reader's bytes from the start of a line
  // on, where a line feed ends the line rather than being space. kept
  // holds the structural pass: its blocks and events are counted from
  // kept->Base, the start of the bytes s ends the same as; those made
  // already are not made again, and the scan takes events from
  // kept->Taken on.
  Scanner(std::string_view s, bool lines, AheadBits* kept)
      : b_(kept->Base), line_(s.data()), p_(s.data()), e_(s.data() + s.size()), lines_(lines),
        kept_(kept) {
    events_ = kept->Events.get();
    made_ = kept->Made;
    at_ = kept->Taken;
  }
  // The events the scan has passed, for the line after this one.
  size_t Taken() const { return at_; }

  // Compact JSON, as agents write it, has no space between tokens: one
  // test says so.
  void Space() {
    while (p_ < e_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\r' || *p_ == '\t' || (*p_ == '\n' && !lines_)))
      ++p_;
  }
  bool At(char c) const { return p_ < e_ && *p_ == c; }
  const char* Pos() const { return p_; }
  bool AtEnd() const { return p_ == e_; }
  size_t Offset() const { return static_cast<size_t>(p_ - line_); }

  // A string at p_ (on its '"'): its text with the quotes, and whether it
  // holds an escape. Its opening quote is the next event; when the event
  // after it is a valid quote, that one closes it and nothing between
  // needs a look. Any other event is a backslash or a byte no string may
  // hold, which the slow path tells apart.
  __attribute__((always_inline)) bool String(std::string_view* quoted, bool* escaped) {
    if (at_ + 1 >= made_ && !MoreEvents(at_ + 2)) return false;
    const uint32_t open = events_[at_], close = events_[at_ + 1];
    if (open != (static_cast<uint32_t>(p_ - b_) << 1 | 1)) return false;
    if ((close & 1) == 0) return SlowString(quoted, escaped);
    const char* j = b_ + (close >> 1);
    *quoted = std::string_view(p_, static_cast<size_t>(j + 1 - p_));
    *escaped = false;
    p_ = j + 1;
    at_ += 2;
    return true;
  }

 private:
  // The string at p_ when an event comes between its quotes: each is a
  // backslash (the string is escaped) or a byte that makes it invalid.
  __attribute__((noinline)) bool SlowString(std::string_view* quoted, bool* escaped) {
    size_t i = at_ + 1;
    bool slashes = false;
    while (true) {
      if (i >= made_ && !MoreEvents(i + 1)) return false;
      const uint32_t e = events_[i];
      if ((e & 1) != 0) {
        const char* j = b_ + (e >> 1);
        *quoted = std::string_view(p_, static_cast<size_t>(j + 1 - p_));
        *escaped = slashes;
        p_ = j + 1;
        at_ = i + 1;
        return true;
      }
      const uint32_t off = e >> 1;
      if ((kept_->Bits[off >> 6].Bad >> (off & 63) & 1) != 0) return false;
      slashes = true;
      ++i;
    }
  }

 public:
  // Any value at p_, validated and passed over. Most values passed over are
  // strings (ids, folders, texts no reader wants), read in line.
  __attribute__((always_inline)) bool Skip() {
    if (At('"')) {
      std::string_view q;
      bool esc;
      return String(&q, &esc);
    }
    return SkipValue();
  }

 private:
  __attribute__((noinline)) bool SkipValue() {
    char open[kMaxDepth];
    int depth = 0;
    enum class Next { Value, Key, After } next = Next::Value;
    while (true) {
      switch (next) {
        case Next::Value: {
          if (p_ >= e_) return false;
          const char c = *p_;
          if (c == '{' || c == '[') {
            if (depth == kMaxDepth) return false;
            ++p_;
            Space();
            if (At(c == '{' ? '}' : ']')) {
              ++p_;
              next = Next::After;
              break;
            }
            open[depth++] = c;
            next = c == '{' ? Next::Key : Next::Value;
            break;
          }
          if (!Scalar()) return false;
          next = Next::After;
          break;
        }
        case Next::Key: {
          std::string_view k;
          bool esc;
          if (!At('"') || !String(&k, &esc)) return false;
          if (!At(':')) Space();  // compact JSON has none
          if (!At(':')) return false;
          ++p_;
          Space();
          next = Next::Value;
          break;
        }
        case Next::After: {
          if (depth == 0) return true;
          if (!At(',') && !At(open[depth - 1] == '{' ? '}' : ']')) Space();
          if (p_ >= e_) return false;
          const bool object = open[depth - 1] == '{';
          if (*p_ == ',') {
            ++p_;
            Space();
            next = object ? Next::Key : Next::Value;
          } else if (*p_ == (object ? '}' : ']')) {
            ++p_;
            --depth;
          } else {
            return false;
          }
          break;
        }
      }
    }
  }

 public:
  // The members of the object at p_ (on its '{'): fn(key) is called with
  // p_ on the member's value, and must pass over it. Escaped keys are left
  // to the walk.
  template <typename F>
  bool Object(F&& fn) {
    ++p_;
    Space();
    if (At('}')) {
      ++p_;
      return true;
    }
    while (true) {
      std::string_view key;
      bool esc;
      if (!At('"') || !String(&key, &esc) || esc) return false;
      // Compact JSON first: the colon right after the key and the value
      // right after it, one test where looking for space costs three.
      if (e_ - p_ >= 2 && *p_ == ':' && static_cast<unsigned char>(p_[1]) > ' ') {
        ++p_;
      } else {
        Space();
        if (!At(':')) return false;
        ++p_;
        Space();
        if (p_ >= e_) return false;
      }
      if (!fn(key.substr(1, key.size() - 2))) return false;
      if (!At(',') && !At('}')) Space();  // compact JSON has none
      if (At(',')) {
        ++p_;
        Space();
        continue;
      }
      if (At('}')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // The elements of the array at p_ (on its '['), as Object does.
  template <typename F>
  bool Array(F&& fn) {
    ++p_;
    Space();
    if (At(']')) {
      ++p_;
      return true;
    }
    while (true) {
      if (p_ >= e_ || !fn()) return false;
      if (!At(',') && !At(']')) Space();  // compact JSON has none
      if (At(',')) {
        ++p_;
        Space();
        continue;
      }
      if (At(']')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // The member readers below take the value at p_ as the walk's
  // ReadText(), CheckTextKind(), ReadFlag() and ReadTokenCount() do. A kind
  // those refuse sets *bad (the value is still validated); with bad null it
  // declines the line.
  bool Text(std::string* out, bool* bad = nullptr) {
    if (At('"')) {
      std::string_view q;
      bool esc;
      if (!String(&q, &esc)) return false;
      if (esc) {
        *out = jsonscan::String(jsonscan::Raw{q, jsonscan::Kind::String});
      } else {
        out->assign(q.data() + 1, q.size() - 2);
      }
      return true;
    }
    return NullOr(bad);
  }
  bool TextKind(bool* bad = nullptr) {
    if (At('"')) {
      std::string_view q;
      bool esc;
      return String(&q, &esc);
    }
    return NullOr(bad);
  }
  bool Flag(bool* out, bool* bad = nullptr) {
    if (At('t')) {
      if (!Word("true", 4)) return false;
      if (out != nullptr) *out = true;
      return true;
    }
    if (At('f')) {
      if (!Word("false", 5)) return false;
      if (out != nullptr) *out = false;
      return true;
    }
    return NullOr(bad);
  }
  // A token count: a whole number that fits 64 bits and is not negative;
  // anything else is the walk's (an error or a mismatch).
  bool TokenCount(int64_t* out) {
    if (At('n')) return Word("null", 4);
    // Digits alone, at most 18 of them (below 2^63 whatever they are): any
    // other number (a sign, a fraction, an exponent, a longer one) is the
    // walk's to refuse or to read.
    const char* start = p_;
    uint64_t v = 0;  // wraps past 20 digits, which are refused below
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + static_cast<uint64_t>(*p_++ - '0');
    const ptrdiff_t n = p_ - start;
    if (n == 0 || n > 18 || (*start == '0' && n > 1)) return false;
    if (p_ < e_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }

 private:
  // Classifies blocks (kAhead at a time, in one loop) and lists their
  // events until at least need events are made; false when the input ends
  // first. The scan only moves forward, so it asks for the next events.
  __attribute__((noinline)) bool MoreEvents(size_t need) {
    const size_t size = static_cast<size_t>(e_ - b_);
    AheadBits& k = *kept_;
    while (k.Made < need) {
      const size_t off = k.Next * 64;
      if (off >= size) break;
      const size_t whole = (size - off) / 64;
      const size_t n = whole == 0 ? 1 : whole < kAhead ? whole : kAhead;
      if (k.Bits.size() < k.Next + n) k.Bits.resize(std::max(k.Next + n, 2 * k.Bits.size()));
      if (whole > 0) {
        ClassifyBlocks(b_ + off, n, &k.Carry, &k.Bits[k.Next]);
      } else {
        ClassifyTail(b_ + off, size - off, &k.Carry, &k.Bits[k.Next]);
      }
      AddEvents(k, n);
    }
    events_ = k.Events.get();
    made_ = k.Made;
    return made_ >= need;
  }

  // The events of the n blocks just classified, from block k.Next on.
  static void AddEvents(AheadBits& k, size_t n) {
    const size_t room = k.Made + 64 * n + kEventSlack;
    if (k.EventsCap < room) {
      const size_t cap = std::max(room, 2 * k.EventsCap);
      std::unique_ptr<uint32_t[]> grown(new uint32_t[cap]);  // not zero-filled
      if (k.Made > 0) std::memcpy(grown.get(), k.Events.get(), k.Made * sizeof(uint32_t));
      k.Events = std::move(grown);
      k.EventsCap = cap;
    }
    k.Made += ListEvents(&k.Bits[k.Next], n, k.Next, &k.InString, k.Events.get() + k.Made);
    k.Next += n;
  }

  bool Word(const char* w, size_t n) {
    if (static_cast<size_t>(e_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool NullOr(bool* bad) {
    if (At('n')) return Word("null", 4);
    if (bad == nullptr) return false;
    *bad = true;
    return Skip();
  }

  bool Digits() {
    if (p_ >= e_ || *p_ < '0' || *p_ > '9') return false;
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  // Formerly `number`.
  bool SkipNumber() {
    if (At('-')) ++p_;
    if (At('0')) {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    if (At('.')) {
      ++p_;
      if (!Digits()) return false;
    }
    if (At('e') || At('E')) {
      ++p_;
      if (At('+') || At('-')) ++p_;
      if (!Digits()) return false;
    }
    return true;
  }

  bool Scalar() {
    switch (*p_) {
      case '"': {
        std::string_view q;
        bool esc;
        return String(&q, &esc);
      }
      case 't': return Word("true", 4);
      case 'f': return Word("false", 5);
      case 'n': return Word("null", 4);
      default:
        return SkipNumber();
    }
  }

  const char* b_;     // where the blocks are counted from: the kept bits' start
  const char* line_;  // the line's start
  const char* p_;
  const char* e_;
  static constexpr size_t kAhead = 8;
  const uint32_t* events_ = nullptr;  // the kept events, made_ of them
  size_t made_ = 0;
  size_t at_ = 0;  // the next event: the opening quote of the next string
  bool lines_;
  AheadBits* kept_;
};

template <size_t N>
inline bool is(std::string_view key, const char (&lit)[N]) {
  return TextIs(key, lit);
}

bool InputRead(std::string_view name) {
  return TextIs(name, "Task") || TextIs(name, "Agent") || TextIs(name, "Skill");
}

// One content list (the walk's summaryContent) into m->Content, with what
// waits for the line's end in pending.
bool ScanContent(Scanner& s, Message* m, std::vector<Pending>* pending, bool* listBad,
                 bool* asString) {
  if (s.At('"')) {
    std::string_view q;
    bool esc;
    if (!s.String(&q, &esc)) return false;
    ContentBlock& b = m->Content.emplace_back();
    b.Type = "text";
    pending->push_back({q, esc, false});
    *asString = true;
    return true;
  }
  if (!s.At('[')) return s.Skip();  // no blocks, as the walk reads it
  return s.Array([&] {
    if (*listBad) return s.Skip();
    if (s.At('n')) {
      if (!s.Skip()) return false;
      m->Content.emplace_back();
      pending->push_back({});
      return true;
    }
    if (!s.At('{')) {
      *listBad = true;
      return s.Skip();
    }
    ContentBlock& b = m->Content.emplace_back();
    Pending& p = pending->emplace_back();
    bool bad = false;
    bool ok = s.Object([&](std::string_view key) {
      if (bad) return s.Skip();  // the walk stops reading the block here
      if (is(key, "type")) return s.Text(&b.Type, &bad);
      if (is(key, "text")) {
        if (s.At('"')) return s.String(&p.text, &p.escaped);
        return s.TextKind(&bad);
      }
      if (is(key, "thinking")) return s.TextKind(&bad);
      if (is(key, "name")) return s.Text(&b.Name, &bad);
      if (is(key, "id")) return s.Text(&b.ID, &bad);
      if (is(key, "tool_use_id")) return s.Text(&b.ToolUseID, &bad);
      if (is(key, "call_id")) return s.Text(&b.CallID, &bad);
      if (is(key, "is_error")) return s.Flag(&b.IsError, &bad);
      if (is(key, "input")) {
        p.input = !s.At('n');
        const char* from = s.Pos();
        if (!s.Skip()) return false;
        p.input_text = std::string_view(from, static_cast<size_t>(s.Pos() - from));
        return true;
      }
      return s.Skip();
    });
    if (bad) *listBad = true;
    return ok;
  });
}

// The walk's TextWant: the texts a reader reads of this line.
struct Want {
  const SummaryTexts& texts;
  bool user;
  bool previewed = false;

  bool operator()(const Pending& p) const {
    if (texts.Previews && !previewed) return true;
    if (!texts.Commands || !user) return false;
    return p.escaped || p.text.find("<command-name>") != std::string_view::npos;
  }
};

std::string Decoded(const Pending& p) {
  if (p.escaped) return jsonscan::String(jsonscan::Raw{p.text, jsonscan::Kind::String});
  return std::string(p.text.substr(1, p.text.size() - 2));
}

// The blocks' texts, the inputs read and the subagent types, as the walk's
// summaryBlock decides them.
bool FinishContent(const SummaryTexts& texts, bool asString, const std::vector<Pending>& pending,
                   Message* m) {
  Want want{texts, TextIs(m->Role, "user") || TextIs(m->Type, "user")};
  if (asString) {
    if (want(pending[0])) m->Content[0].Text = std::string(CutUTF8(Decoded(pending[0]), kMaxTextBytes));
    return true;
  }
  for (size_t i = 0; i < m->Content.size(); ++i) {
    ContentBlock& b = m->Content[i];
    const Pending& p = pending[i];
    if (TextIs(b.Type, "text") || TextIs(b.Type, "input_text") || TextIs(b.Type, "output_text")) {
      b.Type = "text";
      if (!p.text.empty() && want(p)) {
        std::string text = Decoded(p);
        b.Truncated = text.size() > kMaxTextBytes;
        text.resize(CutUTF8(text, kMaxTextBytes).size());
        b.Text = std::move(text);
        if (!b.Text.empty()) want.previewed = true;
      }
    } else if (TextIs(b.Type, "tool_use") && p.input) {
      if (InputRead(b.Name)) b.Input = DecodeToolInput(p.input_text);
      b.SubagentType = SubagentTypeOf(b.Name, b.Input);
    }
  }
  return true;
}

// The scan of one line, from the start of text; ended(s) says whether the
// line ends where the scan of its object (and the space after) stopped.
// Formerly scanLine.
template <typename Ended>
bool ScanLine(Scanner& s, const SummaryTexts& texts, Message* m, Ended&& ended) {
  s.Space();
  if (!s.At('{')) return false;
  thread_local std::vector<Pending> pending;
  thread_local std::string role;
  pending.clear();
  std::string message_role;
  bool top_content = false, message = false, message_object = false, message_content = false;
  bool payload = false, list_bad = false, as_string = false;
  bool ok = s.Object([&](std::string_view key) {
    switch (key.empty() ? 0 : key[0]) {
      case 'u':
        if (is(key, "uuid")) return s.TextKind();
        break;
      case 't':
        if (is(key, "type")) return s.Text(&m->Type);
        if (is(key, "timestamp")) return s.Text(&m->Timestamp);
        if (is(key, "toolName")) return s.Text(&m->ToolName);
        if (is(key, "toolUseId")) return s.Text(&m->ToolUseID);
        break;
      case 'r':
        if (is(key, "role")) return s.Text(&m->Role);
        if (is(key, "requestId")) return s.Text(&m->RequestID);
        break;
      case 'c':
        if (is(key, "content")) {
          if (top_content) return false;  // a repeated list: the walk keeps the last
          top_content = true;
          return ScanContent(s, m, &pending, &list_bad, &as_string);
        }
        break;
      case 'p':
        if (is(key, "payload")) {
          payload = !s.At('n');
          return s.Skip();
        }
        if (is(key, "parentToolUseId") || is(key, "parentUuid")) return s.TextKind();
        break;
      case 'i':
        if (is(key, "isSidechain")) return s.Flag(&m->IsSidechain);
        if (is(key, "isMeta") || is(key, "isCompactSummary")) return s.Flag(nullptr);
        break;
      case 'm':
        if (is(key, "message")) {
          if (message) return false;
          message = true;
          if (s.At('n')) return s.Skip();
          if (!s.At('{')) return false;
          message_object = true;
          return s.Object([&](std::string_view k) {
            if (is(k, "model")) return s.Text(&m->Model);
            if (is(k, "role")) {
              role.clear();
              if (!s.Text(&role)) return false;
              if (message_role.empty()) message_role = role;
              return true;
            }
            if (is(k, "id")) return s.Text(&m->MessageID);
            if (is(k, "content")) {
              if (message_content) return false;
              message_content = true;
              return ScanContent(s, m, &pending, &list_bad, &as_string);
            }
            if (is(k, "usage")) {
              if (s.At('n')) return s.Skip();
              if (!s.At('{')) return false;
              return s.Object([&](std::string_view u) {
                if (is(u, "input_tokens")) return s.TokenCount(&m->Usage.InputTokens);
                if (is(u, "output_tokens")) return s.TokenCount(&m->Usage.OutputTokens);
                if (is(u, "cache_creation_input_tokens"))
                  return s.TokenCount(&m->Usage.CacheCreationTokens);
                if (is(u, "cache_read_input_tokens")) return s.TokenCount(&m->Usage.CacheReadTokens);
                return s.Skip();
              });
            }
            return s.Skip();
          });
        }
        break;
      default: break;
    }
    return s.Skip();
  });
  if (!ok) return false;
  s.Space();
  if (!ended(s)) return false;
  // A Codex record or a running token count is read whole; a line with a
  // message and a list of its own reads only the message's.
  if (payload || TextIs(m->Type, "token_count")) return false;
  if (message_object && top_content) return false;
  if (m->Role.empty()) m->Role = message_role;
  if (list_bad) {
    m->Content.clear();
    return true;
  }
  return FinishContent(texts, as_string, pending, m);
}

}  // namespace

namespace {
// Events hold an offset in 31 bits: longer inputs are the walk's.
constexpr size_t kMaxEventBytes = size_t{1} << 31;

// Starts kept over at ahead's first byte, a line's start.
void Restart(AheadBits* kept, const char* from, const char* end) {
  kept->Base = from;
  kept->End = end;
  kept->Next = 0;
  kept->Carry = BlockCarry{};
  kept->InString = 0;
  kept->Made = 0;
  kept->Taken = 0;
}

// The pass of a scan that keeps nothing from line to line: the thread's,
// so its lists are grown once.
AheadBits* Scratch(std::string_view s) {
  thread_local AheadBits bits;
  Restart(&bits, s.data(), s.data() + s.size());
  return &bits;
}
}  // namespace

bool ScanSummaryLine(std::string_view line, const SummaryTexts& texts, Message* m) {
  if (line.size() >= kMaxEventBytes) return false;
  Scanner s(line, false, Scratch(line));
  return ScanLine(s, texts, m, [](const Scanner& s) { return s.AtEnd(); });
}

bool ScanSummaryLineAhead(std::string_view ahead, bool at_end, const SummaryTexts& texts,
                          Message* m, size_t* used, AheadBits* kept) {
  auto ended = [&](const Scanner& s) {
    if (s.At('\n')) {
      *used = s.Offset() + 1;
    } else if (s.AtEnd() && at_end) {
      *used = ahead.size();
    } else {
      return false;
    }
    return *used <= kMaxLineBytes;
  };
  if (kept == nullptr) {
    if (ahead.size() >= kMaxEventBytes) return false;
    Scanner s(ahead, true, Scratch(ahead));
    return ScanLine(s, texts, m, ended);
  }
  // The kept bits hold for this line when it starts inside the bytes they
  // were made from, right where the last line taken ended: such a line
  // starts outside any string and escape, as a fresh pass would.
  const char* end = ahead.data() + ahead.size();
  if (kept->Base == nullptr || ahead.data() < kept->Base || end != kept->End) {
    if (ahead.size() >= kMaxEventBytes) {
      kept->Reset();
      return false;
    }
    Restart(kept, ahead.data(), end);
  }
  Scanner s(ahead, true, kept);
  if (ScanLine(s, texts, m, ended)) {
    kept->Taken = s.Taken();
    return true;
  }
  // The reader reads a declined line its own way and may move its bytes.
  kept->Reset();
  return false;
}

}  // namespace zv::sessions

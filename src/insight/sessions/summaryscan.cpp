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
  // With lines, s is a reader's bytes from the start of a line on, and a
  // line feed ends the line rather than being space.
  explicit Scanner(std::string_view s, bool lines = false)
      : b_(s.data()), line_(s.data()), p_(s.data()), e_(s.data() + s.size()), lines_(lines) {}
  // With kept bits, the blocks are counted from kept->Base, the start of
  // the bytes s ends the same as; the blocks kept->Next covers are
  // classified already and are not classified again.
  Scanner(std::string_view s, bool lines, AheadBits* kept)
      : b_(kept->Base), line_(s.data()), p_(s.data()), e_(s.data() + s.size()), lines_(lines),
        kept_(kept) {
    ready_ = kept->Bits.data();
    held_ = kept->Next;
  }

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
  // holds an escape. Its end is the first quote the structural pass left
  // unescaped, and it is valid when no byte up to there is one no string
  // may hold: one test of the bits for each block the string covers.
  __attribute__((always_inline)) bool String(std::string_view* quoted, bool* escaped) {
    const size_t at = static_cast<size_t>(p_ + 1 - b_);
    size_t index = at >> 6;
    uint64_t from = ~uint64_t{0} << (at & 63);
    uint64_t bad = 0, slashes = 0;
    while (true) {
      const BlockBits* bits = block(index);
      if (bits == nullptr) return false;
      const uint64_t q = bits->Quotes & from;
      const uint64_t upto = q != 0 ? q ^ (q - 1) : ~uint64_t{0};  // through the quote
      bad |= bits->Bad & from & upto;
      slashes |= bits->Backslashes & from & upto;
      if (q != 0) {
        if (bad != 0) return false;
        const char* j = b_ + index * 64 + __builtin_ctzll(q);
        *quoted = std::string_view(p_, static_cast<size_t>(j + 1 - p_));
        *escaped = slashes != 0;
        p_ = j + 1;
        return true;
      }
      from = ~uint64_t{0};
      ++index;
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
    return skipValue();
  }

 private:
  __attribute__((noinline)) bool skipValue() {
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
          if (!scalar()) return false;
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

  // The member readers below take the value at p_ as the walk's text(),
  // textKind(), flag() and tokenCount() do. A kind those refuse sets *bad
  // (the value is still validated); with bad null it declines the line.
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
    return nullOr(bad);
  }
  bool TextKind(bool* bad = nullptr) {
    if (At('"')) {
      std::string_view q;
      bool esc;
      return String(&q, &esc);
    }
    return nullOr(bad);
  }
  bool Flag(bool* out, bool* bad = nullptr) {
    if (At('t')) {
      if (!word("true", 4)) return false;
      if (out != nullptr) *out = true;
      return true;
    }
    if (At('f')) {
      if (!word("false", 5)) return false;
      if (out != nullptr) *out = false;
      return true;
    }
    return nullOr(bad);
  }
  // A token count: a whole number that fits 64 bits and is not negative;
  // anything else is the walk's (an error or a mismatch).
  bool TokenCount(int64_t* out) {
    if (At('n')) return word("null", 4);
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
  // The bits of block index (64 bytes counted from b_), or null past the
  // end. The structural pass runs ahead of the scan a few blocks at a time
  // in one loop; the scan only moves forward, so the blocks it asks for are
  // the ones ready (held_ of them from block held_at_) or the next ones.
  __attribute__((always_inline)) const BlockBits* block(size_t index) {
    if (index - held_at_ < held_) return &ready_[index - held_at_];
    return more(index);
  }

  __attribute__((noinline)) const BlockBits* more(size_t index) {
    const size_t size = static_cast<size_t>(e_ - b_);
    if (kept_ != nullptr) {
      // Bits kept from line to line: they grow by kAhead blocks at a time
      // and stay for the lines after this one.
      AheadBits& k = *kept_;
      while (index >= k.Next) {
        const size_t off = k.Next * 64;
        if (off >= size) return nullptr;
        const size_t whole = (size - off) / 64;
        const size_t n = whole == 0 ? 1 : whole < kAhead ? whole : kAhead;
        if (k.Bits.size() < k.Next + n) k.Bits.resize(std::max(k.Next + n, 2 * k.Bits.size()));
        if (whole > 0) {
          ClassifyBlocks(b_ + off, n, &k.Carry, &k.Bits[k.Next]);
        } else {
          ClassifyTail(b_ + off, size - off, &k.Carry, &k.Bits[k.Next]);
        }
        k.Next += n;
      }
      ready_ = k.Bits.data();
      held_at_ = 0;
      held_ = k.Next;
      return &ready_[index];
    }
    while (true) {
      held_at_ = next_;
      const size_t off = next_ * 64;
      if (off >= size) {
        held_ = 0;
        return nullptr;
      }
      const size_t whole = (size - off) / 64;
      if (whole > 0) {
        held_ = whole < kAhead ? whole : kAhead;
        ClassifyBlocks(b_ + off, held_, &carry_, held_store_.at);
      } else {
        held_ = 1;
        ClassifyTail(b_ + off, size - off, &carry_, held_store_.at);
      }
      next_ += held_;
      if (index < next_) return &held_store_.at[index - held_at_];
    }
  }

  bool word(const char* w, size_t n) {
    if (static_cast<size_t>(e_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool nullOr(bool* bad) {
    if (At('n')) return word("null", 4);
    if (bad == nullptr) return false;
    *bad = true;
    return Skip();
  }

  bool digits() {
    if (p_ >= e_ || *p_ < '0' || *p_ > '9') return false;
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  bool number() {
    if (At('-')) ++p_;
    if (At('0')) {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (At('.')) {
      ++p_;
      if (!digits()) return false;
    }
    if (At('e') || At('E')) {
      ++p_;
      if (At('+') || At('-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"': {
        std::string_view q;
        bool esc;
        return String(&q, &esc);
      }
      case 't': return word("true", 4);
      case 'f': return word("false", 5);
      case 'n': return word("null", 4);
      default: return number();
    }
  }

  const char* b_;     // where the blocks are counted from: the line's start, or the kept bits'
  const char* line_;  // the line's start
  const char* p_;
  const char* e_;
  // The structural pass: the blocks held (held_ of them from block
  // held_at_), the next block to classify and what it carries in.
  static constexpr size_t kAhead = 8;
  // Left unset: every block is written before it is read, and setting
  // them was a tenth of a line's scan.
  union Held {
    Held() {}
    BlockBits at[kAhead];
  } held_store_;
  const BlockBits* ready_ = held_store_.at;  // the held blocks, or the kept ones
  size_t held_at_ = 0;
  size_t held_ = 0;
  size_t next_ = 0;
  BlockCarry carry_;
  bool lines_;
  AheadBits* kept_ = nullptr;
};

template <size_t N>
inline bool is(std::string_view key, const char (&lit)[N]) {
  return TextIs(key, lit);
}

bool inputRead(std::string_view name) {
  return TextIs(name, "Task") || TextIs(name, "Agent") || TextIs(name, "Skill");
}

// One content list (the walk's summaryContent) into m->Content, with what
// waits for the line's end in pending.
bool scanContent(Scanner& s, Message* m, std::vector<Pending>* pending, bool* listBad,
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

std::string decoded(const Pending& p) {
  if (p.escaped) return jsonscan::String(jsonscan::Raw{p.text, jsonscan::Kind::String});
  return std::string(p.text.substr(1, p.text.size() - 2));
}

// The blocks' texts, the inputs read and the subagent types, as the walk's
// summaryBlock decides them.
bool finishContent(const SummaryTexts& texts, bool asString, const std::vector<Pending>& pending,
                   Message* m) {
  Want want{texts, TextIs(m->Role, "user") || TextIs(m->Type, "user")};
  if (asString) {
    if (want(pending[0])) m->Content[0].Text = std::string(CutUTF8(decoded(pending[0]), kMaxTextBytes));
    return true;
  }
  for (size_t i = 0; i < m->Content.size(); ++i) {
    ContentBlock& b = m->Content[i];
    const Pending& p = pending[i];
    if (TextIs(b.Type, "text") || TextIs(b.Type, "input_text") || TextIs(b.Type, "output_text")) {
      b.Type = "text";
      if (!p.text.empty() && want(p)) {
        std::string text = decoded(p);
        b.Truncated = text.size() > kMaxTextBytes;
        text.resize(CutUTF8(text, kMaxTextBytes).size());
        b.Text = std::move(text);
        if (!b.Text.empty()) want.previewed = true;
      }
    } else if (TextIs(b.Type, "tool_use") && p.input) {
      if (inputRead(b.Name)) b.Input = DecodeToolInput(p.input_text);
      b.SubagentType = SubagentTypeOf(b.Name, b.Input);
    }
  }
  return true;
}

// The scan of one line, from the start of text; ended(s) says whether the
// line ends where the scan of its object (and the space after) stopped.
template <typename Ended>
bool scanLine(Scanner& s, const SummaryTexts& texts, Message* m, Ended&& ended) {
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
          return scanContent(s, m, &pending, &list_bad, &as_string);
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
              return scanContent(s, m, &pending, &list_bad, &as_string);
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
  return finishContent(texts, as_string, pending, m);
}

}  // namespace

bool ScanSummaryLine(std::string_view line, const SummaryTexts& texts, Message* m) {
  Scanner s(line);
  return scanLine(s, texts, m, [](const Scanner& s) { return s.AtEnd(); });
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
    Scanner s(ahead, true);
    return scanLine(s, texts, m, ended);
  }
  // The kept bits hold for this line when it starts inside the bytes they
  // were made from, right where the last line taken ended: such a line
  // starts outside any string and escape, as a fresh pass would.
  const char* end = ahead.data() + ahead.size();
  if (kept->Base == nullptr || ahead.data() < kept->Base || end != kept->End) {
    kept->Base = ahead.data();
    kept->End = end;
    kept->Next = 0;
    kept->Carry = BlockCarry{};
  }
  Scanner s(ahead, true, kept);
  if (scanLine(s, texts, m, ended)) return true;
  // The reader reads a declined line its own way and may move its bytes.
  kept->Reset();
  return false;
}

}  // namespace zv::sessions

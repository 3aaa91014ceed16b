// The reader: libfyaml's event parser gives the structure, positions and
// scalar values; comments and blank lines are recovered from the text around
// those positions, so every comment line can be hung on the node it belongs
// to (libfyaml itself keeps only some of them).

#include <fmt/format.h>
#include <libfyaml.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/strutil/strutil.h"
#include "platform/yamlx/emit_internal.h"
#include "platform/yamlx/scalar.h"
#include "platform/yamlx/yamlx.h"

namespace zv::yamlx {
namespace {

constexpr size_t kNoPos = std::numeric_limits<size_t>::max();
constexpr int kMaxDepth = 1000;

// One parser event with what the builder needs, copied out of libfyaml.
struct Ev {
  fy_event_type type = FYET_NONE;
  int style = -1;       // enum fy_node_style
  bool marked = false;  // has a position
  size_t start = 0;     // first byte of the node as written (quotes included)
  size_t end = 0;       // one past its last byte
  std::string value;    // scalars: the value; aliases: the anchor name
  bool has_tag = false;
  std::string tag;       // resolved tag
  std::string tag_text;  // the tag as written
  std::string anchor;
  size_t props_start = kNoPos;
  size_t props_end = 0;
  bool flow = false;  // collection starts and ends
  // Block scalars.
  bool block = false;
  std::string header;  // "|", ">-", "|2" ...
  size_t header_pos = kNoPos;
  size_t content_begin = 0;
  size_t content_end = 0;
  size_t doc_pos = kNoPos;  // document starts: where "---" stands
};

std::string TokenText(fy_token* t) {
  if (!t) return {};
  size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  return s ? std::string(s, len) : std::string();
}

struct TokenIterDeleter {
  void operator()(fy_token_iter* it) const { fy_token_iter_destroy(it); }
};

// A scalar's value read chunk by chunk. The libfyaml we link caches, in
// fy_token_get_text, the value of a single-quoted scalar holding a handful
// of "''" escapes in a buffer that it never frees, so values are read
// through one reused iterator instead, which hands out pieces of the input or
// of its own buffer.
std::string ScalarText(fy_token_iter* iter, fy_token* t) {
  if (!t) return {};
  if (!iter) return TokenText(t);
  std::string out;
  fy_token_iter_start(t, iter);
  const fy_iter_chunk* c = nullptr;
  int err = 0;
  while ((c = fy_token_iter_chunk_next(iter, c, &err)) != nullptr) out.append(c->str, c->len);
  fy_token_iter_finish(iter);
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r')) --n;
  return std::string(s.substr(0, n));
}

void DiscardDiag(struct fy_diag*, void*, const char*, size_t) {}

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// The libfyaml we link corrupts its own free lists when a mapping value
// indicator inside an explicit key is followed by a tab and a block
// indicator ("? 4:\t:"): it reports the error properly, but destroying that
// parser afterwards writes through a stale pointer. Such a parser is kept,
// never destroyed, for the life of the process (a few kilobytes per refused
// text, which only a malformed file produces); it stays reachable here so
// the leak checker sees no leak.
constexpr std::string_view kTabIndentError = "cannot use tab for indentation of block entry";

void RetainBrokenParser(std::unique_ptr<fy_parser, ParserDeleter>& parser) {
  static std::mutex mu;
  static std::vector<fy_parser*>* kept = new std::vector<fy_parser*>();
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(parser.release());
}

// Validates UTF-8; returns the byte offset of the first bad sequence or npos.
size_t FirstInvalidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
    if (n == 0 || i + n > s.size()) return i;
    uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      v = (v << 6) | (cc & 0x3F);
    }
    if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF ||
        (v >= 0xD800 && v <= 0xDFFF))
      return i;
    i += n;
  }
  return std::string_view::npos;
}

}  // namespace

// Builds the node tree from the recorded events. A friend of Node.
class Builder {
 public:
  // inserted: where an earlier reading put indentation indicators of its
  // own into the text (see IndicatorsNeeded).
  Builder(const std::string& text, std::vector<Ev> evs, const ParseOptions& opts,
          const std::vector<size_t>& inserted)
      : text_(text), evs_(std::move(evs)), opts_(opts), inserted_(inserted) {}

  Result<Document> Build();
  // Set when Build found a block scalar libfyaml misread (see
  // FindMisreadEmptyBlocks): where to insert which indentation indicator
  // so that it reads the text as YAML does. Build then builds nothing.
  const std::vector<std::pair<size_t, char>>& IndicatorsNeeded() const { return indicators_; }

 private:
  struct LineInfo {
    size_t begin = 0;     // first byte
    size_t end = 0;       // the line break (or end of text)
    int comment = -1;     // column of a comment, -1 when none
    bool trivia = false;  // blank or comment-only, outside any scalar
    int owner = -1;       // event that owns the line comment, -1 when none
    bool taken = false;   // line comment already given to a node
  };

  int LineOf(size_t pos) const {
    auto it = std::upper_bound(line_begin_.begin(), line_begin_.end(), pos);
    return static_cast<int>(it - line_begin_.begin()) - 1;
  }
  int ColOf(size_t pos) const { return static_cast<int>(pos - line_begin_[LineOf(pos)]); }

  void ScanLines();
  void DropLaterDocuments();
  void FindBlockHeaders();
  void FindMisreadEmptyBlocks();
  void MarkScalars();
  void AssignLineComments();

  size_t NodeStart(const Ev& e) const {
    size_t s = e.marked ? e.start : kNoPos;
    if (e.block && e.header_pos != kNoPos) s = e.header_pos;
    if (e.props_start != kNoPos && e.props_start < s) s = e.props_start;
    return s;
  }
  int NextContentLine(size_t from) const;

  std::vector<CommentLine> TakeTrivia(int upto, int indent);
  // The comment lines after a block collection's last entry, for the
  // collection whose end event is evs_[end_ev].
  std::vector<CommentLine> TakeFoot(int indent, size_t end_ev);
  void AttachPropsComment(Node& n, size_t ev_index);
  void GiveLineComment(Node& n, LineInfo& li);
  // A line of nothing but "-", "?" and ":" (items and keys left empty).
  bool OnlyIndicators(const LineInfo& li, int indent) const;
  // The line of a later empty entry's indicator: an empty item or key has
  // no node position of its own, but its "-" (or "?", ":") starts the first
  // line after the last one read that holds more than comments, at the
  // collection's column. -1 when that line does not start so.
  int EmptyEntryLine(int indent, std::string_view indicators) const;
  void AttachLineComment(Node& n, size_t ev_index);

  Result<Node> ParseNode(int ctx_indent, bool in_flow, int depth);
  Result<Node> ParseBlockMapping(int ctx_indent, int depth);
  Result<Node> ParseBlockSequence(int ctx_indent, int depth);
  Result<Node> ParseFlowCollection(bool mapping, int ctx_indent, int depth);
  Node MakeScalar(size_t ev_index, int ctx_indent);
  void SetPosition(Node& n, size_t pos) const {
    if (pos == kNoPos) return;
    n.line_ = LineOf(pos) + 1;
    n.column_ = ColOf(pos) + 1;
  }
  Error ErrorAt(size_t pos, std::string_view what) const {
    if (pos == kNoPos) return Errorf("yaml: {}", what);
    return Errorf("yaml: line {}, column {}: {}", LineOf(pos) + 1, ColOf(pos) + 1, what);
  }
  Error CheckDuplicate(std::unordered_set<std::string>& seen, const Node& key, size_t pos) const;

  const std::string& text_;
  std::vector<Ev> evs_;
  std::vector<std::pair<size_t, char>> indicators_;
  const ParseOptions& opts_;
  const std::vector<size_t>& inserted_;
  std::vector<size_t> line_begin_;
  std::vector<LineInfo> lines_;
  std::vector<char> mask_;      // bytes that belong to a scalar
  size_t i_ = 0;                // next event
  int next_line_ = 0;           // first line whose trivia is not yet taken
  int last_content_line_ = -1;  // last line of the last node read
  int last_entry_line_ = -1;    // last line of an empty entry's indicator
};

// Everything from the second document on goes: its events and its lines,
// so no comment of a later document is hung on a node of the first.
void Builder::DropLaterDocuments() {
  bool first = true;
  for (size_t k = 0; k < evs_.size(); ++k) {
    if (evs_[k].type != FYET_DOCUMENT_START) continue;
    if (first) {
      first = false;
      continue;
    }
    if (evs_[k].doc_pos != kNoPos) {
      int l = LineOf(evs_[k].doc_pos);
      if (l >= 1) {
        line_begin_.resize(static_cast<size_t>(l));
        lines_.resize(static_cast<size_t>(l));
      }
    }
    evs_.resize(k);
    return;
  }
}

void Builder::ScanLines() {
  line_begin_.push_back(0);
  for (size_t p = 0; p < text_.size(); ++p)
    if (text_[p] == '\n') line_begin_.push_back(p + 1);
  lines_.resize(line_begin_.size());
  for (size_t l = 0; l < line_begin_.size(); ++l) {
    lines_[l].begin = line_begin_[l];
    size_t nl = text_.find('\n', line_begin_[l]);
    lines_[l].end = nl == std::string::npos ? text_.size() : nl;
  }
  // A text ending in a line break has no last, empty line.
  if (!text_.empty() && text_.back() == '\n') {
    line_begin_.pop_back();
    lines_.pop_back();
  }
  if (lines_.empty()) {
    line_begin_.assign(1, 0);
    lines_.assign(1, LineInfo{});
  }
}

// Block scalar events point at their content; the "|" or ">" header lies
// between the previous token and the content, past indicators and comments.
void Builder::FindBlockHeaders() {
  size_t prev_end = 0;
  for (Ev& e : evs_) {
    if (e.type == FYET_SCALAR && e.block) {
      size_t p = std::max(prev_end, e.props_end);
      while (p < text_.size()) {
        char c = text_[p];
        // Before the first token a line that starts with "%" is a
        // directive, whose text may hold a "|" or ">" of its own.
        if (c == '%' && prev_end == 0 && (p == 0 || text_[p - 1] == '\n')) {
          while (p < text_.size() && text_[p] != '\n') ++p;
          continue;
        }
        if (c == '|' || c == '>') break;
        if (c == '#' && (p == 0 || IsBlank(text_[p - 1]) || text_[p - 1] == '\n')) {
          while (p < text_.size() && text_[p] != '\n') ++p;
          continue;
        }
        ++p;
      }
      if (p < text_.size()) {
        e.header_pos = p;
        size_t q = p + 1;
        while (q < text_.size() &&
               (text_[q] == '+' || text_[q] == '-' || (text_[q] >= '0' && text_[q] <= '9')))
          ++q;
        e.header = text_.substr(p, q - p);
      } else {
        e.header = e.style == FYNS_FOLDED ? ">" : "|";
      }
      // Content: whole lines from the one after the header through the last
      // line that holds more than white space, line break included; a "|+"
      // scalar keeps the blank lines after it too, as they are part of its
      // value.
      size_t nl = e.header_pos == kNoPos ? e.start : text_.find('\n', e.header_pos);
      e.content_begin = nl == std::string::npos ? text_.size() : std::min(nl + 1, text_.size());
      bool keep = e.header.find('+') != std::string::npos;
      size_t last = e.end;  // libfyaml's end: at or after the last content line
      size_t q = e.content_begin;
      e.content_end = e.content_begin;
      while (q < text_.size()) {
        size_t eol = text_.find('\n', q);
        size_t next = eol == std::string::npos ? text_.size() : eol + 1;
        std::string_view line = std::string_view(text_).substr(q, next - q);
        size_t first = line.find_first_not_of(" \t\n");
        bool blank = first == std::string_view::npos;
        if (!blank && q + first >= last) break;  // the next node
        if (!blank || keep) e.content_end = next;
        q = next;
      }
      prev_end = e.content_end;
      continue;
    }
    if (e.marked) prev_end = std::max(prev_end, e.end);
    if (e.props_end > prev_end) prev_end = e.props_end;
  }
}

// libfyaml 0.7 takes the content indentation of a block scalar without an
// indentation indicator from its first line that holds text, even when that
// line is no deeper than the collection the scalar is in: it reads
// "a:\n  b: |\n  c: d\n" as b = "c: d\n", where YAML reads an empty b and a
// key c. With an explicit indicator it reads such a text right, so each
// such scalar is given one: the one that leaves every blank line after the
// header blank (YAML takes the widest of them as the content indentation
// when no line holds text). The collection's indentation is taken from the
// text: a mapping value's key column (or its ":" for an empty key), a
// sequence item's "-" column, or else, as a lower bound, the column of the
// line the scalar's entry starts; a scalar with none of these (the root, a
// header alone on its line) keeps libfyaml's reading.
void Builder::FindMisreadEmptyBlocks() {
  struct Open {
    bool mapping = false;
    bool flow = false;
    bool value_next = false;  // a mapping's next child is a value
    int key_col = -1;         // the column of that value's key, -1 unknown
    bool key_empty = false;   // that key is empty (written ": value")
  };
  std::vector<Open> open;
  for (const Ev& e : evs_) {
    if (e.type == FYET_DOCUMENT_START) open.clear();
    if (e.type == FYET_MAPPING_END || e.type == FYET_SEQUENCE_END) {
      if (!open.empty()) open.pop_back();
      continue;
    }
    if (e.type != FYET_SCALAR && e.type != FYET_ALIAS && e.type != FYET_MAPPING_START &&
        e.type != FYET_SEQUENCE_START)
      continue;
    // The column this node's content must lie beyond, when known.
    int n = -1;
    if (!open.empty() && !open.back().flow) {
      Open& parent = open.back();
      if (parent.mapping && !parent.value_next) {
        parent.value_next = true;
        parent.key_col = -1;
        const size_t s = NodeStart(e);
        parent.key_empty = s == kNoPos;
        // An implicit key starts its line; one after "?" is not looked at.
        if (s != kNoPos && s < text_.size()) {
          const size_t bol = line_begin_[LineOf(s)];
          const size_t lead = text_.find_first_not_of(' ', bol);
          if (lead == s) parent.key_col = ColOf(s);
          // A compact mapping in a sequence item: "- key: ...".
          else if (lead < s && text_.compare(lead, 2, "- ") == 0 &&
                   text_.find_first_not_of("- ", lead) == s)
            parent.key_col = ColOf(s);
        }
      } else if (parent.mapping) {
        parent.value_next = false;
        n = parent.key_col;
        // An empty key: the entry's ":" starts its line (after the "- "
        // of a compact mapping in a sequence item).
        const size_t s = NodeStart(e);
        if (n < 0 && parent.key_empty && s != kNoPos && s < text_.size()) {
          size_t p = text_.find_first_not_of(' ', line_begin_[LineOf(s)]);
          while (p < s && text_.compare(p, 2, "- ") == 0) p = text_.find_first_not_of(' ', p + 1);
          if (p < s && text_[p] == ':') n = ColOf(p);
        }
      } else {
        // A sequence item: the "-" before it on its line.
        const size_t s = NodeStart(e);
        if (s != kNoPos && s > 0 && s <= text_.size()) {
          size_t q = s;
          while (q > 0 && text_[q - 1] == ' ') --q;
          if (q > 0 && text_[q - 1] == '-') n = ColOf(q - 1);
        }
      }
    }
    if (e.type == FYET_MAPPING_START || e.type == FYET_SEQUENCE_START) {
      open.push_back({e.type == FYET_MAPPING_START, e.flow || (!open.empty() && open.back().flow)});
      continue;
    }
    if (e.type != FYET_SCALAR || !e.block || e.header_pos == kNoPos) continue;
    if (n < 0 && !open.empty() && !open.back().flow) {
      // Otherwise the collection is at least as deep as the line the
      // scalar's entry starts, when something stands before it there.
      const size_t s = NodeStart(e);
      const size_t lead = text_.find_first_not_of(' ', line_begin_[LineOf(s)]);
      if (lead < s) n = ColOf(lead);
    }
    if (n < 0) continue;
    if (e.header.find_first_of("123456789") != std::string::npos) continue;
    // Read right, such a scalar holds line breaks at most.
    if (e.value.find_first_not_of('\n') == std::string::npos) continue;
    int widest = 0;
    for (size_t q = e.content_begin; q < text_.size();) {
      size_t eol = text_.find('\n', q);
      size_t next = eol == std::string::npos ? text_.size() : eol + 1;
      size_t line_end = eol == std::string::npos ? text_.size() : eol;
      size_t first = text_.find_first_not_of(' ', q);
      if (first >= line_end) {
        widest = std::max(widest, static_cast<int>(line_end - q));
        q = next;
        continue;
      }
      if (static_cast<int>(first - q) <= n) {
        const int m = std::max(1, widest - n);
        if (m <= 9)
          indicators_.push_back({e.header_pos + e.header.size(), static_cast<char>('0' + m)});
      }
      break;
    }
  }
}

void Builder::MarkScalars() {
  mask_.assign(text_.size() + 1, 0);
  for (const Ev& e : evs_) {
    if (e.type != FYET_SCALAR) continue;
    size_t b = e.block ? e.content_begin : e.start;
    size_t en = e.block ? e.content_end : e.end;
    if (!e.marked && !e.block) continue;
    for (size_t p = b; p < en && p < mask_.size(); ++p) mask_[p] = 1;
  }
  for (LineInfo& li : lines_) {
    bool masked = false;
    bool content = false;
    for (size_t p = li.begin; p < li.end; ++p) {
      if (mask_[p]) {
        masked = true;
        content = true;
        continue;
      }
      char c = text_[p];
      if (c == '#' && (p == li.begin || IsBlank(text_[p - 1]))) {
        li.comment = static_cast<int>(p - li.begin);
        break;
      }
      if (!IsBlank(c) && c != '\r') content = true;
    }
    if (li.end < mask_.size() && mask_[li.end]) masked = true;
    li.trivia = !masked && !content;
  }
}

void Builder::AssignLineComments() {
  // The comment on a line belongs to the last node that ends on that line
  // before it (the innermost when several end together); failing that, to
  // the first node that starts there.
  std::vector<size_t> best_end(lines_.size(), 0);
  for (size_t k = 0; k < evs_.size(); ++k) {
    const Ev& e = evs_[k];
    bool candidate =
        (e.type == FYET_SCALAR && !e.block && e.marked) || e.type == FYET_ALIAS ||
        ((e.type == FYET_MAPPING_END || e.type == FYET_SEQUENCE_END) && e.flow && e.marked);
    if (!candidate || e.end == 0) continue;
    int l = LineOf(e.end - 1);
    LineInfo& li = lines_[l];
    if (li.comment < 0 || ColOf(e.end - 1) >= li.comment) continue;
    if (li.owner < 0 || e.end >= best_end[l]) {
      li.owner = static_cast<int>(k);
      best_end[l] = e.end;
    }
  }
  for (size_t k = 0; k < evs_.size(); ++k) {
    const Ev& e = evs_[k];
    bool starter = e.type == FYET_SCALAR || e.type == FYET_ALIAS ||
                   ((e.type == FYET_MAPPING_START || e.type == FYET_SEQUENCE_START) && e.flow);
    if (!starter) continue;
    size_t s = NodeStart(e);
    if (s == kNoPos) continue;
    LineInfo& li = lines_[LineOf(s)];
    if (li.comment >= 0 && li.owner < 0 && ColOf(s) < li.comment) li.owner = static_cast<int>(k);
  }
  // A block collection's anchor or tag on a line of its own: a comment there
  // belongs to the collection (written back after its properties), not to
  // whatever comes last in it.
  for (size_t k = 0; k < evs_.size(); ++k) {
    const Ev& e = evs_[k];
    if ((e.type != FYET_MAPPING_START && e.type != FYET_SEQUENCE_START) || e.flow ||
        e.props_start == kNoPos)
      continue;
    LineInfo& li = lines_[LineOf(e.props_start)];
    if (li.comment >= 0 && li.owner < 0 && ColOf(e.props_start) < li.comment)
      li.owner = static_cast<int>(k);
  }
}

int Builder::NextContentLine(size_t from) const {
  for (size_t k = from; k < evs_.size(); ++k) {
    const Ev& e = evs_[k];
    if (e.type == FYET_STREAM_END || e.type == FYET_DOCUMENT_END) break;
    if (e.type == FYET_MAPPING_END || e.type == FYET_SEQUENCE_END) continue;
    size_t s = NodeStart(e);
    if (s != kNoPos) return LineOf(s);
  }
  return static_cast<int>(lines_.size());
}

std::vector<CommentLine> Builder::TakeTrivia(int upto, int indent) {
  std::vector<CommentLine> out;
  upto = std::min(upto, static_cast<int>(lines_.size()));
  for (int l = next_line_; l < upto; ++l) {
    LineInfo& li = lines_[l];
    if (li.trivia) {
      if (li.comment < 0) {
        out.push_back(CommentLine{});
      } else {
        out.push_back(CommentLine{TrimRight(std::string_view(text_).substr(
                                      li.begin + li.comment, li.end - li.begin - li.comment)),
                                  li.comment - indent});
      }
    } else if (li.comment >= 0 && li.owner < 0 && !li.taken) {
      // A comment on a line whose node could not be told: keep it as a
      // comment line of its own rather than lose it.
      li.taken = true;
      out.push_back(CommentLine{TrimRight(std::string_view(text_).substr(
                                    li.begin + li.comment, li.end - li.begin - li.comment)),
                                li.comment - indent});
    }
  }
  if (upto > next_line_) next_line_ = upto;
  return out;
}

bool Builder::OnlyIndicators(const LineInfo& li, int indent) const {
  size_t end = li.comment >= 0 ? li.begin + li.comment : li.end;
  size_t first = li.begin;
  while (first < end && (text_[first] == ' ' || text_[first] == '\t')) ++first;
  if (static_cast<int>(first - li.begin) < indent) return false;  // an outer entry's line
  for (size_t p = first; p < end; ++p)
    if (std::string_view("-?: \t").find(text_[p]) == std::string_view::npos) return false;
  return true;
}

int Builder::EmptyEntryLine(int indent, std::string_view indicators) const {
  for (int l = std::max(last_content_line_, last_entry_line_) + 1; l < static_cast<int>(lines_.size());
       ++l) {
    const LineInfo& li = lines_[l];
    if (li.trivia) continue;
    size_t at = li.begin + static_cast<size_t>(std::max(indent, 0));
    if (at >= li.end) return -1;
    for (size_t p = li.begin; p < at; ++p)
      if (text_[p] != ' ') return -1;
    if (indicators.find(text_[at]) == std::string_view::npos) return -1;
    // An indicator stands alone ("-x" is a scalar).
    if (at + 1 < li.end && text_[at + 1] != ' ' && text_[at + 1] != '\t' &&
        text_[at + 1] != '\r') return -1;
    return l;
  }
  return -1;
}

std::vector<CommentLine> Builder::TakeFoot(int indent, size_t end_ev) {
  int next_content = NextContentLine(end_ev + 1);
  // A block collection ends at the token that closes it: an empty key's "?"
  // or ":" has no node position of its own, and the comment lines after it
  // lead the next entry rather than close this collection.
  const Ev& end = evs_[end_ev];
  if (end.marked && end.start < text_.size()) next_content = std::min(next_content, LineOf(end.start));
  int last = -1;
  for (int l = next_line_; l < next_content && l < static_cast<int>(lines_.size()); ++l) {
    const LineInfo& li = lines_[l];
    // Content lines up to the last node read ("?" of an empty key, "-" of
    // an item on the next line) hold nothing more for anyone.
    if (!li.trivia && !(li.comment >= 0 && li.owner < 0)) {
      if (l <= last_content_line_ || OnlyIndicators(li, indent)) continue;
      break;
    }
    if (li.comment >= indent) last = l;
  }
  if (last < 0) return {};
  return TakeTrivia(last + 1, indent);
}

void Builder::GiveLineComment(Node& n, LineInfo& li) {
  li.taken = true;
  size_t cpos = li.begin + li.comment;
  n.comments_.line = TrimRight(std::string_view(text_).substr(cpos, li.end - cpos));
  size_t gap = 0;
  while (gap < static_cast<size_t>(li.comment) && IsBlank(text_[cpos - gap - 1])) ++gap;
  n.comments_.line_gap = static_cast<int>(std::max<size_t>(gap, 1));
}

void Builder::AttachLineComment(Node& n, size_t ev_index) {
  const Ev& e = evs_[ev_index];
  size_t anchor_pos = e.end > 0 ? e.end - 1 : NodeStart(e);
  int candidates[2] = {-1, -1};
  if (anchor_pos != kNoPos && anchor_pos < text_.size()) candidates[0] = LineOf(anchor_pos);
  size_t s = NodeStart(e);
  if (s != kNoPos) candidates[1] = LineOf(s);
  for (int l : candidates) {
    if (l < 0) continue;
    LineInfo& li = lines_[l];
    if (li.owner == static_cast<int>(ev_index) && !li.taken) {
      GiveLineComment(n, li);
      return;
    }
  }
}

void Builder::AttachPropsComment(Node& n, size_t ev_index) {
  const Ev& e = evs_[ev_index];
  if (e.props_start == kNoPos) return;
  LineInfo& li = lines_[LineOf(e.props_start)];
  if (li.owner != static_cast<int>(ev_index) || li.taken) return;
  GiveLineComment(n, li);
}

Node Builder::MakeScalar(size_t k, int ctx_indent) {
  const Ev& e = evs_[k];
  Node n;
  n.text_ = e.value;
  switch (e.style) {
    case FYNS_SINGLE_QUOTED:
      n.style_ = ScalarStyle::SingleQuoted;
      break;
    case FYNS_DOUBLE_QUOTED:
      n.style_ = ScalarStyle::DoubleQuoted;
      break;
    case FYNS_LITERAL:
      n.style_ = ScalarStyle::Literal;
      break;
    case FYNS_FOLDED:
      n.style_ = ScalarStyle::Folded;
      break;
    default:
      n.style_ = ScalarStyle::Plain;
      break;
  }
  if (e.has_tag) {
    std::string t = detail::ShortTag(e.tag);
    n.tag_ = (t.empty() || t == "!") ? std::string(kStrTag) : t;
    n.explicit_tag_ = true;
    n.tag_text_ = e.tag_text;
  } else if (n.style_ == ScalarStyle::Plain) {
    n.tag_ = std::string(detail::ResolvePlainTag(n.text_));
  } else {
    n.tag_ = std::string(kStrTag);
  }
  n.anchor_ = e.anchor;
  if (e.block) {
    // An indicator the reader put in to read the block right is not the
    // source's: the header is written back as the source had it, and that
    // text reads as the same value again.
    n.block_header_.clear();
    for (size_t k = 0; k < e.header.size(); ++k) {
      if (!std::binary_search(inserted_.begin(), inserted_.end(), e.header_pos + k))
        n.block_header_ += e.header[k];
    }
    n.raw_ = text_.substr(e.content_begin, e.content_end - e.content_begin);
    // Content indentation: the leading spaces of the first non-blank line.
    int content_indent = -1;
    size_t p = e.content_begin;
    while (p < e.content_end) {
      size_t eol = text_.find('\n', p);
      if (eol == std::string::npos || eol > e.content_end) eol = e.content_end;
      size_t q = p;
      while (q < eol && text_[q] == ' ') ++q;
      if (q < eol && text_[q] != '\r') {
        content_indent = static_cast<int>(q - p);
        break;
      }
      p = eol + 1;
    }
    if (content_indent < 0) content_indent = ctx_indent + 4;
    n.raw_column_ = content_indent;
    n.raw_context_ = ctx_indent;
    n.indent_delta_ = content_indent - ctx_indent;
  } else if (e.marked) {
    n.raw_ = text_.substr(e.start, e.end - e.start);
    if (n.raw_.find('\n') != std::string::npos) {
      n.raw_multiline_ = true;
      n.raw_column_ = ColOf(e.start);
      n.raw_context_ = ctx_indent;
    }
    // libfyaml 0.7 misreads some quoted scalars (runs of doubled single
    // quotes; an escaped blank before a line break), so quoted scalars are
    // read here from their text.
    if ((n.style_ == ScalarStyle::SingleQuoted || n.style_ == ScalarStyle::DoubleQuoted) &&
        n.raw_.size() >= 2) {
      if (auto v = detail::DecodeQuoted(n.raw_)) n.text_ = std::move(*v);
    }
  }
  SetPosition(n, e.marked ? e.start : (e.block ? e.header_pos : kNoPos));
  AttachLineComment(n, k);
  size_t last = e.block ? e.content_end : e.end;
  if ((e.marked || e.block) && last > 0)
    last_content_line_ = std::max(last_content_line_, LineOf(last - 1));
  if (e.props_end > 0) last_content_line_ = std::max(last_content_line_, LineOf(e.props_end - 1));
  return n;
}

Error Builder::CheckDuplicate(std::unordered_set<std::string>& seen, const Node& key,
                              size_t pos) const {
  if (!key.IsScalar() || opts_.allow_duplicate_keys) return {};
  std::string id = key.tag();
  id += '\0';
  if (key.IsInt()) {
    auto c = detail::CanonicalInt(key.text());
    id += c ? *c : key.text();
  } else if (key.IsBool()) {
    id += *key.AsBool() ? "true" : "false";
  } else if (!key.IsNull()) {
    id += key.text();
  }
  if (!seen.insert(id).second)
    return ErrorAt(
        pos, fmt::format("mapping key {} is defined more than once", strutil::Quote(key.text())));
  return {};
}

Result<Node> Builder::ParseNode(int ctx_indent, bool in_flow, int depth) {
  if (depth > kMaxDepth) return ErrorAt(NodeStart(evs_[i_]), "nesting is too deep");
  if (i_ >= evs_.size()) return ErrorAt(kNoPos, "unexpected end of events");
  const Ev& e = evs_[i_];
  switch (e.type) {
    case FYET_SCALAR: {
      Node n = MakeScalar(i_, ctx_indent);
      ++i_;
      return n;
    }
    case FYET_ALIAS: {
      Node n = Node::Alias(e.value);
      SetPosition(n, e.start);
      AttachLineComment(n, i_);
      if (e.marked && e.end > 0)
        last_content_line_ = std::max(last_content_line_, LineOf(e.end - 1));
      ++i_;
      return n;
    }
    case FYET_MAPPING_START:
      if (e.flow || in_flow) return ParseFlowCollection(true, ctx_indent, depth);
      return ParseBlockMapping(ctx_indent, depth);
    case FYET_SEQUENCE_START:
      if (e.flow || in_flow) return ParseFlowCollection(false, ctx_indent, depth);
      return ParseBlockSequence(ctx_indent, depth);
    default:
      return ErrorAt(e.marked ? e.start : kNoPos, "unexpected event");
  }
}

Result<Node> Builder::ParseBlockMapping(int ctx_indent, int depth) {
  const Ev& start = evs_[i_];
  Node m = Node::Mapping(false);
  m.anchor_ = start.anchor;
  if (start.has_tag) {
    m.tag_ = detail::ShortTag(start.tag);
    m.explicit_tag_ = true;
    m.tag_text_ = start.tag_text;
  }
  AttachPropsComment(m, i_);
  ++i_;
  int indent = ctx_indent;
  if (i_ < evs_.size() && evs_[i_].type != FYET_MAPPING_END) {
    size_t s = NodeStart(evs_[i_]);
    // The start event points at the first key, or at the "?" or ":" that
    // opens it when the key is complex or empty.
    if (start.marked && (s == kNoPos || start.start < s)) s = start.start;
    if (s != kNoPos) indent = ColOf(s);
    SetPosition(m, s);
  }
  m.indent_delta_ = indent - ctx_indent;
  std::unordered_set<std::string> seen;
  bool first = true;
  while (i_ < evs_.size() && evs_[i_].type != FYET_MAPPING_END) {
    size_t key_pos = NodeStart(evs_[i_]);
    // An empty key has no position; its "?" or ":" (for the first key, the
    // mapping's own mark) is where it starts, and the comment lines above
    // that lead the entry (else they would be left for the foot, below the
    // last entry).
    int head_line = key_pos != kNoPos ? LineOf(key_pos) : -1;
    if (key_pos == kNoPos) {
      head_line = first ? (start.marked ? LineOf(start.start) : -1) : EmptyEntryLine(indent, "?:");
      last_entry_line_ = std::max(last_entry_line_, head_line);
    }
    first = false;
    // "? key": its value's ":" starts a line of its own.
    bool explicit_key = false;
    if (head_line >= 0) {
      const LineInfo& kl = lines_[head_line];
      size_t at = kl.begin + static_cast<size_t>(std::max(indent, 0));
      explicit_key = at < kl.end && text_[at] == '?' && (at + 1 == kl.end || IsBlank(text_[at + 1]) ||
                                                         text_[at + 1] == '\r');
    }
    std::vector<CommentLine> head;
    if (head_line >= 0) head = TakeTrivia(head_line, indent);
    size_t key_ev = i_;
    auto key = ParseNode(indent, false, depth + 1);
    if (!key.ok()) return key.error();
    key->comments_.head = std::move(head);
    ZV_TRY_STATUS(CheckDuplicate(seen, *key, key_pos));
    if (i_ >= evs_.size()) return ErrorAt(kNoPos, "mapping without a value");
    // The separator between key and an inline value, as written.
    std::string sep;
    const Ev& ke = evs_[key_ev];
    size_t vpos = NodeStart(evs_[i_]);
    // (Only for a value without anchor or tag: their positions are not
    // reliable enough to cut the text at.)
    if (ke.type == FYET_SCALAR && ke.marked && vpos != kNoPos && vpos > ke.end &&
        evs_[i_].props_start == kNoPos &&
        LineOf(vpos) == LineOf(ke.end > 0 ? ke.end - 1 : ke.end)) {
      std::string_view between = std::string_view(text_).substr(ke.end, vpos - ke.end);
      size_t colon = between.find(':');
      if (colon != std::string_view::npos &&
          between.find_first_not_of(" \t", colon + 1) == std::string_view::npos &&
          between.substr(0, colon).find_first_not_of(" \t") == std::string_view::npos &&
          colon + 1 < between.size())
        sep = std::string(between);
    }
    size_t value_ev = i_;
    auto value = ParseNode(indent, false, depth + 1);
    if (!value.ok()) return value.error();
    if (explicit_key && NodeStart(evs_[value_ev]) == kNoPos) {
      // The ":" of an explicit key's empty value is no later entry's.
      last_entry_line_ = std::max(last_entry_line_, EmptyEntryLine(indent, ":"));
    }
    m.pairs_.push_back(Pair{std::move(key).value(), std::move(value).value(), std::move(sep)});
  }
  if (i_ >= evs_.size()) return ErrorAt(kNoPos, "unterminated mapping");
  m.comments_.foot = TakeFoot(indent, i_);
  ++i_;  // mapping end
  return m;
}

Result<Node> Builder::ParseBlockSequence(int ctx_indent, int depth) {
  const Ev& start = evs_[i_];
  Node s = Node::Sequence(false);
  s.anchor_ = start.anchor;
  if (start.has_tag) {
    s.tag_ = detail::ShortTag(start.tag);
    s.explicit_tag_ = true;
    s.tag_text_ = start.tag_text;
  }
  AttachPropsComment(s, i_);
  int indent = start.marked ? ColOf(start.start) : ctx_indent;
  SetPosition(s, start.marked ? start.start : kNoPos);
  s.indent_delta_ = indent - ctx_indent;
  ++i_;
  bool first = true;
  while (i_ < evs_.size() && evs_[i_].type != FYET_SEQUENCE_END) {
    size_t item_pos = NodeStart(evs_[i_]);
    // An empty item has no position; its dash (for the first item, the
    // sequence's own mark) is where it starts, and the comment lines above
    // that lead the item.
    int head_line = item_pos != kNoPos ? LineOf(item_pos) : -1;
    int dash_line = -1;
    if (item_pos == kNoPos) {
      dash_line = first ? (start.marked ? LineOf(start.start) : -1) : EmptyEntryLine(indent, "-");
      last_entry_line_ = std::max(last_entry_line_, dash_line);
      head_line = dash_line;
    }
    first = false;
    std::vector<CommentLine> head;
    if (head_line >= 0) head = TakeTrivia(head_line, indent);
    auto item = ParseNode(indent, false, depth + 1);
    if (!item.ok()) return item.error();
    item->comments_.head = std::move(head);
    if (dash_line >= 0 && item->IsScalar() && item->text().empty() && item->comments_.line.empty()) {
      // "- # note": a comment after an empty item's dash, which no node
      // owns, is the item's line comment rather than a line of its own.
      LineInfo& li = lines_[dash_line];
      if (li.comment >= 0 && li.owner < 0 && !li.taken) GiveLineComment(*item, li);
    }
    if (item->IsMapping() && !item->flow_ && item_pos != kNoPos) {
      // "- key: value": the mapping sits this far right of the dash.
      item->indent_delta_ = ColOf(item_pos) - indent;
      if (item->indent_delta_ < 2) item->indent_delta_ = 2;
    }
    s.items_.push_back(std::move(item).value());
  }
  if (i_ >= evs_.size()) return ErrorAt(kNoPos, "unterminated sequence");
  s.comments_.foot = TakeFoot(indent, i_);
  ++i_;
  return s;
}

Result<Node> Builder::ParseFlowCollection(bool mapping, int ctx_indent, int depth) {
  size_t start_ev = i_;
  const Ev& start = evs_[i_];
  Node c = mapping ? Node::Mapping(true) : Node::Sequence(true);
  c.anchor_ = start.anchor;
  if (start.has_tag) {
    c.tag_ = detail::ShortTag(start.tag);
    c.explicit_tag_ = true;
    c.tag_text_ = start.tag_text;
  }
  SetPosition(c, start.marked ? start.start : kNoPos);
  ++i_;
  fy_event_type end_type = mapping ? FYET_MAPPING_END : FYET_SEQUENCE_END;
  std::unordered_set<std::string> seen;
  while (i_ < evs_.size() && evs_[i_].type != end_type) {
    if (mapping) {
      size_t key_pos = NodeStart(evs_[i_]);
      auto key = ParseNode(ctx_indent, true, depth + 1);
      if (!key.ok()) return key.error();
      ZV_TRY_STATUS(CheckDuplicate(seen, *key, key_pos));
      auto value = ParseNode(ctx_indent, true, depth + 1);
      if (!value.ok()) return value.error();
      c.pairs_.push_back(Pair{std::move(key).value(), std::move(value).value(), {}});
    } else {
      auto item = ParseNode(ctx_indent, true, depth + 1);
      if (!item.ok()) return item.error();
      c.items_.push_back(std::move(item).value());
    }
  }
  if (i_ >= evs_.size()) return ErrorAt(kNoPos, "unterminated flow collection");
  const Ev& end = evs_[i_];
  // Only a bracketed collection is kept as written: the marks of a single
  // pair inside a flow sequence ("[k: v]") begin at its ":", not its key.
  if (start.marked && end.marked && end.end > start.start &&
      (text_[start.start] == '{' || text_[start.start] == '[')) {
    c.raw_ = text_.substr(start.start, end.end - start.start);
    if (c.raw_.find('\n') != std::string::npos) {
      c.raw_multiline_ = true;
      c.raw_column_ = ColOf(start.start);
      c.raw_context_ = ctx_indent;
    }
    if (!opts_.read_only) c.raw_canonical_ = detail::CanonicalFlow(c);
    // Lines inside the collection belong to it.
    next_line_ = std::max(next_line_, LineOf(end.end - 1) + 1);
    last_content_line_ = std::max(last_content_line_, LineOf(end.end - 1));
  }
  AttachLineComment(c, i_);
  if (!c.comments_.line.empty()) {
    // Owned by the start event when nothing ends on the closing line.
  } else {
    AttachLineComment(c, start_ev);
  }
  ++i_;
  return c;
}

Result<Document> Builder::Build() {
  ScanLines();
  if (opts_.first_document_only) DropLaterDocuments();
  FindBlockHeaders();
  FindMisreadEmptyBlocks();
  if (!indicators_.empty()) return Document{};
  MarkScalars();
  AssignLineComments();

  Document doc;
  // Skip to the first document.
  while (i_ < evs_.size() && evs_[i_].type != FYET_DOCUMENT_START) ++i_;
  if (i_ >= evs_.size()) {
    // No document at all: the whole text is outer lines.
    for (const LineInfo& li : lines_)
      doc.header.push_back(TrimRight(std::string_view(text_).substr(li.begin, li.end - li.begin)));
    while (!doc.header.empty() && doc.header.back().empty()) doc.header.pop_back();
    return doc;
  }
  ++i_;  // document start
  bool has_root = i_ < evs_.size() && evs_[i_].type != FYET_DOCUMENT_END;
  // An empty document ("---" and comments) has no content: all its lines are
  // outer lines.
  if (has_root && evs_[i_].type == FYET_SCALAR && !evs_[i_].marked && evs_[i_].value.empty() &&
      !evs_[i_].has_tag && evs_[i_].anchor.empty())
    has_root = false;
  if (has_root) {
    const Ev& first = evs_[i_];
    size_t root_pos = NodeStart(first);
    // Comment lines above a root's anchor or tag on a line of their own are
    // not directly above its first entry: they belong to the header (an
    // empty first item has no position to take them as its own).
    bool props_above = false;
    if ((first.type == FYET_MAPPING_START || first.type == FYET_SEQUENCE_START) && !first.flow &&
        i_ + 1 < evs_.size()) {
      size_t inner = NodeStart(evs_[i_ + (first.type == FYET_MAPPING_START ? 1 : 0)]);
      if (first.marked) inner = std::min(inner, first.start);
      // The root's anchor or tag may stand on a line of its own above it.
      if (first.props_start != kNoPos) {
        // Where the content itself starts: a sequence's own mark is its
        // first dash, a mapping's first key says it.
        size_t content = first.type == FYET_SEQUENCE_START ? (first.marked ? first.start : kNoPos)
                                                           : NodeStart(evs_[i_ + 1]);
        if (first.type == FYET_MAPPING_START && first.marked) content = std::min(content, first.start);
        props_above = content != kNoPos && first.props_start < content &&
                      LineOf(first.props_start) < LineOf(content);
        inner = std::min(inner, first.props_start);
      }
      root_pos = inner;
    }
    int root_line = root_pos == kNoPos ? 0 : LineOf(root_pos);
    bool block_root =
        (first.type == FYET_MAPPING_START || first.type == FYET_SEQUENCE_START) && !first.flow;
    // The header keeps every line up to the last blank or non-comment line
    // above the content (and always a leading schema directive); the comment
    // lines directly above the first entry belong to that entry.
    int header_end = 0;
    for (int l = 0; l < root_line; ++l) {
      const LineInfo& li = lines_[l];
      bool blank = li.trivia && li.comment < 0;
      std::string_view line = std::string_view(text_).substr(li.begin, li.end - li.begin);
      // Directives and the document markers ("---", a "..." that ends nothing)
      // stay in the header.
      bool marker = !li.trivia && (line.substr(0, 1) == "%" || line.substr(0, 3) == "---" ||
                                   line.substr(0, 3) == "...");
      if (!li.trivia && !marker) break;
      if (!block_root || props_above || blank || marker) header_end = l + 1;
    }
    if (header_end == 0 && root_line > 0 && lines_[0].trivia && lines_[0].comment == 0 &&
        std::string_view(text_)
                .substr(lines_[0].begin, lines_[0].end - lines_[0].begin)
                .find("yaml-language-server:") != std::string_view::npos)
      header_end = 1;
    for (int l = 0; l < header_end; ++l)
      doc.header.push_back(TrimRight(
          std::string_view(text_).substr(lines_[l].begin, lines_[l].end - lines_[l].begin)));
    next_line_ = header_end;
    auto root = ParseNode(0, false, 0);
    if (!root.ok()) return root.error();
    doc.root = std::move(root).value();
  }
  if (!has_root) {
    while (i_ < evs_.size() && evs_[i_].type != FYET_DOCUMENT_END) ++i_;
    if (i_ < evs_.size()) ++i_;
    for (; i_ < evs_.size() && evs_[i_].type != FYET_STREAM_END; ++i_)
      if (evs_[i_].type == FYET_DOCUMENT_START)
        return ErrorAt(evs_[i_].doc_pos, "more than one document in one text is not supported");
    for (const LineInfo& li : lines_)
      doc.header.push_back(TrimRight(std::string_view(text_).substr(li.begin, li.end - li.begin)));
    while (!doc.header.empty() && doc.header.back().empty()) doc.header.pop_back();
    return doc;
  }
  // Whatever follows the content belongs to no node.
  while (i_ < evs_.size() && evs_[i_].type != FYET_DOCUMENT_END) ++i_;
  if (i_ < evs_.size()) ++i_;
  while (i_ < evs_.size() && evs_[i_].type != FYET_STREAM_END) {
    if (evs_[i_].type == FYET_DOCUMENT_START)
      return ErrorAt(evs_[i_].doc_pos, "more than one document in one text is not supported");
    ++i_;
  }
  for (int l = next_line_; l < static_cast<int>(lines_.size()); ++l) {
    const LineInfo& li = lines_[l];
    std::string line = TrimRight(std::string_view(text_).substr(li.begin, li.end - li.begin));
    if (!li.trivia) {
      // A content line (a document end marker, or a line comment nobody
      // took): keep only its comment.
      if (li.comment >= 0 && !li.taken && li.owner < 0)
        doc.footer.push_back(line.substr(li.comment));
      continue;
    }
    doc.footer.push_back(line);
  }
  while (!doc.footer.empty() && doc.footer.back().empty()) doc.footer.pop_back();
  return doc;
}

namespace {
// How many times a text libfyaml misreads is mended and read again. Each
// reading finds the scalars that took the lines after them; one that took
// another such scalar along shows only on the next reading, so a run of
// them mends one more at a time.
constexpr int kMendReadings = 64;
// Reads a text whose line breaks are "\n", checked to be UTF-8 without NUL.
// mends: how many more times it may be mended and read again.
// inserted: the sorted positions in text of indicators earlier readings put in.
Result<Document> ReadText(std::string text, const ParseOptions& opts, int mends,
                          std::vector<size_t> inserted = {});
}  // namespace

Result<Document> Parse(std::string_view input, const ParseOptions& opts) {
  if (opts.max_bytes > 0 && input.size() > opts.max_bytes)
    return Errorf("yaml: text of {} bytes is larger than the limit of {} bytes", input.size(),
                  opts.max_bytes);
  bool bom = input.substr(0, 3) == "\xEF\xBB\xBF";
  if (bom) input.remove_prefix(3);
  // Line breaks become "\n" ("\r\n" and a lone "\r" are breaks too); the
  // emitter writes the source's own break back.
  std::string text;
  size_t first_nl = input.find_first_of("\r\n");
  bool crlf = first_nl != std::string_view::npos && input[first_nl] == '\r' &&
              first_nl + 1 < input.size() && input[first_nl + 1] == '\n';
  if (input.find('\r') != std::string_view::npos) {
    text.reserve(input.size());
    for (size_t p = 0; p < input.size(); ++p) {
      if (input[p] == '\r') {
        text += '\n';
        if (p + 1 < input.size() && input[p + 1] == '\n') ++p;
        continue;
      }
      text += input[p];
    }
  } else {
    text.assign(input);
  }
  if (size_t bad = FirstInvalidUTF8(text); bad != std::string_view::npos) {
    size_t line = 1 + std::count(text.begin(), text.begin() + bad, '\n');
    return Errorf("yaml: line {}: invalid UTF-8", line);
  }
  if (text.find('\0') != std::string::npos) {
    size_t line = 1 + std::count(text.begin(), text.begin() + text.find('\0'), '\n');
    return Errorf("yaml: line {}: NUL character", line);
  }
  auto doc = ReadText(std::move(text), opts, kMendReadings);
  if (!doc.ok()) return doc.error();
  doc->newline = crlf ? "\r\n" : "\n";
  doc->byte_order_mark = bom;
  return doc;
}

namespace {

Result<Document> ReadText(std::string text, const ParseOptions& opts, int mends,
                          std::vector<size_t> inserted) {
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = DiscardDiag;
  dcfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (!diag) return Errorf("yaml: cannot create the parser");
  fy_diag_set_collect_errors(diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG |
                                              FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return Errorf("yaml: cannot create the parser");
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0)
    return Errorf("yaml: cannot read the text");
  std::unique_ptr<fy_token_iter, TokenIterDeleter> iter(fy_token_iter_create(nullptr));

  // Room for about one event per four bytes, the most a text with short
  // scalars in flow collections yields, so that a long list is not moved
  // again and again as it grows; the room not used is never touched.
  std::vector<Ev> evs;
  evs.reserve(std::min<size_t>(text.size() / 4 + 8, size_t{1} << 16));
  fy_event* fye = nullptr;
  // Collections open at this event. A text nested far beyond what the
  // builder accepts is not read to its end (a few hundred kilobytes of "["
  // would cost the parser and these events hundreds of megabytes): the
  // events up to a little past the limit are enough for the builder to
  // refuse it at the node where it refuses any deeper text.
  int open = 0;
  bool cut = false;
  while ((fye = fy_parser_parse(parser.get())) != nullptr) {
    if (fye->type == FYET_MAPPING_START || fye->type == FYET_SEQUENCE_START) {
      if (++open > kMaxDepth + 4) {
        fy_parser_event_free(parser.get(), fye);
        cut = true;
        break;
      }
    } else if (fye->type == FYET_MAPPING_END || fye->type == FYET_SEQUENCE_END) {
      --open;
    }
    Ev e;
    e.type = fye->type;
    e.style = static_cast<int>(fy_event_get_node_style(fye));
    const fy_mark* sm = fy_event_start_mark(fye);
    const fy_mark* em = fy_event_end_mark(fye);
    if (e.type == FYET_DOCUMENT_START && sm) e.doc_pos = std::min(sm->input_pos, text.size());
    if (sm && em && e.type != FYET_STREAM_START && e.type != FYET_DOCUMENT_START &&
        e.type != FYET_DOCUMENT_END) {
      e.marked = true;
      e.start = std::min(sm->input_pos, text.size());
      e.end = std::min(em->input_pos, text.size());
    }
    switch (e.type) {
      case FYET_SCALAR: {
        e.value = ScalarText(iter.get(), fye->scalar.value);
        if (e.style == FYNS_SINGLE_QUOTED || e.style == FYNS_DOUBLE_QUOTED) {
          if (e.marked) {
            if (e.start > 0) --e.start;
            if (e.end < text.size()) ++e.end;
          }
        } else if (e.style == FYNS_LITERAL || e.style == FYNS_FOLDED) {
          e.block = true;
        }
        if (e.marked && e.end <= e.start && !e.block) e.marked = false;
        break;
      }
      case FYET_ALIAS:
        e.value = TokenText(fye->alias.anchor);
        break;
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        e.flow = e.style == FYNS_FLOW;
        break;
      default:
        break;
    }
    if (e.type == FYET_SCALAR || e.type == FYET_MAPPING_START || e.type == FYET_SEQUENCE_START) {
      fy_token* anchor = fy_event_get_anchor_token(fye);
      fy_token* tag = fy_event_get_tag_token(fye);
      for (fy_token* t : {anchor, tag}) {
        if (!t) continue;
        const fy_mark* ts = fy_token_start_mark(t);
        const fy_mark* te = fy_token_end_mark(t);
        if (!ts || !te) continue;
        e.props_start = std::min(e.props_start, std::min(ts->input_pos, text.size()));
        e.props_end = std::max(e.props_end, std::min(te->input_pos, text.size()));
      }
      if (anchor) e.anchor = TokenText(anchor);
      if (tag) {
        e.has_tag = true;
        e.tag = TokenText(tag);
        const fy_mark* ts = fy_token_start_mark(tag);
        const fy_mark* te = fy_token_end_mark(tag);
        if (ts && te && te->input_pos >= ts->input_pos && te->input_pos <= text.size())
          e.tag_text = text.substr(ts->input_pos, te->input_pos - ts->input_pos);
      }
    }
    evs.push_back(std::move(e));
    fy_parser_event_free(parser.get(), fye);
  }
  if (!cut && fy_parser_get_stream_error(parser.get())) {
    void* it = nullptr;
    fy_diag_error* first = nullptr;
    for (fy_diag_error* de; (de = fy_diag_errors_iterate(diag.get(), &it)) != nullptr;) {
      if (!first) first = de;
      if (parser && de->msg && de->msg == kTabIndentError) RetainBrokenParser(parser);
    }
    if (fy_diag_error* de = first) {
      std::string msg = de->msg ? de->msg : "syntax error";
      // libfyaml counts lines and columns from 1 here.
      return Errorf("yaml: line {}, column {}: {}", de->line, de->column, msg);
    }
    return Errorf("yaml: syntax error");
  }
  Builder b(text, std::move(evs), opts, inserted);
  auto doc = b.Build();
  if (!doc.ok()) return doc.error();
  if (!b.IndicatorsNeeded().empty()) {
    // Read again with the indicators in. The nodes do not keep them: a
    // text written back shows the source's "|", which reads as the same
    // value again, so a second write equals the first.
    if (mends <= 0) {
      const size_t at = b.IndicatorsNeeded().front().first;
      return Errorf("yaml: line {}: more than {} block scalars without text follow one another",
                    1 + std::count(text.begin(), text.begin() + at, '\n'), kMendReadings);
    }
    const auto& needed = b.IndicatorsNeeded();
    std::string mended;
    mended.reserve(text.size() + needed.size());
    size_t from = 0;
    for (const auto& [pos, digit] : needed) {
      mended.append(text, from, pos - from);
      mended += digit;
      from = pos;
    }
    mended.append(text, from, std::string::npos);
    // Where every indicator put in so far stands in the mended text: one
    // put in at pos moves whatever stood from pos on one byte right.
    std::vector<size_t> now_inserted;
    for (size_t q : inserted) {
      size_t moved = 0;
      for (const auto& n : needed) moved += n.first <= q ? 1 : 0;
      now_inserted.push_back(q + moved);
    }
    for (size_t k = 0; k < needed.size(); ++k) now_inserted.push_back(needed[k].first + k);
    std::sort(now_inserted.begin(), now_inserted.end());
    return ReadText(std::move(mended), opts, mends - 1, std::move(now_inserted));
  }
  return doc;
}

}  // namespace

Result<Node> ParseNode(std::string_view text) {
  auto doc = Parse(text);
  if (!doc.ok()) return doc.error();
  if (!doc->root) return Node::Null();
  return std::move(*doc->root);
}

}  // namespace zv::yamlx

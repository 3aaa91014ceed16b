/*
 * Builds an owned YNode tree from libfyaml's event stream and answers what type a scalar resolves
 * to. ReadYAMLTree sets up a silent parser, waits for the start of a document and lets Builder
 * consume the events of its root node recursively. The first root is kept and the whole input is
 * still read, so a syntax error in a later document fails the call. Text is copied out of the
 * events before they are freed, so the tree does not depend on the parser. Type questions are
 * answered later from the kind, tag, text and plain flag.
 */
#include "core/skillloader/yamltree.h"

#include <libfyaml.h>

#include <memory>

namespace zv::skillloader {

namespace {

// Takes the library's diagnostic output and drops it, so nothing is printed. The errors are
// collected and fetched in ReadYAMLTree.
void DiscardDiag(struct fy_diag*, void*, const char*, size_t) {}

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// The library returns a pointer and a length into memory it owns, so the bytes are copied before
// the event is freed. A missing token gives an empty string.
std::string TokenText(fy_token* t) {
  if (!t) return {};
  size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  return s ? std::string(s, len) : std::string();
}

// libfyaml counts lines from 0, hence the added 1; 0 is left to mean that the position is unknown.
int LineOf(fy_event* e) {
  const fy_mark* m = fy_event_start_mark(e);
  return m ? m->line + 1 : 0;
}

// "tag:yaml.org,2002:str" becomes "!!str", the form that IsNull and TypeTag compare with. Other
// tags pass unchanged.
std::string ShortTag(std::string_view tag) {
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (tag.substr(0, kPrefix.size()) == kPrefix)
    return "!!" + std::string(tag.substr(kPrefix.size()));
  return std::string(tag);
}

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}
bool IsBoolText(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}
bool IsDigits(std::string_view s, bool (*ok)(char)) {
  // Rejects a bare sign or a bare "0x", which have no digits left after the prefix is removed.
  if (s.empty()) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
// The prefixes are tested before the sign is stripped, so "0x1F" is an integer but "-0x1F" is not.
bool IsIntText(std::string_view s) {
  if (s.substr(0, 2) == "0o")
    return IsDigits(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (s.substr(0, 2) == "0x")
    return IsDigits(s.substr(2), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return IsDigits(s, [](char c) { return c >= '0' && c <= '9'; });
}
bool IsFloatText(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  size_t i = 0;
  // Set by a digit on either side of the point, so "1." and ".5" are floats while "." is not.
  bool digits = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, digits = true;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // An exponent needs digits of its own: "1e3" passes and "1e" fails.
    if (i == start) return false;
  }
  // Leftover characters make it plain text, as in "1.2.3", where the scan stops at the second
  // point.
  return i == s.size();
}

// Builds nodes from the event stream of one document.
class Builder {
 public:
  explicit Builder(fy_parser* p) : p_(p) {}

  // The next node, starting with the event e (which the builder frees).
  Result<YNode> Node(fy_event* e) {
    // The event is freed on each way out of this method, so the caller must not touch e again,
    // even after an error.
    YNode n;
    n.line = LineOf(e);
    switch (e->type) {
      case FYET_SCALAR: {
        n.kind = YNode::Kind::Scalar;
        n.text = TokenText(e->scalar.value);
        // Quoted and block scalars are marked as not plain, which later keeps a quoted "null" or
        // "12" a string.
        n.plain = fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN;
        break;
      }
      case FYET_ALIAS:
        n.kind = YNode::Kind::Alias;
        n.text = TokenText(e->alias.anchor);
        break;
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START: {
        bool mapping = e->type == FYET_MAPPING_START;
        n.kind = mapping ? YNode::Kind::Mapping : YNode::Kind::Sequence;
        // The properties are copied before the start event is freed, and it is freed before the
        // children are pulled from the same parser.
        Props(e, &n);
        fy_parser_event_free(p_, e);
        fy_event_type end = mapping ? FYET_MAPPING_END : FYET_SEQUENCE_END;
        while (true) {
          fy_event* c = fy_parser_parse(p_);
          // The stream ended inside a collection. ReadYAMLTree looks for a stream error first, so
          // a syntax message takes the place of this one.
          if (!c) return Errorf("yaml: unexpected end of input");
          if (c->type == end) {
            fy_parser_event_free(p_, c);
            return n;
          }
          auto child = Node(c);
          if (!child.ok()) return child.error();
          // Mapping keys and values arrive as alternating events, so this single loop also
          // produces the key, value order that mappings use.
          n.children.push_back(std::move(child).value());
        }
      }
      default:
        fy_parser_event_free(p_, e);
        return Errorf("yaml: unexpected event");
    }
    Props(e, &n);
    fy_parser_event_free(p_, e);
    return n;
  }

 private:
  static void Props(fy_event* e, YNode* n) {
    if (fy_event_get_anchor_token(e)) n->anchored = true;
    if (fy_token* tag = fy_event_get_tag_token(e)) n->tag = ShortTag(TokenText(tag));
  }
  fy_parser* p_;
};

}  // namespace

bool YNode::IsNull() const {
  if (kind != Kind::Scalar) return false;
  // An explicit tag decides alone: !!null makes even non-empty text null, and !!str keeps ~ a
  // string.
  if (!tag.empty()) return tag == "!!null";
  return plain && IsNullText(text);
}

bool YNode::IsString() const { return TypeTag() == "!!str"; }

std::string_view YNode::TypeTag() const {
  switch (kind) {
    case Kind::Mapping:
      return "!!map";
    case Kind::Sequence:
      return "!!seq";
    case Kind::Alias:
      return "";
    case Kind::Scalar:
      break;
  }
  // An explicit tag outranks the spelling, and quoting outranks the guesses below it.
  if (!tag.empty()) return tag;
  if (!plain) return "!!str";
  if (IsNullText(text)) return "!!null";
  if (IsBoolText(text)) return "!!bool";
  // Integers are tested before floats because digits alone, such as "12", would also pass as a
  // float.
  if (IsIntText(text)) return "!!int";
  if (IsFloatText(text)) return "!!float";
  return "!!str";
}

Result<std::optional<YNode>> ReadYAMLTree(std::string_view text) {
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = DiscardDiag;
  dcfg.colorize = false;
  // Declared before the parser, so it is destroyed after it; the parser is given this object
  // through its configuration.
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

  std::optional<YNode> first;
  Builder b(parser.get());
  Error failure;
  bool inDocument = false;
  while (fy_event* e = fy_parser_parse(parser.get())) {
    if (e->type == FYET_DOCUMENT_START) {
      inDocument = true;
      fy_parser_event_free(parser.get(), e);
      continue;
    }
    // Collection events below the root do not reach this test, because Builder has consumed them
    // by then. What is seen here is the root of a document.
    if (inDocument && (e->type == FYET_SCALAR || e->type == FYET_ALIAS ||
                       e->type == FYET_MAPPING_START || e->type == FYET_SEQUENCE_START)) {
      auto n = b.Node(e);
      if (!n.ok()) {
        failure = n.error();
        break;
      }
      // Only the first document counts; later ones are read for syntax only.
      if (!first) first = std::move(n).value();
      continue;
    }
    if (e->type == FYET_DOCUMENT_END) inDocument = false;
    fy_parser_event_free(parser.get(), e);
  }
  // Checked before the builder's own failure, since the collected diagnostic carries a line number
  // and says what is wrong. The first collected error is reported.
  if (fy_parser_get_stream_error(parser.get())) {
    void* it = nullptr;
    if (fy_diag_error* de = fy_diag_errors_iterate(diag.get(), &it)) {
      std::string msg = de->msg ? de->msg : "syntax error";
      return Errorf("yaml: line {}: {}", de->line, msg);
    }
    return Errorf("yaml: syntax error");
  }
  if (failure) return failure;
  // Still empty when no document had a node, which is not an error.
  return first;
}

}  // namespace zv::skillloader

// YAML documents as an editable node tree that keeps what people wrote.
//
// Parse reads YAML 1.2 text into a Document: a tree of mappings, sequences
// and scalars that keeps key order, quoting style, anchors, explicit tags,
// line numbers, comments (above a node, at the end of its line, and after the
// last entry of a collection) and blank lines. Emit writes a Document back.
// An unedited document is written back as it was read, byte for byte, for
// the usual block layout; edits change only the lines they touch. Nodes made
// by code are written in this system's own layout: four spaces per level,
// block collections, one-line flow collections, and scalars quoted exactly
// when their plain form would read back as something else.
//
// Scalars are typed by the YAML 1.2 core schema: plain true, True and TRUE
// (and the same forms of false) are booleans, plain null, ~ and nothing are
// null, plain integers and floats are numbers; yes/no/on/off are strings.
// Quoted and block scalars are strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::yamlx {

// Canonical short tags.
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kSeqTag = "!!seq";

enum class Kind { Scalar, Mapping, Sequence, Alias };

enum class ScalarStyle {
  Any,  // let the emitter choose: plain when safe, else double quoted
  Plain,
  SingleQuoted,
  DoubleQuoted,
  Literal,
  Folded,
};

// One line of comment text or a blank line. `text` is empty for a blank line,
// else it starts with "#". `offset` is the comment's column relative to the
// node it belongs to, so comments move with their node when it is indented
// differently.
struct CommentLine {
  std::string text;
  int offset = 0;
  bool operator==(const CommentLine&) const = default;
};

struct Comments {
  // Comment and blank lines directly above the node (for a mapping entry:
  // above its key; for a sequence item: above its dash).
  std::vector<CommentLine> head;
  // The comment at the end of the node's line ("# ..."), empty when none.
  std::string line;
  // Spaces between the node and its line comment.
  int line_gap = 1;
  // Collections: comment lines after the last entry, indented like it.
  std::vector<CommentLine> foot;
  bool empty() const { return head.empty() && line.empty() && foot.empty(); }
};

struct Pair;

class Node {
 public:
  // A null scalar written as nothing (the value of "key:").
  Node();

  static Node Null();  // written as "null"
  static Node String(std::string text, ScalarStyle style = ScalarStyle::Any);
  static Node Bool(bool b);
  static Node Int(int64_t v);
  static Node Float(double v);
  // A scalar with the given text. An empty tag resolves the text as a plain
  // scalar would (so "true" becomes a boolean); a non-empty tag is kept as
  // the node's type ("!!str", "!!int", or an application tag such as "!env").
  static Node Scalar(std::string text, std::string tag = {}, ScalarStyle style = ScalarStyle::Any);
  static Node Mapping(bool flow = false);
  static Node Sequence(bool flow = false);
  static Node Alias(std::string anchor);

  Kind kind() const { return kind_; }
  bool IsScalar() const { return kind_ == Kind::Scalar; }
  bool IsMapping() const { return kind_ == Kind::Mapping; }
  bool IsSequence() const { return kind_ == Kind::Sequence; }
  bool IsAlias() const { return kind_ == Kind::Alias; }
  bool IsNull() const { return kind_ == Kind::Scalar && tag_ == kNullTag; }
  bool IsString() const { return kind_ == Kind::Scalar && tag_ == kStrTag; }
  bool IsBool() const { return kind_ == Kind::Scalar && tag_ == kBoolTag; }
  bool IsInt() const { return kind_ == Kind::Scalar && tag_ == kIntTag; }
  bool IsFloat() const { return kind_ == Kind::Scalar && tag_ == kFloatTag; }

  // The node's type as a short tag: "!!str", "!!int", "!!float", "!!bool",
  // "!!null", "!!map", "!!seq", an application tag as written ("!env"), or
  // empty for an alias.
  const std::string& tag() const { return tag_; }
  // Whether the tag was written in the document (or given by code) rather
  // than resolved from the text.
  bool explicit_tag() const { return explicit_tag_; }

  // Scalars: the value's text, as the document means it (quotes and escapes
  // resolved). Aliases: the anchor name they refer to.
  const std::string& text() const { return text_; }
  // Typed readings of a scalar; nullopt when the node is not of that type.
  std::optional<bool> AsBool() const;
  std::optional<int64_t> AsInt() const;   // also nullopt when out of range
  std::optional<double> AsFloat() const;  // ints read as floats too

  ScalarStyle style() const { return style_; }
  // Changing text or style drops the remembered source form.
  void SetText(std::string text);
  void SetStyle(ScalarStyle style);

  // Collections written in flow form ({a: 1}, [1, 2]).
  bool flow() const { return flow_; }
  void SetFlow(bool flow);

  // The anchor this node defines ("" when none).
  const std::string& anchor() const { return anchor_; }
  void SetAnchor(std::string anchor) { anchor_ = std::move(anchor); }

  // Mappings.
  std::vector<Pair>& pairs() { return pairs_; }
  const std::vector<Pair>& pairs() const { return pairs_; }
  // The first entry whose key is a scalar with exactly this text.
  Pair* FindPair(std::string_view key);
  const Pair* FindPair(std::string_view key) const;
  Node* Get(std::string_view key);
  const Node* Get(std::string_view key) const;
  // Replaces the value of the first entry with this key, keeping the key
  // node and its comments, or appends a new entry. A replacement that means
  // the same as the old value (SameValue) keeps the old node, so an
  // unchanged value is written exactly as before; a replacement that brings
  // no comments of its own keeps the old value's line comment. Returns the
  // value now stored.
  Node& Set(std::string_view key, Node value);
  // Replaces this node by value the way Set replaces an entry's value.
  Node& Replace(Node value);
  // Appends an entry without looking for an existing key.
  Node& Append(Node key, Node value);
  // Removes the first entry with this key; false when there is none.
  bool Erase(std::string_view key);

  // Sequences.
  std::vector<Node>& items() { return items_; }
  const std::vector<Node>& items() const { return items_; }
  Node& Push(Node item);

  // Entries of a mapping or items of a sequence; 0 for scalars and aliases.
  size_t size() const;
  bool empty() const { return size() == 0; }

  Comments& comments() { return comments_; }
  const Comments& comments() const { return comments_; }

  // Where the node starts in the parsed text (1-based); 0 for nodes made by
  // code.
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  friend class Builder;
  friend class Emitter;

  void DropSourceForm();

  Kind kind_ = Kind::Scalar;
  std::string tag_;
  bool explicit_tag_ = false;
  std::string text_;
  ScalarStyle style_ = ScalarStyle::Plain;
  bool flow_ = false;
  std::string anchor_;
  std::vector<Pair> pairs_;
  std::vector<Node> items_;
  Comments comments_;
  int line_ = 0;
  int column_ = 0;

  // Source form, used by the emitter to write unedited nodes as they were.
  std::string tag_text_;  // the explicit tag as written ("!!str", "!<...>")
  std::string raw_;       // scalars and flow collections: the text as written
  int raw_column_ = -1;   // column where raw_ started (multi-line raw only)
  int raw_context_ = -1;  // indentation of the enclosing block there
  bool raw_multiline_ = false;
  std::string raw_canonical_;  // flow collections: canonical form at parse time
  std::string block_header_;   // block scalars: "|", ">-", "|2+" ...
  int indent_delta_ = -1;      // block collections and block scalars: indent
                               // relative to the parent, -1 when unknown
};

struct Pair {
  Node key;
  Node value;
  // The text between the key and an inline value as written (": " by
  // default, or for example ":   " where values are aligned).
  std::string separator;
};

// True when two nodes mean the same data: scalars of the same type with the
// same value (integers and floats by number, so 0100 equals 100), mappings
// with the same keys and values in the same order, sequences item by item.
// Style, comments, anchors and positions do not count.
bool SameValue(const Node& a, const Node& b);

// A parsed YAML text.
struct Document {
  // Lines before the content, as written (comments, blank lines, directives,
  // "---"), each without its line break.
  std::vector<std::string> header;
  // The content; absent for an empty or comment-only text.
  std::optional<Node> root;
  // Lines after the content that belong to no node, as written.
  std::vector<std::string> footer;
  // The line break of the source ("\n" or "\r\n"); the emitter uses it.
  std::string newline = "\n";
  // Whether the source began with a UTF-8 byte order mark (written back).
  bool byte_order_mark = false;

  // True when the text has at least one comment line outside the content
  // (in the header or footer).
  bool HasOuterComments() const;
};

struct ParseOptions {
  // Refuse texts larger than this (bytes); 0 means no limit.
  size_t max_bytes = 0;
  // Read only the first document of a text holding several; the later ones
  // are still checked for syntax, then ignored.
  bool first_document_only = false;
  // Keep a mapping's repeated keys instead of refusing them, for readers
  // that report repeats in their own words.
  bool allow_duplicate_keys = false;
  // For readers that never write the tree back: a flow collection keeps no
  // copy of the form the emitter compares it with to tell it unedited, so
  // an emitted tree lays flow collections out afresh. The tree is
  // otherwise the same.
  bool read_only = false;
};

// Parses one YAML document. Errors read "yaml: line L, column C: <reason>";
// a text holding more than one document is refused, so a rewrite can never
// drop a second document silently; a mapping that repeats a key is refused.
Result<Document> Parse(std::string_view text, const ParseOptions& opts = {});
// Parses a text expected to hold one node (a JSON value, a snippet); an empty
// text gives a null node.
Result<Node> ParseNode(std::string_view text);

// Writes a document: header, content, footer, each line ended by the
// document's newline. An absent root writes only the header and footer.
std::string Emit(const Document& doc);
// Writes one node as a document of its own (no header), ending in a newline.
std::string EmitNode(const Node& node);
// The one-line flow form of a node, for messages and comparisons.
std::string EmitFlow(const Node& node);

// True when the text written plain would read back as this exact string
// (not as a number, boolean or null, and not as other YAML syntax).
bool IsSafePlain(std::string_view s, bool in_flow = false);
// How the core schema types a plain scalar with this text: "!!null",
// "!!bool", "!!int", "!!float" or "!!str".
std::string_view ResolvePlain(std::string_view text);

}  // namespace zv::yamlx

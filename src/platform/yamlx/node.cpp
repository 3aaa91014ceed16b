/*
 * Builds, queries and edits the nodes of a YAML tree, where a scalar is held as text plus a tag
 * and turned into a C++ value only when asked. Nodes that come from a parsed text also carry their
 * source form, and the setters discard it so that it cannot outlive the value it spelled. Edits by
 * key go through a lookup into a replacement that keeps as much of the old layout and comments as
 * it can. Value comparison decides whether a replacement changes anything at all.
 */
#include <cmath>
#include <limits>

#include "platform/yamlx/scalar.h"
#include "platform/yamlx/yamlx.h"

namespace zv::yamlx {

Node::Node() : tag_(kNullTag) {}

Node Node::Null() { return Scalar("null"); }

Node Node::String(std::string text, ScalarStyle style) {
  Node n;
  n.tag_ = kStrTag;
  n.text_ = std::move(text);
  n.style_ = style;
  return n;
}

Node Node::Bool(bool b) { return Scalar(b ? "true" : "false"); }

Node Node::Int(int64_t v) { return Scalar(std::to_string(v)); }

// The tag is passed outright, so the node is a float even if its text alone would resolve to
// another type.
Node Node::Float(double v) { return Scalar(detail::FloatText(v), std::string(kFloatTag)); }

Node Node::Scalar(std::string text, std::string tag, ScalarStyle style) {
  Node n;
  if (tag.empty()) {
    n.tag_ = std::string(detail::ResolvePlainTag(text));
  } else {
    // Text "3" with the float tag sets explicit_tag_, since "3" alone is an integer; "3.5" does
    // not. The string tag never sets it.
    n.tag_ = detail::ShortTag(tag);
    // A core tag that the plain text resolves to anyway needs no tag in the
    // output; any other tag is written.
    n.explicit_tag_ = n.tag_ != detail::ResolvePlainTag(text) && n.tag_ != kStrTag;
  }
  n.text_ = std::move(text);
  n.style_ = style;
  return n;
}

Node Node::Mapping(bool flow) {
  Node n;
  n.kind_ = Kind::Mapping;
  n.tag_ = kMapTag;
  n.flow_ = flow;
  return n;
}

Node Node::Sequence(bool flow) {
  Node n;
  n.kind_ = Kind::Sequence;
  n.tag_ = kSeqTag;
  n.flow_ = flow;
  return n;
}

Node Node::Alias(std::string anchor) {
  Node n;
  n.kind_ = Kind::Alias;
  n.tag_.clear();
  n.text_ = std::move(anchor);
  return n;
}

std::optional<bool> Node::AsBool() const {
  if (!IsBool()) return std::nullopt;
  return text_ == "true" || text_ == "True" || text_ == "TRUE";
}

std::optional<int64_t> Node::AsInt() const {
  if (!IsInt()) return std::nullopt;
  auto c = detail::CanonicalInt(text_);
  if (!c) return std::nullopt;
  // std::stoll throws for a number beyond 64 bits, such as 9223372036854775808; the catch turns
  // that into an empty result.
  try {
    size_t used = 0;
    long long v = std::stoll(*c, &used);
    if (used != c->size()) return std::nullopt;
    return static_cast<int64_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> Node::AsFloat() const {
  // Integers are accepted too, so "3" reads as 3.0.
  if (!IsFloat() && !IsInt()) return std::nullopt;
  return detail::ParseFloat(text_);
}

void Node::DropSourceForm() {
  raw_.clear();
  raw_multiline_ = false;
  raw_column_ = -1;
  raw_context_ = -1;
  raw_canonical_.clear();
  block_header_.clear();
}

// Leaves tag_ and style_ alone: the new text is not resolved again.
void Node::SetText(std::string text) {
  text_ = std::move(text);
  DropSourceForm();
}

void Node::SetStyle(ScalarStyle style) {
  style_ = style;
  DropSourceForm();
}

void Node::SetFlow(bool flow) {
  flow_ = flow;
  DropSourceForm();
}

// Compares text only, not tags, so "1" finds an integer key 1 as well as a quoted one. With
// duplicate keys the first wins. The pointer leads into pairs_ and does not survive an append or
// erase.
Pair* Node::FindPair(std::string_view key) {
  for (Pair& p : pairs_)
    if (p.key.IsScalar() && p.key.text_ == key) return &p;
  return nullptr;
}

const Pair* Node::FindPair(std::string_view key) const {
  for (const Pair& p : pairs_)
    if (p.key.IsScalar() && p.key.text_ == key) return &p;
  return nullptr;
}

Node* Node::Get(std::string_view key) {
  Pair* p = FindPair(key);
  return p ? &p->value : nullptr;
}

const Node* Node::Get(std::string_view key) const {
  const Pair* p = FindPair(key);
  return p ? &p->value : nullptr;
}

namespace {

// The replacement takes over what belongs to the slot rather than to the old
// value: its line comment (when it brings none), a quoting style the user
// chose for strings, and the indentation of a block collection.
void AdoptForm(const Node& old, Node& repl) {
  if (repl.comments().empty() && !old.comments().line.empty()) {
    repl.comments().line = old.comments().line;
    repl.comments().line_gap = old.comments().line_gap;
  }
  if (repl.IsString() && repl.style() == ScalarStyle::Any && old.IsString() &&
      (old.style() == ScalarStyle::SingleQuoted || old.style() == ScalarStyle::DoubleQuoted)) {
    // Double quotes can escape any character, but single quotes cannot, so that style is adopted
    // only if the new text can be written in it.
    if (old.style() == ScalarStyle::DoubleQuoted || detail::SingleQuoted(repl.text()))
      repl.SetStyle(old.style());
  }
}

}  // namespace

Node& Node::Replace(Node value) {
  // Equal values leave the node untouched, source form included: a float written 1.50 keeps that
  // spelling when given 1.5. The style and comments of the new value are then ignored.
  if (SameValue(*this, value) && kind_ == value.kind_ && flow_ == value.flow_) return *this;
  // A block mapping replaced by another is changed entry by entry: what
  // stays keeps its key, its place and its comments, what goes is dropped
  // and what is new goes at the end. Replacing the whole mapping would take
  // the comments of every line in it along with the one value that changed.
  if (kind_ == Kind::Mapping && value.kind_ == Kind::Mapping && !flow_ && !value.flow_ &&
      value.anchor_.empty() && value.tag_ == tag_) {
    // For example, {a: 1, b: 2, c: 3} replaced by {c: 4, a: 1, d: 5} becomes {a: 1, c: 4, d: 5}.
    // The flags in taken let each new pair match once, so duplicate keys pair off in order.
    std::vector<Pair> kept;
    kept.reserve(value.pairs_.size());
    std::vector<bool> taken(value.pairs_.size(), false);
    for (Pair& have : pairs_) {
      // Entries with complex or alias keys are not matched: the old ones go and the new ones are
      // appended below.
      if (!have.key.IsScalar()) continue;
      size_t i = 0;
      while (i < value.pairs_.size() &&
             (taken[i] || !value.pairs_[i].key.IsScalar() ||
              value.pairs_[i].key.text_ != have.key.text_))
        ++i;
      if (i == value.pairs_.size()) continue;
      taken[i] = true;
      // Recurses, so nested block mappings are merged entry by entry too. This must precede the
      // move of the pair into kept.
      have.value.Replace(std::move(value.pairs_[i].value));
      kept.push_back(std::move(have));
    }
    for (size_t i = 0; i < value.pairs_.size(); ++i)
      if (!taken[i]) kept.push_back(std::move(value.pairs_[i]));
    pairs_ = std::move(kept);
    return *this;
  }
  AdoptForm(*this, value);
  // A negative indent_delta_ means the new value has no indentation of its own.
  if (value.indent_delta_ < 0 && kind_ == value.kind_ && !value.flow_)
    value.indent_delta_ = indent_delta_;
  *this = std::move(value);
  return *this;
}

Node& Node::Set(std::string_view key, Node value) {
  if (Pair* p = FindPair(key)) return p->value.Replace(std::move(value));
  return Append(Node::String(std::string(key)), std::move(value));
}

// Does no duplicate check; Set looks the key up first. The returned reference is valid only until
// pairs_ next changes.
Node& Node::Append(Node key, Node value) {
  pairs_.push_back(Pair{std::move(key), std::move(value), {}});
  return pairs_.back().value;
}

bool Node::Erase(std::string_view key) {
  for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
    if (it->key.IsScalar() && it->key.text_ == key) {
      pairs_.erase(it);
      return true;
    }
  }
  return false;
}

Node& Node::Push(Node item) {
  items_.push_back(std::move(item));
  return items_.back();
}

size_t Node::size() const {
  if (kind_ == Kind::Mapping) return pairs_.size();
  if (kind_ == Kind::Sequence) return items_.size();
  return 0;
}

// Ignores style, comments, anchors and flow form. Entry order counts: {a: 1, b: 2} differs from
// {b: 2, a: 1}.
bool SameValue(const Node& a, const Node& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Alias:
      return a.text() == b.text();
    case Kind::Scalar: {
      // Integer 1 and float 1.0 differ here, before any number is compared.
      if (a.tag() != b.tag()) return false;
      if (a.IsNull()) return true;
      if (a.IsBool()) return a.AsBool() == b.AsBool();
      if (a.IsInt()) {
        auto ca = detail::CanonicalInt(a.text()), cb = detail::CanonicalInt(b.text());
        if (ca && cb) return *ca == *cb;
        return a.text() == b.text();
      }
      if (a.IsFloat()) {
        auto fa = detail::ParseFloat(a.text()), fb = detail::ParseFloat(b.text());
        // NaN never equals itself, so two NaNs are matched explicitly; otherwise replacing one by
        // another would count as a change.
        if (fa && fb) return (std::isnan(*fa) && std::isnan(*fb)) || *fa == *fb;
        return a.text() == b.text();
      }
      return a.text() == b.text();
    }
    case Kind::Mapping:
      if (a.pairs().size() != b.pairs().size()) return false;
      for (size_t i = 0; i < a.pairs().size(); ++i) {
        if (!SameValue(a.pairs()[i].key, b.pairs()[i].key)) return false;
        if (!SameValue(a.pairs()[i].value, b.pairs()[i].value)) return false;
      }
      return true;
    case Kind::Sequence:
      if (a.items().size() != b.items().size()) return false;
      for (size_t i = 0; i < a.items().size(); ++i)
        if (!SameValue(a.items()[i], b.items()[i])) return false;
      return true;
  }
  return false;
}

// The header may also hold blank lines, directives and "---" markers, so a line counts only if its
// first non-blank character is "#".
bool Document::HasOuterComments() const {
  auto has = [](const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      size_t i = l.find_first_not_of(" \t");
      if (i != std::string::npos && l[i] == '#') return true;
    }
    return false;
  };
  return has(header) || has(footer);
}

}  // namespace zv::yamlx

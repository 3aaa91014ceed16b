/*
 * Turns a JSON Schema document into a tree of nodes and then walks documents against that tree.
 * Compiling goes in two passes: Impl::Compile recurses through the schema and files each node
 * under its JSON pointer, then ResolveRefs links $ref texts to nodes, which has to wait until the
 * whole schema has been read. Validation recurses over node and value together and appends
 * violations to a caller's vector. Combinators such as anyOf and not run the same recursion into a
 * scratch vector, where empty means a match. After compiling, validation changes nothing in the
 * tree.
 */
#include "platform/jsonschema/jsonschema.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "base/strutil/strutil.h"

namespace zv::jsonschema {

namespace {

// Bounds the recursion of Impl::Validate, which counts steps through the schema as well as steps
// into the document. Without it a schema such as {"$ref": "#"} would recurse forever on one value;
// with it the call at depth 201 reports a violation and stops.
constexpr int kMaxDepth = 200;

// The gate Impl::Compile puts each schema key through. A name listed here without a branch in
// Compile is accepted and ignored, so a new check needs both an entry here and a branch there, or
// the schema would seem to enforce something it does not.
const std::set<std::string, std::less<>>& KnownKeywords() {
  static const std::set<std::string, std::less<>> kKeywords = {"$schema",
                                                               "$id",
                                                               "$comment",
                                                               "$ref",
                                                               "title",
                                                               "description",
                                                               "default",
                                                               "examples",
                                                               "definitions",
                                                               "$defs",
                                                               "format",
                                                               "readOnly",
                                                               "writeOnly",
                                                               "type",
                                                               "enum",
                                                               "const",
                                                               "properties",
                                                               "patternProperties",
                                                               "additionalProperties",
                                                               "propertyNames",
                                                               "required",
                                                               "minProperties",
                                                               "maxProperties",
                                                               "items",
                                                               "additionalItems",
                                                               "minItems",
                                                               "maxItems",
                                                               "uniqueItems",
                                                               "contains",
                                                               "minimum",
                                                               "maximum",
                                                               "exclusiveMinimum",
                                                               "exclusiveMaximum",
                                                               "multipleOf",
                                                               "minLength",
                                                               "maxLength",
                                                               "pattern",
                                                               "allOf",
                                                               "anyOf",
                                                               "oneOf",
                                                               "not",
                                                               "if",
                                                               "then",
                                                               "else"};
  return kKeywords;
}

// The JSON type name of a value as the schema spells it ("integer" for
// numbers without a fraction).
std::string TypeOf(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      return "null";
    case json::Type::Bool:
      return "boolean";
    case json::Type::String:
      return "string";
    case json::Type::Array:
      return "array";
    case json::Type::Object:
      return "object";
    case json::Type::Number: {
      // Goes by value, not spelling: 3.0 has no fraction and so is "integer", while 3.5 is
      // "number". A number that gives no finite double also falls back to "number".
      double d = 0;
      if (v.GetDouble(&d) && std::isfinite(d) && std::floor(d) == d) return "integer";
      return "number";
    }
  }
  return "null";
}

// Turns a schema type name into the words used in type messages, which speak of lists and mappings
// rather than arrays and objects. Compile admits just these seven names and TypeOf returns no
// others, so the last line is a fallback.
std::string TypeWords(std::string_view t) {
  if (t == "null") return "null";
  if (t == "boolean") return "a boolean";
  if (t == "string") return "a string";
  if (t == "array") return "a list";
  if (t == "object") return "a mapping";
  if (t == "integer") return "an integer";
  if (t == "number") return "a number";
  return std::string(t);
}

bool NumberValue(const json::Value& v, double* out) { return v.is_number() && v.GetDouble(out); }

// JSON equality with numbers compared by value (1 equals 1.0).
bool Equal(const json::Value& a, const json::Value& b) {
  // Numbers come first so that 1 and 1.0 meet as doubles. If either side gives no double, the two
  // are equal only when their source text is the same.
  if (a.is_number() && b.is_number()) {
    double x = 0, y = 0;
    if (a.GetDouble(&x) && b.GetDouble(&y)) return x == y;
    return a.number_text() == b.number_text();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Type::Null:
      return true;
    case json::Type::Bool:
      return a.as_bool() == b.as_bool();
    case json::Type::String:
      return a.as_string() == b.as_string();
    case json::Type::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!Equal(x[i], y[i])) return false;
      return true;
    }
    case json::Type::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      // With equal sizes, finding each member of one object in the other is enough, so member
      // order does not matter: {"a":1,"b":2} equals {"b":2,"a":1}. Arrays above do depend on
      // order.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const json::Value* w = y.Find(k);
        if (!w || !Equal(v, *w)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// A value as messages show it: strings quoted, others as compact JSON.
std::string Show(const json::Value& v) {
  if (v.is_string()) return strutil::Quote(v.as_string());
  std::string s = json::Compact(v);
  // Keeps a big list or mapping from flooding a message: a text of 81 bytes or more is cut to 77
  // plus the three dots, 80 in total. Strings have returned above and are not shortened.
  if (s.size() > 80) s = s.substr(0, 77) + "...";
  return s;
}

std::string JoinShown(const std::vector<json::Value>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += Show(values[i]);
  }
  return out;
}

std::string FormatNumber(double d) {
  // Whole numbers print without fraction or exponent, so 30.0 reads "30". The 1e15 bound keeps the
  // cast well inside int64_t and sends infinities to the general form below.
  if (std::floor(d) == d && std::fabs(d) < 1e15) return fmt::format("{}", static_cast<int64_t>(d));
  return fmt::format("{}", d);
}

// Escapes one JSON pointer segment, so that a slash inside a key is not taken for a separator:
// "a/b~c" becomes "a~1b~0c". Working character by character means the "~" of an escape just
// written is never escaped again. Schema pointers and violation pointers both go through here.
std::string EscapePointer(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Zero takes the plural form: "0 items", "1 item", "2 items".
std::string Plural(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

// The compiled form of a schema. Compile fills it, ResolveRefs completes it, and from then on
// Validate reads it through a const method.
struct Schema::Impl {
  // One compiled schema. A null pointer, unset optional or empty vector means the keyword puts no
  // limit on the value, so Validate can test each field on its own.
  struct Node {
    std::string where;  // "#/properties/hooks": for compile errors
    bool is_bool = false;
    // Has meaning only when is_bool is set; the schema true accepts any value and false rejects
    // any value.
    bool bool_value = true;
    std::vector<std::string> types;
    std::optional<std::vector<json::Value>> enum_values;
    // Optional rather than a bare value, because "const": null is a real demand and must differ
    // from having no const at all.
    std::optional<json::Value> const_value;
    std::vector<std::pair<std::string, Node*>> properties;
    struct PatternProp {
      std::string source;
      std::unique_ptr<RE2> re;
      Node* schema;
    };
    std::vector<PatternProp> pattern_properties;
    Node* additional_properties = nullptr;
    Node* property_names = nullptr;
    std::vector<std::string> required;
    std::optional<size_t> min_properties, max_properties;
    Node* items = nullptr;
    // The list form of items, matched by position. The flag below keeps "items": [] apart from no
    // items at all, since in the first case additionalItems applies from index 0.
    std::vector<Node*> items_list;
    bool has_items_list = false;
    Node* additional_items = nullptr;
    std::optional<size_t> min_items, max_items;
    bool unique_items = false;
    Node* contains = nullptr;
    std::optional<double> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;
    std::optional<size_t> min_length, max_length;
    std::string pattern_source;
    std::unique_ptr<RE2> pattern;
    std::vector<Node*> all_of, any_of, one_of;
    Node* not_ = nullptr;
    Node* if_ = nullptr;
    Node* then_ = nullptr;
    Node* else_ = nullptr;
    // The reference as written, kept until ResolveRefs can look it up and set ref_target. The
    // target may be an ancestor of this node, so the links can form cycles.
    std::string ref;
    Node* ref_target = nullptr;
  };

  Options opts;
  // Owns the nodes; the Node pointers elsewhere in Impl are borrowed from here. Holding them
  // through unique_ptr keeps their addresses fixed while the vector grows during the recursion,
  // and lets references form cycles without confusing ownership.
  std::vector<std::unique_ptr<Node>> nodes;
  std::map<std::string, Node*> by_pointer;  // "#/definitions/x" -> node
  Node* root = nullptr;

  // The returned node stays owned by nodes, so callers must not delete it.
  Result<Node*> Compile(const json::Value& s, const std::string& where);
  Error ResolveRefs();

  // Where validation stands in the document, in two forms. The path holds raw keys and gives the
  // pointer, the label is for people: the key "a/b" under "hooks" has the pointer "/hooks/a~1b"
  // and the label "hooks.a/b".
  struct Place {
    std::vector<std::string> path;
    std::string label;  // dotted form for messages; empty at the root
  };
  // Appends to out and never clears it. To ask whether a value matches a schema, pass a fresh
  // vector and test whether it is still empty afterwards.
  void Validate(const Node& n, const json::Value& v, const Place& at, std::vector<Violation>& out,
                int depth) const;
  // Builds the pointer from the path, escaping each segment. At the root the path has no segments,
  // so the pointer stays empty, which in JSON pointer terms is the whole document.
  void Add(std::vector<Violation>& out, const Place& at, std::string keyword,
           std::string message) const {
    Violation vi;
    for (const std::string& seg : at.path) vi.pointer += "/" + EscapePointer(seg);
    vi.path = at.path;
    vi.keyword = std::move(keyword);
    vi.message = std::move(message);
    out.push_back(std::move(vi));
  }
  static std::string Subject(const Place& at) {
    return at.label.empty() ? std::string("the document") : at.label;
  }
  // At the root the label is the bare key, which avoids a leading dot: "hooks", then "hooks.name".
  static Place Child(const Place& at, const std::string& key) {
    Place p{at.path, at.label.empty() ? key : at.label + "." + key};
    p.path.push_back(key);
    return p;
  }
  // The index goes in brackets in the label and as a decimal segment in the path: item 2 of
  // "hooks" has the label "hooks[2]" and the pointer "/hooks/2". At the root the label reads "the
  // document[2]".
  static Place Index(const Place& at, size_t i) {
    Place p{at.path,
            (at.label.empty() ? std::string("the document") : at.label) + fmt::format("[{}]", i)};
    p.path.push_back(std::to_string(i));
    return p;
  }
};

namespace {

// Reads a size limit such as minItems. The test is on the value, so 3 and 3.0 both give 3, while
// -1, 2.5 and "3" are errors.
Result<size_t> Count(const json::Value& v, const std::string& where, std::string_view kw) {
  double d = 0;
  if (!NumberValue(v, &d) || d < 0 || std::floor(d) != d)
    return Errorf("jsonschema: {}: {} must be a non-negative integer", where, kw);
  return static_cast<size_t>(d);
}

Result<double> Number(const json::Value& v, const std::string& where, std::string_view kw) {
  double d = 0;
  if (!NumberValue(v, &d)) return Errorf("jsonschema: {}: {} must be a number", where, kw);
  return d;
}

// Compiles a pattern once, while the schema is read, so a bad one fails the schema instead of a
// later validation. RE2's own logging is off because the reason travels in the returned error. RE2
// objects cannot be copied, hence the unique_ptr.
Result<std::unique_ptr<RE2>> CompilePattern(const std::string& source, const std::string& where) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(source, o);
  if (!re->ok())
    return Errorf("jsonschema: {}: pattern {} does not compile: {}", where, strutil::Quote(source),
                  re->error());
  return re;
}

}  // namespace

// Compiles one schema and, through sub, its subschemas. The where argument is the schema's own
// pointer, such as "#/properties/a~1b", and serves both as the key for $ref lookups and as the
// place named in errors. The first error ends the whole compile.
Result<Schema::Impl::Node*> Schema::Impl::Compile(const json::Value& s, const std::string& where) {
  nodes.push_back(std::make_unique<Node>());
  Node* n = nodes.back().get();
  n->where = where;
  // Filed before the boolean test below, so a $ref may also point at a schema that is just true or
  // false.
  by_pointer[where] = n;
  if (s.is_bool()) {
    n->is_bool = true;
    n->bool_value = s.as_bool();
    return n;
  }
  if (!s.is_object())
    return Errorf("jsonschema: {}: a schema must be an object or a boolean", where);
  // The suffix may hold several segments, such as "items/0", so it is joined unescaped. Callers
  // have to pass names taken from the schema through EscapePointer first.
  auto sub = [&](const json::Value& v, const std::string& suffix) -> Result<Node*> {
    return Compile(v, where + "/" + suffix);
  };
  // Shared by allOf, anyOf and oneOf. An empty list must be refused here, since Validate takes an
  // empty vector to mean that the keyword is absent. Item 1 of anyOf is filed as
  // "<where>/anyOf/1".
  auto list = [&](const json::Value& v, std::string_view kw, std::vector<Node*>& into) -> Error {
    if (!v.is_array() || v.as_array().empty())
      return Errorf("jsonschema: {}: {} must be a non-empty list", where, kw);
    for (size_t i = 0; i < v.as_array().size(); ++i) {
      ZV_ASSIGN_OR_RETURN(Node * c, sub(v.as_array()[i], fmt::format("{}/{}", kw, i)));
      into.push_back(c);
    }
    return {};
  };
  for (const auto& [kw, v] : s.as_object()) {
    // An unknown keyword is an error rather than being skipped, so a misspelled "requird" fails
    // the compile instead of dropping a check.
    if (!KnownKeywords().count(kw))
      return Errorf("jsonschema: {}: keyword {} is not supported", where, strutil::Quote(kw));
    if (kw == "type") {
      auto add = [&](const json::Value& t) -> Error {
        static const std::set<std::string, std::less<>> kTypes = {
            "null", "boolean", "string", "array", "object", "integer", "number"};
        if (!t.is_string() || !kTypes.count(t.as_string()))
          return Errorf("jsonschema: {}: unknown type {}", where, Show(t));
        // Types are kept as alternatives, and a single name becomes a list of one, so Validate
        // handles both spellings the same way.
        n->types.push_back(t.as_string());
        return {};
      };
      if (v.is_array()) {
        for (const json::Value& t : v.as_array()) ZV_TRY_STATUS(add(t));
      } else {
        ZV_TRY_STATUS(add(v));
      }
    } else if (kw == "enum") {
      if (!v.is_array()) return Errorf("jsonschema: {}: enum must be a list", where);
      n->enum_values = v.as_array();
    } else if (kw == "const") {
      n->const_value = v;
    } else if (kw == "properties" || kw == "definitions" || kw == "$defs") {
      if (!v.is_object()) return Errorf("jsonschema: {}: {} must be a mapping", where, kw);
      for (const auto& [name, ps] : v.as_object()) {
        ZV_ASSIGN_OR_RETURN(Node * c, sub(ps, kw + "/" + EscapePointer(name)));
        // Definitions are compiled too, which files them for $ref and reports their errors even if
        // nothing refers to them. Only properties are attached to this node, since definitions by
        // themselves check nothing.
        if (kw == "properties") n->properties.emplace_back(name, c);
      }
    } else if (kw == "patternProperties") {
      if (!v.is_object())
        return Errorf("jsonschema: {}: patternProperties must be a mapping", where);
      for (const auto& [pat, ps] : v.as_object()) {
        // The pattern is both the regular expression and a pointer segment, so it is used raw here
        // and escaped in the next line.
        ZV_ASSIGN_OR_RETURN(auto re, CompilePattern(pat, where));
        ZV_ASSIGN_OR_RETURN(Node * c, sub(ps, "patternProperties/" + EscapePointer(pat)));
        n->pattern_properties.push_back({pat, std::move(re), c});
      }
    } else if (kw == "additionalProperties") {
      ZV_ASSIGN_OR_RETURN(n->additional_properties, sub(v, kw));
    } else if (kw == "propertyNames") {
      ZV_ASSIGN_OR_RETURN(n->property_names, sub(v, kw));
    } else if (kw == "required") {
      if (!v.is_array()) return Errorf("jsonschema: {}: required must be a list", where);
      for (const json::Value& r : v.as_array()) {
        if (!r.is_string()) return Errorf("jsonschema: {}: required names must be strings", where);
        n->required.push_back(r.as_string());
      }
    } else if (kw == "minProperties") {
      ZV_ASSIGN_OR_RETURN(n->min_properties, Count(v, where, kw));
    } else if (kw == "maxProperties") {
      ZV_ASSIGN_OR_RETURN(n->max_properties, Count(v, where, kw));
    } else if (kw == "items") {
      // The list form gives each position its own schema, the other form one schema for all items.
      // Validate consults additionalItems just for the list form.
      if (v.is_array()) {
        n->has_items_list = true;
        for (size_t i = 0; i < v.as_array().size(); ++i) {
          ZV_ASSIGN_OR_RETURN(Node * c, sub(v.as_array()[i], fmt::format("items/{}", i)));
          n->items_list.push_back(c);
        }
      } else {
        ZV_ASSIGN_OR_RETURN(n->items, sub(v, kw));
      }
    } else if (kw == "additionalItems") {
      ZV_ASSIGN_OR_RETURN(n->additional_items, sub(v, kw));
    } else if (kw == "minItems") {
      ZV_ASSIGN_OR_RETURN(n->min_items, Count(v, where, kw));
    } else if (kw == "maxItems") {
      ZV_ASSIGN_OR_RETURN(n->max_items, Count(v, where, kw));
    } else if (kw == "uniqueItems") {
      if (!v.is_bool()) return Errorf("jsonschema: {}: uniqueItems must be a boolean", where);
      n->unique_items = v.as_bool();
    } else if (kw == "contains") {
      ZV_ASSIGN_OR_RETURN(n->contains, sub(v, kw));
    } else if (kw == "minimum") {
      ZV_ASSIGN_OR_RETURN(n->minimum, Number(v, where, kw));
    } else if (kw == "maximum") {
      ZV_ASSIGN_OR_RETURN(n->maximum, Number(v, where, kw));
    } else if (kw == "exclusiveMinimum") {
      ZV_ASSIGN_OR_RETURN(n->exclusive_minimum, Number(v, where, kw));
    } else if (kw == "exclusiveMaximum") {
      ZV_ASSIGN_OR_RETURN(n->exclusive_maximum, Number(v, where, kw));
    } else if (kw == "multipleOf") {
      ZV_ASSIGN_OR_RETURN(double m, Number(v, where, kw));
      // Validate divides by this value, so zero must not get through.
      if (m <= 0) return Errorf("jsonschema: {}: multipleOf must be above 0", where);
      n->multiple_of = m;
    } else if (kw == "minLength") {
      ZV_ASSIGN_OR_RETURN(n->min_length, Count(v, where, kw));
    } else if (kw == "maxLength") {
      ZV_ASSIGN_OR_RETURN(n->max_length, Count(v, where, kw));
    } else if (kw == "pattern") {
      if (!v.is_string()) return Errorf("jsonschema: {}: pattern must be a string", where);
      n->pattern_source = v.as_string();
      ZV_ASSIGN_OR_RETURN(n->pattern, CompilePattern(v.as_string(), where));
    } else if (kw == "allOf") {
      ZV_TRY_STATUS(list(v, kw, n->all_of));
    } else if (kw == "anyOf") {
      ZV_TRY_STATUS(list(v, kw, n->any_of));
    } else if (kw == "oneOf") {
      ZV_TRY_STATUS(list(v, kw, n->one_of));
    } else if (kw == "not") {
      ZV_ASSIGN_OR_RETURN(n->not_, sub(v, kw));
    } else if (kw == "if") {
      ZV_ASSIGN_OR_RETURN(n->if_, sub(v, kw));
    } else if (kw == "then") {
      ZV_ASSIGN_OR_RETURN(n->then_, sub(v, kw));
    } else if (kw == "else") {
      ZV_ASSIGN_OR_RETURN(n->else_, sub(v, kw));
    } else if (kw == "$ref") {
      // The emptiness test has to come before the look at the first character. References to other
      // documents are refused because lookups are limited to this schema's nodes.
      if (!v.is_string() || v.as_string().empty() || v.as_string()[0] != '#')
        return Errorf("jsonschema: {}: only references within the schema (\"#...\") are supported",
                      where);
      n->ref = v.as_string();
    }
    // Annotations ($schema, $id, $comment, title, description, default,
    // examples, format, readOnly, writeOnly) are not checked.
  }
  return n;
}

// Runs once, after the whole tree is compiled, so a reference may point forwards or back to an
// ancestor. The lookup compares text, so a reference must be spelled as Compile builds its keys.
// "#/definitions/x" can be found, but "#/definitions" cannot, because that mapping is not itself a
// schema.
Error Schema::Impl::ResolveRefs() {
  for (const auto& n : nodes) {
    if (n->ref.empty()) continue;
    std::string target = n->ref == "#" ? "#" : n->ref;
    auto it = by_pointer.find(target);
    if (it == by_pointer.end())
      return Errorf("jsonschema: {}: reference {} names no schema", n->where,
                    strutil::Quote(n->ref));
    n->ref_target = it->second;
  }
  return {};
}

// Runs the referenced schema first, then this node's own type, enum and const, then the keywords
// for the value's type, and last the combinators. A keyword for another type is passed over:
// minLength says nothing about a number. This order is also the order of the violations, and Check
// reports the first.
void Schema::Impl::Validate(const Node& n, const json::Value& v, const Place& at,
                            std::vector<Violation>& out, int depth) const {
  if (depth > kMaxDepth) {
    Add(out, at, "depth", Subject(at) + " is nested too deeply to check");
    return;
  }
  if (n.is_bool) {
    if (!n.bool_value) Add(out, at, "false", Subject(at) + " is not allowed here");
    return;
  }
  // The target is checked at the same place in the document, and the keywords beside the $ref
  // still apply afterwards. The added depth is what ends a reference cycle.
  if (n.ref_target) Validate(*n.ref_target, v, at, out, depth + 1);

  const std::string type = TypeOf(v);
  // One fitting type is enough. TypeOf calls 5 an "integer", so a schema asking for "number" must
  // accept that name too; the reverse does not hold, and 5.5 fails "integer".
  if (!n.types.empty()) {
    bool ok = false;
    for (const std::string& t : n.types)
      if (t == type || (t == "number" && type == "integer")) ok = true;
    if (!ok) {
      std::string want;
      for (size_t i = 0; i < n.types.size(); ++i) {
        // Puts "or" before the last name and commas before the others: "a string, an integer or
        // null".
        if (i) want += i + 1 == n.types.size() ? " or " : ", ";
        want += TypeWords(n.types[i]);
      }
      Add(out, at, "type",
          fmt::format("{} must be {}, not {}", Subject(at), want, TypeWords(type)));
      return;  // the other keywords would only repeat the type mismatch
    }
  }
  if (n.enum_values) {
    bool ok = false;
    for (const json::Value& e : *n.enum_values)
      if (Equal(e, v)) ok = true;
    if (!ok)
      Add(out, at, "enum",
          fmt::format("{} must be one of {}; got {}", Subject(at), JoinShown(*n.enum_values),
                      Show(v)));
  }
  if (n.const_value && !Equal(*n.const_value, v))
    Add(out, at, "const", fmt::format("{} must be {}", Subject(at), Show(*n.const_value)));

  if (v.is_string()) {
    const std::string& s = v.as_string();
    // The byte limit matters only when a length or pattern check would have to read the string;
    // other strings pass at any size. A string over the limit gets the maxBytes violation alone,
    // and neither RuneCount nor the pattern runs on it. With the default of 65536, a string of
    // exactly that size is still checked.
    bool checks = n.pattern || n.min_length || n.max_length;
    if (checks && opts.max_string_bytes > 0 && s.size() > opts.max_string_bytes) {
      Add(out, at, "maxBytes",
          fmt::format("{} is longer than the limit of {} bytes", Subject(at),
                      opts.max_string_bytes));
    } else if (checks) {
      size_t len = strutil::RuneCount(s);
      if (n.min_length && len < *n.min_length)
        Add(out, at, "minLength",
            fmt::format("{} must be at least {} long", Subject(at),
                        Plural(*n.min_length, "character", "characters")));
      if (n.max_length && len > *n.max_length)
        Add(out, at, "maxLength",
            fmt::format("{} must be at most {} long", Subject(at),
                        Plural(*n.max_length, "character", "characters")));
      // A match anywhere in the string counts, so "ab" accepts "xaby". A schema that means the
      // whole string has to anchor its pattern with ^ and $.
      if (n.pattern && !RE2::PartialMatch(s, *n.pattern))
        Add(out, at, "pattern",
            fmt::format("{} {} does not match the pattern {}", Subject(at), strutil::Quote(s),
                        n.pattern_source));
    }
  }
  if (v.is_number()) {
    double d = 0;
    if (v.GetDouble(&d)) {
      // The plain bounds accept the bound itself and the exclusive ones below reject it: 30 passes
      // a minimum of 30 but fails an exclusiveMinimum of 30.
      if (n.minimum && d < *n.minimum)
        Add(out, at, "minimum",
            fmt::format("{} is {}, below the minimum {}", Subject(at), FormatNumber(d),
                        FormatNumber(*n.minimum)));
      if (n.maximum && d > *n.maximum)
        Add(out, at, "maximum",
            fmt::format("{} is {}, above the maximum {}", Subject(at), FormatNumber(d),
                        FormatNumber(*n.maximum)));
      if (n.exclusive_minimum && d <= *n.exclusive_minimum)
        Add(out, at, "exclusiveMinimum",
            fmt::format("{} is {}; it must be above {}", Subject(at), FormatNumber(d),
                        FormatNumber(*n.exclusive_minimum)));
      if (n.exclusive_maximum && d >= *n.exclusive_maximum)
        Add(out, at, "exclusiveMaximum",
            fmt::format("{} is {}; it must be below {}", Subject(at), FormatNumber(d),
                        FormatNumber(*n.exclusive_maximum)));
      if (n.multiple_of) {
        // The quotient is compared with its nearest whole number under a tolerance, because
        // decimal steps are not exact in binary: 0.3 / 0.1 falls just below 3 and has to pass.
        // 0.25 / 0.1 is 2.5, half a step away, and fails. A quotient that overflows to infinity is
        // also reported.
        double q = d / *n.multiple_of;
        if (!std::isfinite(q) || std::fabs(q - std::round(q)) > 1e-9)
          Add(out, at, "multipleOf",
              fmt::format("{} is {}, not a multiple of {}", Subject(at), FormatNumber(d),
                          FormatNumber(*n.multiple_of)));
      }
    }
  }
  if (v.is_object()) {
    const json::Object& obj = v.as_object();
    // Each missing name gives its own violation, placed at the object, since the absent member has
    // no place of its own.
    for (const std::string& r : n.required)
      if (!obj.Has(r))
        Add(out, at, "required", fmt::format("{} is missing {}", Subject(at), strutil::Quote(r)));
    if (n.min_properties && obj.size() < *n.min_properties)
      Add(out, at, "minProperties",
          fmt::format("{} must have at least {}", Subject(at),
                      Plural(*n.min_properties, "member", "members")));
    if (n.max_properties && obj.size() > *n.max_properties)
      Add(out, at, "maxProperties",
          fmt::format("{} must have at most {}", Subject(at),
                      Plural(*n.max_properties, "member", "members")));
    for (const auto& [key, value] : obj) {
      Place child = Child(at, key);
      // The key is checked as a string value of its own. The label "<subject> key" makes messages
      // speak of the key, while the rewrite below moves pointer and path to the member, so callers
      // can find which key failed.
      if (n.property_names) {
        std::vector<Violation> key_errs;
        Place key_place{at.path, Subject(at) + " key"};
        Validate(*n.property_names, json::Value(key), key_place, key_errs, depth + 1);
        for (Violation& ke : key_errs) {
          ke.pointer.clear();
          for (const std::string& seg : child.path) ke.pointer += "/" + EscapePointer(seg);
          ke.path = child.path;
          out.push_back(std::move(ke));
        }
      }
      // Set by properties and patternProperties alike. A key named in one and matching the other
      // is checked against both schemas, and additionalProperties sees just the keys that neither
      // claimed.
      bool matched = false;
      for (const auto& [name, ps] : n.properties) {
        if (name == key) {
          matched = true;
          Validate(*ps, value, child, out, depth + 1);
        }
      }
      for (const auto& pp : n.pattern_properties) {
        if (RE2::PartialMatch(key, *pp.re)) {
          matched = true;
          Validate(*pp.schema, value, child, out, depth + 1);
        }
      }
      if (!matched && n.additional_properties) {
        // A false schema is answered here instead of by recursion, so the violation carries the
        // keyword "additionalProperties" and says the key is not allowed, rather than the general
        // "false" violation.
        if (n.additional_properties->is_bool && !n.additional_properties->bool_value) {
          Add(out, child, "additionalProperties",
              fmt::format("{} is not an allowed key", Subject(child)));
        } else {
          Validate(*n.additional_properties, value, child, out, depth + 1);
        }
      }
    }
  }
  if (v.is_array()) {
    const json::Array& arr = v.as_array();
    if (n.min_items && arr.size() < *n.min_items)
      Add(out, at, "minItems",
          fmt::format("{} must have at least {}", Subject(at),
                      Plural(*n.min_items, "item", "items")));
    if (n.max_items && arr.size() > *n.max_items)
      Add(out, at, "maxItems",
          fmt::format("{} must have at most {}", Subject(at),
                      Plural(*n.max_items, "item", "items")));
    for (size_t i = 0; i < arr.size(); ++i) {
      if (n.items) {
        Validate(*n.items, arr[i], Index(at, i), out, depth + 1);
      } else if (n.has_items_list) {
        // Items beyond the list go to additionalItems; if that is absent they are accepted. With
        // two listed schemas, index 2 is the first such item.
        if (i < n.items_list.size()) {
          Validate(*n.items_list[i], arr[i], Index(at, i), out, depth + 1);
        } else if (n.additional_items) {
          Validate(*n.additional_items, arr[i], Index(at, i), out, depth + 1);
        }
      }
    }
    // Compares pairs and stops at the first equal one, so a list gives at most one such violation.
    // In [1, 2, 1.0] items 0 and 2 are equal by value and item 0 is shown. The cost grows with the
    // square of the length.
    if (n.unique_items) {
      bool dup = false;
      for (size_t i = 0; i < arr.size() && !dup; ++i)
        for (size_t j = i + 1; j < arr.size() && !dup; ++j)
          if (Equal(arr[i], arr[j])) {
            dup = true;
            Add(out, at, "uniqueItems",
                fmt::format("{} holds {} more than once", Subject(at), Show(arr[i])));
          }
    }
    // One matching item is enough, so an empty list fails. The items' own violations are thrown
    // away, which is why they can be checked under the list's place.
    if (n.contains) {
      bool any = false;
      for (const json::Value& item : arr) {
        std::vector<Violation> tmp;
        Validate(*n.contains, item, at, tmp, depth + 1);
        if (tmp.empty()) any = true;
      }
      if (!any) Add(out, at, "contains", Subject(at) + " has no item of the required kind");
    }
  }

  // For allOf the parts' violations go straight to out, so the caller sees each reason. The
  // keywords below use scratch vectors, because a failed alternative is not in itself a fault in
  // the document.
  for (const Node* a : n.all_of) Validate(*a, v, at, out, depth + 1);
  if (!n.any_of.empty()) {
    bool any = false;
    for (const Node* a : n.any_of) {
      std::vector<Violation> tmp;
      Validate(*a, v, at, tmp, depth + 1);
      if (tmp.empty()) {
        any = true;
        // The first match settles anyOf, and the rest are not tried.
        break;
      }
    }
    if (!any) Add(out, at, "anyOf", Subject(at) + " matches none of the allowed forms");
  }
  if (!n.one_of.empty()) {
    // Unlike anyOf this counts matches over the whole list, since a second match is also a
    // violation.
    size_t matches = 0;
    for (const Node* a : n.one_of) {
      std::vector<Violation> tmp;
      Validate(*a, v, at, tmp, depth + 1);
      if (tmp.empty()) ++matches;
    }
    if (matches == 0) Add(out, at, "oneOf", Subject(at) + " matches none of the allowed forms");
    if (matches > 1)
      Add(out, at, "oneOf", Subject(at) + " matches more than one of the allowed forms");
  }
  if (n.not_) {
    std::vector<Violation> tmp;
    Validate(*n.not_, v, at, tmp, depth + 1);
    if (tmp.empty()) Add(out, at, "not", Subject(at) + " has a form that is not allowed");
  }
  if (n.if_) {
    std::vector<Violation> tmp;
    Validate(*n.if_, v, at, tmp, depth + 1);
    // The outcome of the condition just picks the branch; its violations are dropped. A missing
    // branch checks nothing, and then or else without an if is never looked at.
    const Node* branch = tmp.empty() ? n.then_ : n.else_;
    if (branch) Validate(*branch, v, at, out, depth + 1);
  }
}

// The constructor, moves and destructor are defined in this file because unique_ptr needs the
// complete Impl to destroy it, and the header only declares that type.
Schema::Schema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from Schema holds no Impl, so it must not validate anything until another Schema is
// assigned to it.
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(Schema&&) noexcept = default;
Schema::~Schema() = default;

// References are resolved before a Schema exists, so callers never hold one with open links. On an
// error the partly built Impl is freed on return.
Result<Schema> Schema::Compile(const json::Value& schema, const Options& opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  auto root = impl->Compile(schema, "#");
  if (!root.ok()) return root.error();
  impl->root = *root;
  ZV_TRY_STATUS(impl->ResolveRefs());
  return Schema(std::move(impl));
}

// Starts at the root with an empty Place and depth 0. Each call has its own result vector.
std::vector<Violation> Schema::Validate(const json::Value& doc) const {
  std::vector<Violation> out;
  impl_->Validate(*impl_->root, doc, Impl::Place{}, out, 0);
  return out;
}

// Runs the full validation and keeps the first message, so it costs as much as Validate on a
// failing document.
Error Schema::Check(const json::Value& doc) const {
  auto v = Validate(doc);
  if (v.empty()) return {};
  return Error::New(v.front().message);
}

}  // namespace zv::jsonschema

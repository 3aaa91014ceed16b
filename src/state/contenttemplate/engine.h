// A text-template engine for post bodies, in the Go-style template language.
//
// Text is copied as it stands; actions between double braces print the value
// of a pipeline: commands joined by "|", each command's result passed as the
// last argument of the next. Operands are the data (".", ".a.b"), variables
// ("$", "$x.a", declared with := and set with =), literals (strings, raw
// strings, numbers, true, false, nil), function calls and parenthesised
// pipelines. Control actions: if / else if / else, range (arrays, objects in
// key order, counts) with break and continue, with / else with, each closed
// by end. "{{/* */}}" is a comment; "{{- " and " -}}" trim the white space
// beside the action. Named templates (define, template, block) are refused.
// Values are JSON values; a key missing from an object is an error. The
// built-ins are and, or, not, len, index, slice, print, printf, println,
// eq, ne, lt, le, gt, ge, html, js and urlquery; callers add their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::contenttemplate {

// A user function: takes the evaluated arguments (a piped value last).
using Func = std::function<Result<json::Value>(const std::vector<json::Value>& args)>;
using FuncMap = std::map<std::string, Func>;

struct Node;

class Template {
 public:
  // Parses text; a failure reads "template: <name>:<line>: <problem>".
  static Result<Template> Parse(std::string name, std::string_view text, FuncMap funcs);
  // Runs the template over data (absent: no data at all). A failure reads
  // "template: <name>:<line>:<col>: executing "<name>" at <...>: <problem>".
  Result<std::string> Execute(const std::optional<json::Value>& data) const;

 private:
  std::string name_;
  std::shared_ptr<const Node> root_;
  std::shared_ptr<const FuncMap> funcs_;
};

// A value as an action prints it: strings as they are, numbers as written,
// true/false, "<no value>" for null, arrays as "[a b]", objects as
// "map[k:v]" in key order.
std::string PrintValue(const json::Value& v);
// The same, but null inside arrays and objects, and alone, is "<nil>" (the
// form of print and printf's %v).
std::string FormatValue(const json::Value& v);
// Whether the value counts as true in if, with, and, or and not: false,
// null, 0, "", [] and {} are false.
bool Truth(const json::Value& v);
// The value as a whole number, when it is a number without a fraction.
std::optional<int64_t> IntOf(const json::Value& v);

}  // namespace zv::contenttemplate

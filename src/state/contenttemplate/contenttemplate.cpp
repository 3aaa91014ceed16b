/*
 * Turns a post template into the finished body text for a channel. Render builds the function map
 * from the channel's capabilities, parses the text against it and executes it with the vars, so an
 * unknown function name fails as a parse error and a bad argument as an execute error. The length
 * limit is applied last, to the whole output. The functions in the map receive evaluated
 * arguments, a piped value being the last one, and a failure in one of them stops the rendering.
 */
#include "state/contenttemplate/contenttemplate.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "state/contenttemplate/engine.h"
#include "state/contenttemplate/md2text_internal.h"

namespace zv::contenttemplate {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

using json::Value;

Error WantArgs(const char* name, size_t want, const std::vector<Value>& args) {
  if (args.size() == want) return {};
  return Error::New(fmt::format("wrong number of args for {}: want {} got {}", name, want, args.size()));
}

Result<std::string> StringArg(const Value& v) {
  if (v.is_string()) return v.as_string();
  return Error::New(fmt::format("wrong type for value; expected string; got {}",
                                v.is_null() ? "<nil>" : json::TypeName(v)));
}

FuncMap BuildFuncMap(const contentadapters::Capabilities& caps) {
  FuncMap m;
  m["truncate"] = [](const std::vector<Value>& args) -> Result<Value> {
    ZV_TRY_STATUS(WantArgs("truncate", 2, args));
    ZV_ASSIGN_OR_RETURN(std::string text, StringArg(args[0]));
    auto count = IntOf(args[1]);
    if (!count) {
      return Error::New(fmt::format("wrong type for value; expected int; got {}", json::TypeName(args[1])));
    }
    return Value(TruncateRunes(text, *count));
  };
  m["md2text"] = [](const std::vector<Value>& args) -> Result<Value> {
    ZV_TRY_STATUS(WantArgs("md2text", 1, args));
    ZV_ASSIGN_OR_RETURN(std::string text, StringArg(args[0]));
    return Value(MdToText(text));
  };
  m["default"] = [](const std::vector<Value>& args) -> Result<Value> {
    ZV_TRY_STATUS(WantArgs("default", 2, args));
    ZV_ASSIGN_OR_RETURN(std::string fallback, StringArg(args[0]));
    // Null is caught before printing, because PrintValue turns it into "<no value>", which is not
    // empty and would hide the fallback. A false prints as "false" and is kept.
    if (args[1].is_null()) return Value(fallback);
    std::string printed = PrintValue(args[1]);
    return Value(printed.empty() ? fallback : printed);
  };
  // Copied into the lambda, so the map holds no reference to caps.
  const bool markdown = caps.SupportsMarkdown;
  m["link"] = [markdown](const std::vector<Value>& args) -> Result<Value> {
    ZV_TRY_STATUS(WantArgs("link", 2, args));
    ZV_ASSIGN_OR_RETURN(std::string text, StringArg(args[0]));
    ZV_ASSIGN_OR_RETURN(std::string url, StringArg(args[1]));
    return Value(markdown ? fmt::format("[{}]({})", text, url) : fmt::format("{} ({})", text, url));
  };
  return m;
}

}  // namespace

std::string TruncateRunes(std::string_view text, int64_t count) {
  if (count <= 0) return std::string(kEllipsis);
  if (strutil::RuneCount(text) <= static_cast<size_t>(count)) return std::string(text);
  // The ellipsis comes on top of count: "hello" cut to 3 gives "hel…", four runes.
  return strutil::FirstRunes(text, static_cast<size_t>(count)) + std::string(kEllipsis);
}

Result<std::string> Render(std::string_view text, const std::optional<json::Value>& vars,
                           const contentadapters::Capabilities& caps) {
  auto tmpl = Template::Parse("content", text, BuildFuncMap(caps));
  if (!tmpl.ok()) return Errorf("contenttemplate: parse: {}", tmpl.error());
  auto out = tmpl->Execute(vars);
  if (!out.ok()) return Errorf("contenttemplate: execute: {}", out.error());
  std::string body = std::move(out).value();
  if (caps.MaxBodyLength > 0 && strutil::RuneCount(body) > static_cast<size_t>(caps.MaxBodyLength)) {
    // One rune is given up for the ellipsis: with a limit of 5, "abcdefg" becomes "abcd…".
    body = strutil::FirstRunes(body, static_cast<size_t>(caps.MaxBodyLength - 1)) + std::string(kEllipsis);
  }
  return body;
}

}  // namespace zv::contenttemplate

/*
 * Checks template rendering from source text and JSON variables to the final message. Render
 * parses the template, executes it against the variables and fits the result to the channel's
 * capabilities; errors carry a parse or execute prefix telling which stage failed. The Render
 * tests cover the added functions and the channel rules, while the Engine tests cover the template
 * language and its limits on nesting, running and output size. Most go through Ok, which expects
 * success and returns the text.
 */
#include "state/contenttemplate/contenttemplate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strutil/strutil.h"
#include "state/contenttemplate/engine.h"

namespace zv::contenttemplate {
namespace {

// One code point but three bytes in UTF-8, which matters where lengths are counted below.
const std::string kEllipsis = "\xE2\x80\xA6";

// The first value is the length limit in code points, with 0 meaning no limit. The two channels
// otherwise differ only in the third flag, so the change of link style in the link test follows
// from it.
contentadapters::Capabilities Discord() { return {2000, false, true, false}; }
contentadapters::Capabilities PlainText() { return {0, false, false, false}; }

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Bad JSON is
// recorded as a failure and becomes no variables at all.
std::optional<json::Value> Vars(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::optional<json::Value>(*v) : std::nullopt;
}

// By default the variables are an empty object, which is not the same as passing none. On failure
// it returns an empty string, so the caller's comparison normally fails too.
std::string Ok(const std::string& tmpl, const std::string& vars = "{}",
               const contentadapters::Capabilities& caps = Discord()) {
  auto r = Render(tmpl, Vars(vars), caps);
  EXPECT_TRUE(r.ok()) << tmpl << ": " << r.error().Message();
  return r.ok() ? *r : "";
}

TEST(Render, VariablesAndMissingKeys) {
  EXPECT_EQ(Ok("Hi {{.name}}", R"({"name":"x"})"), "Hi x");
  auto missing = Render("Hi {{.nope}}", Vars(R"({"name":"x"})"), Discord());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("contenttemplate: execute: ", 0), 0u) << missing.error().Message();
  EXPECT_NE(missing.error().Message().find("map has no entry for key \"nope\""), std::string::npos);
  // With no variables, a reference fails during execution and not while parsing.
  auto no_vars = Render("Hi {{.name}}", std::nullopt, Discord());
  ASSERT_FALSE(no_vars.ok());
  EXPECT_EQ(no_vars.error().Message().rfind("contenttemplate: execute: ", 0), 0u);
  // Text without references needs no variables at all.
  auto plain = Render("static text", std::nullopt, Discord());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "static text");
  // The outer key exists, so the error names the inner key b, where the lookup broke off.
  auto nested = Render("{{.a.b}}", Vars(R"({"a":{"c":1}})"), Discord());
  ASSERT_FALSE(nested.ok());
  EXPECT_NE(nested.error().Message().find("map has no entry for key \"b\""), std::string::npos);
}

TEST(Render, TruncateCountsCodePoints) {
  struct Case {
    std::string tmpl, want;
  };
  // The ellipsis comes on top of the count: "ab" cut to 1 gives two code points. Text that fits is
  // left alone, and a negative count acts like 0. In the accented case each letter is two bytes,
  // so counting bytes would keep one letter instead of two.
  const std::vector<Case> cases = {
      {R"({{truncate "ab" 2}})", "ab"},
      {R"({{truncate "ab" 1}})", "a" + kEllipsis},
      {R"({{truncate "ab" 0}})", kEllipsis},
      {R"({{truncate "ab" -3}})", kEllipsis},
      {"{{truncate \"\xC3\xA9\xC3\xA9\xC3\xA9\" 2}}", "\xC3\xA9\xC3\xA9" + kEllipsis},
      {R"({{truncate .t .n}})", "hel" + kEllipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(Ok(c.tmpl, R"({"t":"hello","n":3})"), c.want) << c.tmpl;
  // A count that is not a number fails the call instead of being taken as 0.
  auto bad = Render(R"({{truncate "ab" "x"}})", Vars("{}"), Discord());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("error calling truncate"), std::string::npos) << bad.error().Message();
}

TEST(Render, DefaultFallsBackForNullAndEmptyOnly) {
  struct Case {
    std::string value, want;
  };
  // Zero and false are real values and stay as they are, although an if would treat them as empty.
  const std::vector<Case> cases = {
      {"null", "n/a"}, {R"("")", "n/a"}, {"0", "0"}, {"false", "false"}, {R"("set")", "set"}, {"12.5", "12.5"},
  };
  for (const auto& c : cases) {
    // The value is spliced in as raw JSON, which is why the string cases carry their own quotes.
    EXPECT_EQ(Ok(R"({{.v | default "n/a"}})", R"({"v":)" + c.value + "}"), c.want) << c.value;
  }
  // An absent key is still an error: default only helps with present values.
  EXPECT_FALSE(Render(R"({{.gone | default "n/a"}})", Vars("{}"), Discord()).ok());
}

TEST(Render, LinkFollowsTheChannelsMarkdown) {
  const std::string t = R"({{link "Docs" "https://example.com/d"}})";
  EXPECT_EQ(Ok(t), "[Docs](https://example.com/d)");
  EXPECT_EQ(Ok(t, "{}", PlainText()), "Docs (https://example.com/d)");
}

TEST(Render, Md2TextRunsItsStepsInOrder) {
  struct Case {
    std::string name, in, want;
  };
  // The order of steps shows in the results. A link is first rewritten as its text and address,
  // and emphasis is stripped later, so the pair of underscores in a_b_c is taken for italics and
  // vanishes. The same rule turns snake_case_word into snakecaseword.
  const std::vector<Case> cases = {
      {"heading", "## Release notes", "Release notes"},
      {"bold and italic", "a **bold** and *it* and ***both*** word", "a bold and it and both word"},
      {"link", "see [the docs](https://x.io/d)", "see the docs (https://x.io/d)"},
      {"link whose text is its address", "[https://x.io](https://x.io)", "https://x.io"},
      {"empty link text", "[](https://x.io)", "https://x.io"},
      {"snake case loses its middle underscores", "snake_case_word", "snakecaseword"},
      {"rule between paragraphs", "one\n---\ntwo", "one\n\ntwo"},
      {"quote marker", "> quoted\nplain", "quoted\nplain"},
      {"strike and code", "~~old~~ `new`", "old new"},
      {"an address placed by step 1 loses underscores in step 5", "[x](https://h/a_b_c)", "x (https://h/abc)"},
      {"trimmed", "# Title  \n\n", "Title"},
      {"indented hash is no heading", "  # Title", "# Title"},
  };
  for (const auto& c : cases) {
    // Building the variables through the JSON writer escapes line breaks, so inputs with several
    // lines arrive intact.
    EXPECT_EQ(Ok("{{md2text .s}}", json::Compact(json::Value(json::Object{{"s", json::Value(c.in)}}))), c.want) << c.name;
  }
}

TEST(Render, OutputIsCutToTheChannelLength) {
  const std::string four = "\xF0\x9F\x98\x80";
  std::string long_ascii(2001, 'a');
  std::string cut = Ok("{{.s}}", R"({"s":")" + long_ascii + R"("})");
  EXPECT_EQ(strutil::RuneCount(cut), 2000u);
  // Here the ellipsis counts towards the limit, unlike in truncate: 1999 letters plus one make
  // 2000. The next check shows that a text of exactly 2000 is not cut.
  EXPECT_EQ(cut, std::string(1999, 'a') + kEllipsis);
  EXPECT_EQ(Ok("{{.s}}", R"({"s":")" + std::string(2000, 'a') + R"("})"), std::string(2000, 'a'));
  std::string emoji;
  // Each emoji is one code point of four bytes. Cutting by bytes would keep far too few of them
  // and could split one, which the UTF-8 check would catch.
  for (int i = 0; i < 2001; ++i) emoji += four;
  std::string cut4 = Ok("{{.s}}", R"({"s":")" + emoji + R"("})");
  EXPECT_EQ(strutil::RuneCount(cut4), 2000u);
  EXPECT_TRUE(strutil::ValidUTF8(cut4));
  EXPECT_EQ(cut4.substr(cut4.size() - 3), kEllipsis);
  // No limit: nothing is cut.
  EXPECT_EQ(Ok("{{.s}}", R"({"s":")" + long_ascii + R"("})", PlainText()), long_ascii);
}

TEST(Engine, LanguageTable) {
  const std::string vars = R"({"name":"zv","tags":["a","b"],"m":{"y":2,"x":1},"n":3,"empty":"","on":true,
    "items":[{"t":"one","done":true},{"t":"two","done":false}],"nil":null})";
  struct Case {
    std::string tmpl, want;
  };
  // Some results are easy to misread. Maps are walked in key order, so y before x in the JSON
  // still prints x first. eq with several arguments is true if one of them matches the first.
  // print puts a space between neighbours only when neither is a string, hence "a1 2b".
  const std::vector<Case> cases = {
      {"{{if .on}}yes{{else}}no{{end}}", "yes"},
      {"{{if .empty}}a{{else if .n}}b{{else}}c{{end}}", "b"},
      {"{{range .tags}}[{{.}}]{{end}}", "[a][b]"},
      {"{{range $i, $t := .tags}}{{$i}}={{$t}};{{end}}", "0=a;1=b;"},
      {"{{range $k, $v := .m}}{{$k}}{{$v}}{{end}}", "x1y2"},
      {"{{range .nil}}x{{else}}none{{end}}", "none"},
      {"{{range .items}}{{if .done}}{{continue}}{{end}}{{.t}}{{end}}", "two"},
      {"{{range .tags}}{{.}}{{break}}{{end}}", "a"},
      {"{{range 3}}{{.}}{{end}}", "012"},
      {"{{with .name}}<{{.}}>{{end}}{{with .empty}}x{{else with .n}}{{.}}{{end}}", "<zv>3"},
      {"{{$x := .name}}{{$x}}{{$x = \"y\"}}{{$x}}", "zvy"},
      {"{{/* a comment */}}a  {{- \" b \" -}}  c", "a b c"},
      {"{{.name | printf \"%s!\"}}", "zv!"},
      {"{{printf \"%05d|%-4s|%.2f|%q|%x|%v\" 42 \"ab\" 3.14159 \"q\" 255 .tags}}", "00042|ab  |3.14|\"q\"|ff|[a b]"},
      {"{{len .tags}} {{len .name}} {{len .m}}", "2 2 2"},
      {"{{index .tags 1}} {{index .m \"x\"}} {{index .items 0 \"t\"}}", "b 1 one"},
      {"{{slice .name 1}} {{slice .tags 0 1}}", "v [a]"},
      {"{{eq .n 3}} {{ne .name \"zv\"}} {{lt 1 2}} {{ge .n 4}} {{eq .name \"a\" \"zv\"}}", "true false true false true"},
      {"{{and .on .n}} {{or .empty \"dflt\"}} {{not .on}}", "3 dflt false"},
      {"{{print \"a\" 1 2 \"b\"}}|{{println \"x\" 1}}", "a1 2b|x 1\n"},
      {"{{html \"<a&b>\"}} {{js \"it's\"}} {{urlquery \"a b&c\"}}", "&lt;a&amp;b&gt; it\\'s a+b%26c"},
      {"{{.m}} {{.nil}} {{.on}}", "map[x:1 y:2] <no value> true"},
      {"{{(index .items 1).t}}", "two"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ok(c.tmpl, vars), c.want) << c.tmpl;
  }
  // A piped value goes last: truncate takes the text first, so piping the
  // text into it gives the count as its text argument.
  EXPECT_FALSE(Render("{{.name | truncate 1}}", Vars(vars), Discord()).ok());
  // truncate runs first and gives "z" with an ellipsis; the pipe then passes that to printf as its
  // last argument.
  EXPECT_EQ(Ok(R"({{truncate .name 1 | printf "<%s>"}})", vars), "<z" + kEllipsis + ">");
}

TEST(Engine, ParseErrorsAndRefusals) {
  // An unknown function, an undeclared variable and a break outside a loop are caught while
  // parsing, before anything runs. The define, template and block actions are refused in the same
  // way.
  const std::vector<std::string> bad = {
      "{{define \"x\"}}a{{end}}",
      "{{template \"x\"}}",
      "{{block \"x\" .}}a{{end}}",
      "{{if .a}}open",
      "{{end}}",
      "{{.a",
      "{{nosuchfunc 1}}",
      "{{$undefined}}",
      "{{break}}",
      "{{/* open",
      "{{\"unterminated}}",
  };
  for (const auto& t : bad) {
    // The key a is supplied, so a missing variable cannot be what makes these fail.
    auto r = Render(t, Vars(R"({"a":1})"), Discord());
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().Message().rfind("contenttemplate: parse: template: content:", 0), 0u) << t << ": " << r.error().Message();
  }
}

TEST(Engine, ExecutionErrorsNameThePlace) {
  // The place is line and column, with the column counted from 0: in "Hi {{.who}}" the dot stands
  // at offset 5.
  auto r = Render("line one\nHi {{.who}}", Vars("{}"), Discord());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "contenttemplate: execute: template: content:2:5: executing \"content\" at <.who>: map has no entry for key "
            "\"who\"");
  // An index past the end, an ordering comparison on a list, and a field of a string all fail
  // instead of giving an empty value.
  EXPECT_FALSE(Render("{{index .l 5}}", Vars(R"({"l":[1]})"), Discord()).ok());
  EXPECT_FALSE(Render("{{lt .l 1}}", Vars(R"({"l":[1]})"), Discord()).ok());
  EXPECT_FALSE(Render("{{.s.x}}", Vars(R"({"s":"str"})"), Discord()).ok());
}

TEST(Engine, RunawayLoopsStop) {
  // The body is empty and writes nothing, so the output cap cannot end this loop; a limit on
  // execution itself has to.
  auto r = Render("{{range 100000000000}}{{end}}", Vars("{}"), Discord());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("execution stopped"), std::string::npos) << r.error().Message();
}

// Blocks nested past the limit are a parse error, not a stack overflow;
// the limit itself renders. An "else if" chain counts one level per link.
TEST(Engine, BlockNestingIsBounded) {
  // Puts the opening action depth times before a single x and closes it as often, so the template
  // is well formed and only its depth can be at fault.
  auto nested = [](int depth, const char* open) {
    std::string t;
    for (int i = 0; i < depth; ++i) t += open;
    t += "x";
    for (int i = 0; i < depth; ++i) t += "{{end}}";
    return t;
  };
  // Depth 200 is the last one allowed; 201 is the first refused.
  EXPECT_EQ(Ok(nested(200, "{{if 1}}")), "x");
  for (const std::string& t : {nested(201, "{{if 1}}"), nested(10000, "{{if 1}}"), nested(10000, "{{with 1}}"),
                               nested(10000, "{{range .l}}")}) {
    auto r = Render(t, Vars(R"({"l":[1]})"), Discord());
    ASSERT_FALSE(r.ok()) << t.substr(0, 20);
    EXPECT_EQ(r.error().Message().rfind("contenttemplate: parse: template: content:1: max block depth 200 exceeded", 0),
              0u)
        << r.error().Message();
  }
  std::string chain = "{{if 0}}a";
  // The whole chain is closed by a single end, yet its links still count as levels, so a long flat
  // chain is refused too.
  for (int i = 0; i < 10000; ++i) chain += "{{else if 0}}a";
  chain += "{{end}}";
  auto r = Render(chain, Vars("{}"), Discord());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("max block depth 200 exceeded"), std::string::npos) << r.error().Message();
}

// What functions make counts against the output cap before it is written:
// a text doubled in a loop stops there, long before memory runs out, as
// does one printed wide.
TEST(Engine, MadeValuesCountAgainstTheOutputCap) {
  std::string items = "[";
  for (int i = 0; i < 40; ++i) items += i ? ",1" : "1";
  items += "]";
  // Forty doublings of two bytes would reach 2^41. In the third template a value is a million
  // bytes and replaces the one before, so no single text passes the cap: the total made is what
  // counts, and 17 of them exceed 16777216.
  for (const std::string& t : {std::string(R"({{$x := "ab"}}{{range .items}}{{$x = printf "%s%s" $x $x}}{{end}}{{len $x}})"),
                               std::string(R"({{$x := "ab"}}{{range .items}}{{$x = print $x $x}}{{end}}done)"),
                               std::string(R"({{range .items}}{{$y := printf "%1000000d" 1}}{{end}}done)")}) {
    // PlainText has no length limit, so the error cannot be confused with a channel cut.
    auto r = Render(t, Vars(R"({"items":)" + items + "}"), PlainText());
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().Message().rfind("contenttemplate: execute: ", 0), 0u) << r.error().Message();
    EXPECT_NE(r.error().Message().find("output exceeds 16777216 bytes"), std::string::npos) << r.error().Message();
  }
  // Well under the cap, the same loop renders.
  EXPECT_EQ(Ok(R"({{$x := "ab"}}{{range .items}}{{$x = printf "%s%s" $x $x}}{{end}}{{len $x}})",
               R"({"items":[1,2,3]})"),
            "16");
}

}  // namespace
}  // namespace zv::contenttemplate

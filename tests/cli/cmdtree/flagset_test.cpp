/*
 * Tests the flag set on its own, without a command around it: parsing, error texts, resetting,
 * typed reads, usage listings, and the duration and bool text parsers. The parsing tests share a
 * Fixture with a flag for each common value kind and compare either the resulting state or the
 * exact message. A set keeps its values and changed marks until ResetAll, so table cases build a
 * new Fixture each. The listing tests compare whole strings, where the column padding is part of
 * the expectation.
 */
#include "cli/cmdtree/flagset.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/io/writer.h"

namespace zv::cmdtree {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  FlagSet fs;
  Fixture() {
    fs.Bool("yes", "y", false, "Assume yes");
    fs.Bool("quiet", "q", false, "Be quiet");
    fs.String("name", "n", "", "The `who` to greet");
    // The default of 1 differs from zero, so a lost default would show in the cases that never set
    // count.
    fs.Int("count", "c", 1, "How many");
    fs.StringSlice("tag", "t", {}, "Tags");
    // Has no shorthand, which gives the error table a flag that is named by its long form alone.
    fs.Duration("wait", "", 0s, "How long");
  }
  // Dereferences without a check, so n must name a declared string flag.
  std::string Str(const char* n) { return *fs.GetString(n); }
};

// A case states the complete result, so flags it doesn't touch are checked to be at their
// defaults: an empty name, a count of 1 and no tags.
struct ParseCase {
  const char* label;
  std::vector<std::string> args;
  // Expected state after a successful parse.
  bool yes, quiet;
  std::string name;
  int count;
  std::vector<std::string> tags;
  std::vector<std::string> positional;
};

// In a cluster, letters are read one by one until a flag takes a value, and the rest is that
// value. "-ync3" sets yes, then n takes "c3", so count stays 1 although c is its shorthand. A flag
// that needs a value takes the next word whatever it looks like, hence "--name --yes" stores
// "--yes". A bool takes a value only after "=", so in "--yes pos" the word stays positional.
TEST(FlagSetParse, AcceptedForms) {
  const std::vector<ParseCase> cases = {
      {"long with =", {"--name=x"}, false, false, "x", 1, {}, {}},
      {"long then value", {"--name", "x"}, false, false, "x", 1, {}, {}},
      {"value that looks like a flag", {"--name", "--yes"}, false, false, "--yes", 1, {}, {}},
      {"short then value", {"-n", "x"}, false, false, "x", 1, {}, {}},
      {"short glued", {"-nx"}, false, false, "x", 1, {}, {}},
      {"short with =", {"-n=x"}, false, false, "x", 1, {}, {}},
      {"cluster of booleans", {"-yq"}, true, true, "", 1, {}, {}},
      {"cluster ending in a value flag", {"-yqn", "bob"}, true, true, "bob", 1, {}, {}},
      {"cluster with glued value", {"-ync3"}, true, false, "c3", 1, {}, {}},
      {"bool never takes the next word", {"--yes", "pos"}, true, false, "", 1, {}, {"pos"}},
      {"bool explicit false", {"--yes=false"}, false, false, "", 1, {}, {}},
      {"bool explicit 1", {"-y=1"}, true, false, "", 1, {}, {}},
      {"int with base prefix", {"--count=0x10"}, false, false, "", 16, {}, {}},
      {"negative int as value", {"-c", "-3"}, false, false, "", -3, {}, {}},
      {"interspersed positionals", {"a", "--yes", "b"}, true, false, "", 1, {}, {"a", "b"}},
      {"dash alone is positional", {"-", "-y"}, true, false, "", 1, {}, {"-"}},
      {"empty word is positional", {""}, false, false, "", 1, {}, {""}},
      {"terminator", {"--", "--yes", "-q"}, false, false, "", 1, {}, {"--yes", "-q"}},
      {"slice repeats and splits",
       {"--tag", "a,b", "-t", "c"},
       false,
       false,
       "",
       1,
       {"a", "b", "c"},
       {}},
      {"slice quoted comma", {"--tag=\"a,b\",c"}, false, false, "", 1, {"a,b", "c"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    // The text after << is evaluated only on failure; it parses again just to obtain the message.
    ASSERT_FALSE(f.fs.Parse(c.args)) << f.fs.Parse(c.args).Message();
    EXPECT_EQ(*f.fs.GetBool("yes"), c.yes);
    EXPECT_EQ(*f.fs.GetBool("quiet"), c.quiet);
    EXPECT_EQ(f.Str("name"), c.name);
    EXPECT_EQ(*f.fs.GetInt("count"), c.count);
    EXPECT_EQ(*f.fs.GetStringSlice("tag"), c.tags);
    EXPECT_EQ(f.fs.Args(), c.positional);
  }
}

// For a cluster the message quotes it from the failing letter on: in "-yZq" the y is accepted,
// then Z fails and the text says "-Zq". A rejected value is reported with both spellings of the
// flag if it has a shorthand. A number that is well formed but too large, such as 99999999999,
// gets its own wording instead of a syntax error.
TEST(FlagSetParse, ErrorTexts) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-Z"}, "unknown shorthand flag: 'Z' in -Z"},
      {{"-yZq"}, "unknown shorthand flag: 'Z' in -Zq"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"-yn"}, "flag needs an argument: 'n' in -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--count=x"},
       "invalid argument \"x\" for \"-c, --count\" flag: parsing \"x\": invalid syntax"},
      {{"--count=99999999999"},
       "invalid argument \"99999999999\" for \"-c, --count\" flag: parsing \"99999999999\": value "
       "out of range"},
      {{"--yes=maybe"},
       "invalid argument \"maybe\" for \"-y, --yes\" flag: parsing \"maybe\": invalid syntax"},
      {{"--wait=5"}, "invalid argument \"5\" for \"--wait\" flag: missing unit in duration \"5\""},
      {{"--wait=5y"},
       "invalid argument \"5y\" for \"--wait\" flag: unknown unit \"y\" in duration \"5y\""},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(want);
    Fixture f;
    Error err = f.fs.Parse(args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), want);
  }
}

TEST(FlagSetParse, ChangedStateAndDash) {
  Fixture f;
  ASSERT_FALSE(f.fs.Parse({"a", "--yes=false", "--", "b"}));
  EXPECT_TRUE(f.fs.Changed("yes"));  // given, even though false
  EXPECT_FALSE(f.fs.Changed("quiet"));
  // Counts the positionals before "--", not the position of the word: only "a" precedes it, since
  // "--yes=false" is a flag.
  EXPECT_EQ(f.fs.ArgsLenAtDash(), 1);
  f.fs.ResetAll();
  EXPECT_FALSE(f.fs.Changed("yes"));
}

TEST(FlagSetParse, InterspersingOffStopsAtFirstPositional) {
  Fixture f;
  // Lets a caller pass the words after the first positional on unread: "run" ends the parsing, so
  // "-q" is kept as a word and quiet stays false.
  f.fs.SetInterspersed(false);
  ASSERT_FALSE(f.fs.Parse({"-y", "run", "-q", "--name", "x"}));
  EXPECT_TRUE(*f.fs.GetBool("yes"));
  EXPECT_FALSE(*f.fs.GetBool("quiet"));
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"run", "-q", "--name", "x"}));
}

TEST(FlagSetParse, ResetRestoresDefaultsForTheNextRun) {
  Fixture f;
  ASSERT_FALSE(f.fs.Parse({"--count=5", "--tag=a", "--name=x"}));
  // Without the reset, count would still be 5, and tag, which gathers repeated values, would hold
  // "a" before "b".
  f.fs.ResetAll();
  ASSERT_FALSE(f.fs.Parse({"--tag=b"}));
  EXPECT_EQ(*f.fs.GetInt("count"), 1);
  EXPECT_EQ(f.Str("name"), "");
  EXPECT_EQ(*f.fs.GetStringSlice("tag"), (std::vector<std::string>{"b"}));
}

// A wrong type and an undeclared name both give a result without a value, so a caller can't
// mistake either for a default.
TEST(FlagSet, TypedReadsRefuseOtherTypes) {
  Fixture f;
  EXPECT_FALSE(f.fs.GetBool("name").ok());
  EXPECT_FALSE(f.fs.GetString("absent").ok());
}

TEST(FlagSet, VarFormsWriteThrough) {
  FlagSet fs;
  // Both variables start with something other than the flag's default, so the write done at
  // registration can be seen. The set keeps their addresses, so they must live as long as it is
  // parsed with.
  bool b = true;
  std::string s = "unset";
  fs.BoolVar(&b, "b", "", false, "");
  fs.StringVar(&s, "s", "", "def", "");
  EXPECT_FALSE(b);  // registration stores the default
  EXPECT_EQ(s, "def");
  ASSERT_FALSE(fs.Parse({"--b", "--s", "v"}));
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "v");
}

TEST(FlagSet, NormalisedNames) {
  FlagSet fs;
  // Applied to names in declarations and on the command line alike: "dry_run" is stored as
  // "dry-run", and "--dry_run" reaches the same flag.
  fs.SetNormalizeFunc([](std::string_view n) {
    std::string out(n);
    for (char& c : out)
      if (c == '_') c = '-';
    return out;
  });
  fs.Bool("dry_run", "", false, "");
  ASSERT_NE(fs.Lookup("dry-run"), nullptr);
  ASSERT_FALSE(fs.Parse({"--dry_run"}));
  EXPECT_TRUE(fs.Changed("dry-run"));
}

TEST(FlagSet, DeprecatedFlagWarns) {
  FlagSet fs;
  io::StringWriter out;
  // Receives the warning. A deprecated flag still parses without an error.
  fs.SetOutput(&out);
  fs.Bool("old", "o", false, "");
  ASSERT_FALSE(fs.MarkDeprecated("old", "use --new instead"));
  ASSERT_FALSE(fs.Parse({"--old"}));
  EXPECT_EQ(out.str(), "Flag --old has been deprecated, use --new instead\n");
}

TEST(FlagSet, CountAndTextForms) {
  FlagSet fs;
  fs.Count("verbose", "v", "");
  fs.StringSlice("tag", "", {"a", "b c"}, "");
  fs.Duration("wait", "", 90s, "");
  ASSERT_FALSE(fs.Parse({"-vvv"}));
  // Each v in the cluster adds one.
  EXPECT_EQ(*fs.GetCount("verbose"), 3);
  // The text form doesn't quote elements, so the blank inside "b c" stands bare.
  EXPECT_EQ(fs.Lookup("tag")->Value->String(), "[a,b c]");
  // Formatting carries seconds over into minutes, so 90s reads 1m30s.
  EXPECT_EQ(fs.Lookup("wait")->Value->String(), "1m30s");
  EXPECT_EQ(fs.Lookup("verbose")->Value->Type(), "count");
}

// Rows come out sorted by name, not in the order declared, and the usage column is set by the
// widest flag, here color. Flags without a shorthand are indented so that the long names line up.
// Zero defaults such as 0 or an empty list are left out, while "codex" and 5s are shown, strings
// in quotes.
TEST(FlagUsages, ListingLayout) {
  FlagSet fs;
  fs.Bool("yes", "y", false, "Assume yes for all prompts");
  fs.Bool("json", "", false, "Emit JSON");
  // The back-quoted word becomes the placeholder after the flag and loses its quotes in the text;
  // without one, the type name is used, as for limit.
  fs.String("target", "", "codex", "Runtime `name` to target");
  fs.Int("limit", "l", 0, "Row limit");
  fs.StringSlice("tag", "", {}, "Tags");
  fs.Duration("wait", "", 5s, "Wait time");
  // The declaration returns a reference to the stored flag, so its fields can be adjusted
  // afterwards.
  fs.Bool("hidden", "", false, "not listed").Hidden = true;
  Flag& color = fs.String("color", "", "", "When to colour");
  // Puts the bracketed part into the color row, which makes that row the widest.
  color.NoOptDefVal = "always";
  EXPECT_EQ(fs.FlagUsages(),
            "      --color string[=\"always\"]   When to colour\n"
            "      --json                      Emit JSON\n"
            "  -l, --limit int                 Row limit\n"
            "      --tag strings               Tags\n"
            "      --target name               Runtime name to target (default \"codex\")\n"
            "      --wait duration             Wait time (default 5s)\n"
            "  -y, --yes                       Assume yes for all prompts\n");
}

// The second line stops after "need" at 28 bytes, because adding "wrapping" fills all 37 and the
// blank behind it is byte 38.
TEST(FlagUsages, WrapsLongUsageAtTheUsageColumn) {
  FlagSet fs;
  fs.Bool("verbose", "V", false,
          "Extra diagnostic output on stderr, which is long enough to need wrapping here");
  // Usage column 18; width 60 leaves 42, less 5 of slop: lines break at the
  // last blank within 37 bytes.
  EXPECT_EQ(fs.FlagUsagesWrapped(60),
            "  -V, --verbose   Extra diagnostic output on stderr,\n"
            "                  which is long enough to need\n"
            "                  wrapping here\n");
}

// The fallback indent of 16 decides between the two outcomes: width 50 leaves 34, enough for the
// usage on its own line, while width 30 leaves 14, under the 24 required. The flag's line keeps
// its padding blanks even when the usage moves away.
TEST(FlagUsages, NarrowWidthMovesUsageToItsOwnLine) {
  FlagSet fs;
  fs.Bool("a-rather-long-flag-name", "", false, "Some usage text that is here");
  // Room 60-29 = 31 >= 24 would wrap; at 50 the room is 21, so the usage
  // moves to a new line indented 16.
  EXPECT_EQ(fs.FlagUsagesWrapped(50),
            "      --a-rather-long-flag-name   \n"
            "                Some usage text that is here\n");
  // At 30 even the second try has no room: stays on its line.
  EXPECT_EQ(fs.FlagUsagesWrapped(30),
            "      --a-rather-long-flag-name   Some usage text that is here\n");
}

// The table holds only texts in the form that FormatDuration writes, so each one must survive the
// round trip. "1h2m3.5s" is 3600 + 120 + 3.5 seconds, or 3723500ms. The bytes in the microsecond
// entry are the UTF-8 micro sign.
TEST(Durations, ParseAndFormat) {
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> cases = {
      {"0s", 0s},     {"1ns", 1ns},   {"1.5\xC2\xB5s", 1500ns}, {"300ms", 300ms}, {"2s", 2s},
      {"1m30s", 90s}, {"1h0m0s", 1h}, {"1h2m3.5s", 3723500ms},  {"-5s", -5s},
  };
  for (const auto& [text, d] : cases) {
    SCOPED_TRACE(text);
    auto parsed = ParseDuration(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, d);
    EXPECT_EQ(FormatDuration(d), text);
  }
  // Accepted on input but not what formatting would produce, so it is kept out of the table.
  EXPECT_EQ(*ParseDuration("1.5h"), 90min);
  // Zero may go without a unit; other bare numbers fail, as "--wait=5" does in the error table.
  EXPECT_EQ(*ParseDuration("0"), 0s);
  EXPECT_FALSE(ParseDuration("").ok());
  EXPECT_FALSE(ParseDuration("h").ok());
  EXPECT_FALSE(ParseDuration("1e3s").ok());
}

// ParseBool gives an optional, and an empty one equals neither true nor false, so a refused text
// can't pass for false. Nothing is trimmed or folded: " true" and "tRUE" are refused.
TEST(ParseBoolText, AcceptsExactlyTheFlagSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(ParseBool(t), false) << t;
  for (const char* t : {"yes", "on", " true", "tRUE", ""})
    EXPECT_EQ(ParseBool(t), std::nullopt) << t;
}

}  // namespace
}  // namespace zv::cmdtree

/*
 * Pins how asset references are parsed and how errors become process exit codes. ParseRef trims
 * the text, expands a short prefix and then validates, so a refusal quotes the expanded form.
 * ExitCodeForError finds sentinel errors through wrapping, which lets callers add context without
 * changing the code.
 */
#include "kits/kitassets/kitassets.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zv::kitassets {
namespace {

TEST(ParseRefTest, AcceptsAndExpands) {
  // The prefixes zvt, zvc and zv expand to torvik, velcana and core. Spaces around either part are
  // dropped, and dots are allowed inside a name, even doubled as in b..c.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"torvik/planner", "torvik/planner"},
      {" torvik / planner ", "torvik/planner"},
      {"zvt:planner", "torvik/planner"},
      {"zvc:launch", "velcana/launch"},
      {"zv:planner", "core/planner"},
      {"007/1.2_x--y", "007/1.2_x--y"},
      {"a/b..c", "a/b..c"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParseRef(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Message();
    EXPECT_EQ(r->String(), want) << in;
  }
}

// For example zvt:a/b expands to torvik/a/b, which has three parts and is refused under that text.
// An unknown prefix such as xyz is left as typed. Each refusal maps to exit code 2.
TEST(ParseRefTest, RefusalsQuoteTheNormalisedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"xyz:planner", "\"xyz:planner\""},
      {":planner", "\":planner\""},
      {"zvt:a/b", "\"torvik/a/b\""},
      {" torvik/Planner", "\"torvik/Planner\""},
      {"torvik/", "\"torvik/\""},
      {"tor vik/planner", "\"tor vik/planner\""},
      {"torvik/.planner", "\"torvik/.planner\""},
      {"torvik/planner/extra", "\"torvik/planner/extra\""},
      {"", "\"\""},
  };
  for (const auto& [in, quoted] : cases) {
    auto r = ParseRef(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidRef())) << in;
    EXPECT_EQ(r.error().Message(), ErrInvalidRef().Message() + ": " + quoted);
    EXPECT_EQ(ExitCodeForError(r.error()), 2) << in;
  }
}

TEST(ExitCodeTest, SentinelsThroughWrapping) {
  const Error notFound = Errorf("{}: {}", ErrNotFound(), "torvik/planner");
  EXPECT_EQ(notFound.Message(), "asset not found: torvik/planner");
  EXPECT_EQ(ExitCodeForError(notFound), 5);
  EXPECT_EQ(ExitCodeForError(errors::Wrap(notFound, "outer")), 5);
  EXPECT_EQ(ExitCodeForError(Errorf("{}: x (re-run with --force)", ErrAlreadyInstalled())), 6);
  // An error that matches no sentinel falls back to 1.
  EXPECT_EQ(ExitCodeForError(Error::New("disk full")), 1);
  // With no underlying error, the message is made from the code itself.
  const Error bare = CommandError(5, Error());
  EXPECT_EQ(bare.Message(), "exit 5");
  EXPECT_EQ(errors::ExitCode(bare), 5);
}

}  // namespace
}  // namespace zv::kitassets

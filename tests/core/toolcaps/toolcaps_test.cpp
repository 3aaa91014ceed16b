/*
 * Checks that capability keys are matched byte for byte: the eleven listed spellings come back
 * unchanged, and anything else is an error that quotes the input.
 */
#include "core/toolcaps/toolcaps.h"

#include <gtest/gtest.h>

namespace zv::toolcaps {
namespace {

TEST(CapabilityKeyTest, ParsesExactlyTheElevenKeys) {
  for (std::string_view k :
       {"ask_user", "delegate_agent", "edit_file", "generate_image", "manage_plan", "read_file",
        "read_mcp_resource", "run_shell", "search_files", "view_image", "web_search"}) {
    auto r = ParseCapabilityKey(k);
    ASSERT_TRUE(r.ok()) << k;
    EXPECT_EQ(r->text, k);
  }
  struct Case {
    std::string in, want;
  };
  // Case, a leading space and a hyphen each break the match, so nothing is trimmed or normalised.
  // The newline shows up escaped in the message.
  for (const auto& c : std::vector<Case>{
           {"Read_File", "unknown capability \"Read_File\""},
           {" read_file", "unknown capability \" read_file\""},
           {"read-file", "unknown capability \"read-file\""},
           {"", "unknown capability \"\""},
           {"shell\n", "unknown capability \"shell\\n\""},
       }) {
    auto r = ParseCapabilityKey(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace zv::toolcaps

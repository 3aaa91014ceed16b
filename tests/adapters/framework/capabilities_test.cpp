/*
 * Checks how a fixed table of tool keys answers what a runtime can do. NewToolCapabilities puts
 * rows into slots by exact key, and Resolve reads them back as a supported row, a filled but
 * unsupported row, or a row holding just the key. ResolveCapabilityRequirements runs lists of keys
 * through such a table and keeps the ones that are not supported, while Capabilities answers from
 * the table it holds.
 */
#include "adapters/framework/capabilities.h"

#include <gtest/gtest.h>

#include "adapters/framework/contracts.h"

namespace zv::framework {
namespace {

CapabilityKey K(const char* text) { return CapabilityKey{text}; }

TEST(ToolCapabilities, EmptyTableResolvesEveryKeyUnsupportedWithEmptyFields) {
  ToolCapabilities table = NewToolCapabilities({});
  for (std::string_view key : toolcaps::kCapabilityKeys) {
    // K takes a C string, so the view is copied into a std::string to get a terminated one.
    ResolvedCapability r = table.Resolve(K(std::string(key).c_str()));
    EXPECT_FALSE(r.Supported) << key;
    EXPECT_EQ(r.Row.Key.text, key);
    EXPECT_EQ(r.Row.NativeName, "");
    EXPECT_EQ(r.Row.Fallback, "");
    EXPECT_EQ(r.Row.Notes, "");
  }
}

TEST(ToolCapabilities, RowsFillTheirSlotsAndLaterRowsWin) {
  ToolCapabilities table = NewToolCapabilities({
      {K("run_shell"), true, "Bash", "", "first"},
      {K("web_search"), false, "", "ask the user to search", "no browser"},
      {K("run_shell"), true, "shell", "", "second"},
      {K("Run_Shell"), true, "ignored", "", ""},
      {K("teleport"), true, "Beam", "", ""},
  });
  // The slot follows from the key, not from the row's position: run_shell comes first and third in
  // the input, yet sits in slot 4, where "shell" has replaced "Bash".
  EXPECT_EQ(table.Slots[4].NativeName, "shell");
  EXPECT_EQ(table.Slots[5].Key.text, "web_search");

  ResolvedCapability shell = table.Resolve(K("run_shell"));
  EXPECT_TRUE(shell.Supported);
  EXPECT_EQ(shell.Row.NativeName, "shell");
  EXPECT_EQ(shell.Row.Notes, "second");

  // A filled but unsupported row comes back whole.
  ResolvedCapability web = table.Resolve(K("web_search"));
  EXPECT_FALSE(web.Supported);
  EXPECT_EQ(web.Row.Fallback, "ask the user to search");
  EXPECT_EQ(web.Row.Notes, "no browser");

  // Keys outside the eleven were dropped; resolving one echoes the key only.
  for (const char* key : {"teleport", "Run_Shell"}) {
    ResolvedCapability r = table.Resolve(K(key));
    EXPECT_FALSE(r.Supported) << key;
    EXPECT_EQ(r.Row, (ToolCapability{K(key), false, "", "", ""}));
  }
  for (const ToolCapability& slot : table.Slots) EXPECT_NE(slot.NativeName, "Beam");
}

TEST(ToolCapabilities, RequirementsListUnsupportedKeysInOrderWithRepeats) {
  ToolCapabilities table = NewToolCapabilities({
      {K("read_file"), true, "Read", "", ""},
      {K("ask_user"), false, "", "state the question in the reply", ""},
  });
  CapabilityGaps gaps =
      ResolveCapabilityRequirements({K("read_file"), K("ask_user"), K("view_image"), K("ask_user")},
                                    {K("unknown_key"), K("read_file")}, table);
  // Four required keys leave three gaps: read_file is supported and drops out, view_image has no
  // row and still counts, and ask_user appears once per request.
  ASSERT_EQ(gaps.Required.size(), 3u);
  EXPECT_EQ(gaps.Required[0].Key.text, "ask_user");
  EXPECT_EQ(gaps.Required[0].Fallback, "state the question in the reply");
  EXPECT_EQ(gaps.Required[1].Key.text, "view_image");
  EXPECT_EQ(gaps.Required[2].Key.text, "ask_user");
  ASSERT_EQ(gaps.Optional.size(), 1u);
  EXPECT_EQ(gaps.Optional[0].Key.text, "unknown_key");
}

TEST(Capabilities, ResolveCapabilityUsesTheToolTable) {
  Capabilities caps;
  caps.ToolCapabilities = NewToolCapabilities({{K("manage_plan"), true, "TodoWrite", "", ""}});
  EXPECT_TRUE(caps.ResolveCapability(K("manage_plan")).Supported);
  EXPECT_EQ(caps.ResolveCapability(K("manage_plan")).Row.NativeName, "TodoWrite");
  EXPECT_FALSE(caps.ResolveCapability(K("delegate_agent")).Supported);
}

}  // namespace
}  // namespace zv::framework

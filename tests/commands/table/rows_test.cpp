/*
 * Holds the static command table to its rules, without building any command from it. One recursive
 * check covers the form of the rows at each depth, and the other tests pin down particular facts:
 * group order, which commands are hidden, the kit children and two exit tables. Adding, hiding or
 * renaming a command may therefore need a change here too.
 */
#include "commands/table/rows.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/strutil/strutil.h"

namespace zv::table {
namespace {

TEST(TopLevelRows, GroupsAreContiguousAndInOrder) {
  const std::vector<std::string> order = {
      "", kGroupLifecycle, kGroupKits, kGroupAdapters, kGroupDiagnostics, kGroupAdvanced};
  std::vector<std::string> seen;
  for (const CommandRow& r : TopLevelRows()) {
    // A group is noted only when it differs from the one before. Rows in groups A, A, B, A give A,
    // B, A, so a split group shows up twice and the comparison fails.
    if (seen.empty() || seen.back() != r.Group) seen.push_back(r.Group);
  }
  EXPECT_EQ(seen, order) << "each group's rows must follow each other, groups in root order";
}

TEST(TopLevelRows, OnlyTheUngroupedCommandsAreHidden) {
  std::vector<std::string> hidden;
  for (const CommandRow& r : TopLevelRows()) {
    EXPECT_EQ(r.Hidden, r.Group.empty()) << r.Use;
    if (r.Hidden) hidden.push_back(r.Name());
  }
  EXPECT_EQ(hidden, (std::vector<std::string>{"bootstrap-download", "self-update-handoff",
                                              "auto-update-run"}));
}

// Checks one level of rows, then calls itself on each row's children with the longer path, such as
// "zv kit" and then "zv kit install". The name set is new for each level, so two parents may have
// children of the same name.
void CheckRows(const std::vector<CommandRow>& rows, const std::string& parentPath) {
  std::set<std::string> names;
  for (const CommandRow& r : rows) {
    const std::string name = r.Name();
    const std::string path = parentPath + " " + name;
    EXPECT_TRUE(names.insert(name).second) << "duplicate " << path;
    EXPECT_FALSE(name.empty()) << r.Use;
    for (char c : name) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
          << "command names are lower-case words: " << path;
    }
    EXPECT_FALSE(r.Summary.empty()) << path;
    EXPECT_EQ(r.Summary.back() == '.', false) << "summaries are not sentences: " << path;
    if (r.Spec.Agent) {
      Error err = r.Spec.Agent->Validate();
      EXPECT_FALSE(err) << path << ": " << err.Message();
    }
    for (const std::string& ex : r.Spec.Examples) {
      // The added space matters: without it an example that runs "zv kit install-path" would pass
      // for "zv kit install".
      EXPECT_TRUE(strutil::HasPrefix(ex, path + " ") || ex == path)
          << "example of " << path << " runs another command: " << ex;
    }
    EXPECT_EQ(r.Runnable || !r.Children.empty(), true)
        << "a command that cannot run needs children: " << path;
    if (!r.Runnable) {
      EXPECT_FALSE(r.Spec.ExitCodes.has_value()) << "a group has no exit status: " << path;
    }
    CheckRows(r.Children, path);
  }
}

TEST(TopLevelRows, EveryRowIsWellFormed) { CheckRows(TopLevelRows(), "zv"); }

TEST(TopLevelRows, KitIsAGroupOfItsEightCommands) {
  const CommandRow* kit = nullptr;
  for (const CommandRow& r : TopLevelRows()) {
    // The address is used after the loop, so the rows must outlive it; a table returned by value
    // would leave it dangling.
    if (r.Name() == "kit") kit = &r;
  }
  ASSERT_NE(kit, nullptr);
  EXPECT_FALSE(kit->Runnable);
  EXPECT_EQ(kit->Group, kGroupKits);
  std::vector<std::string> uses;
  for (const CommandRow& c : kit->Children) {
    uses.push_back(c.Use);
    EXPECT_TRUE(c.Group.empty()) << c.Use;
    EXPECT_FALSE(c.Hidden) << c.Use;
  }
  EXPECT_EQ(uses, (std::vector<std::string>{"validate [kits-dir]", "list-kits", "init <kit-name>",
                                            "refresh <kit-name>", "install <kit-name>",
                                            "install-path <kit-name>", "uninstall <kit-name>",
                                            "repair-install-mode"}));
}

TEST(TopLevelRows, InstallSharesInitsExitTableWithoutNotFound) {
  const CommandRow* init = nullptr;
  const CommandRow* install = nullptr;
  for (const CommandRow& r : TopLevelRows()) {
    for (const CommandRow& c : r.Children) {
      if (c.Name() == "init") init = &c;
      if (c.Name() == "install") install = &c;
    }
  }
  ASSERT_TRUE(init && install);
  std::vector<int> initCodes, installCodes;
  for (const auto& e : init->Spec.ExitRows()) initCodes.push_back(e.Code);
  for (const auto& e : install->Spec.ExitRows()) installCodes.push_back(e.Code);
  EXPECT_EQ(initCodes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  // The same list as init's with 5 taken out.
  EXPECT_EQ(installCodes, (std::vector<int>{0, 1, 2, 3, 4, 6}));
  EXPECT_EQ(init->Spec.Agent, install->Spec.Agent);
}

TEST(NotAvailableMessage, NamesTheCommand) {
  EXPECT_EQ(NotAvailableMessage("kit install"), "kit install: not available in this build");
}

}  // namespace
}  // namespace zv::table

#include "adapters/adapter/behaviour.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "adapters/adapter/runtimes.h"

namespace zv::adapter {
namespace {

// Every row of the runtime table has its Behaviour and every Behaviour its
// row, one each: a new row cannot leave the commands without its hooks.
TEST(RuntimeBehaviours, OneEntryPerRow) {
  std::set<std::string> rows;
  for (const Runtime& r : Runtimes()) {
    rows.insert(std::string(r.info.id));
    EXPECT_NE(FindBehaviour(r.info.id), nullptr) << r.info.id << " has no entry in behaviours.cpp";
  }
  std::set<std::string> entries;
  for (const BehaviourEntry& e : BuiltinBehaviours()) {
    EXPECT_TRUE(entries.insert(std::string(e.id)).second) << e.id << " has two entries";
    EXPECT_NE(FindRuntime(e.id), nullptr) << e.id << " has no row";
  }
  EXPECT_EQ(entries, rows);
}

// Each hook a command calls is filled, or left empty on purpose for the
// runtimes named here with the reason: a row whose hook is empty without
// being listed fails, and so does a listed one that has it after all.
TEST(RuntimeBehaviours, EveryHookIsFilledOrEmptyOnPurpose) {
  // Antigravity's and the portable export's writes are not observed by the
  // install (the portable export writes a build only), and their folders
  // are their emitters' declared ones alone. The portable export leaves no
  // lifecycle folder to uninstall; Pi's and Codex's folders are planned by
  // the uninstall command's own planners until those move into their
  // adapters.
  const std::map<std::string, std::set<std::string>> empty_on_purpose = {
      {"agy", {"install_observers", "native_mutation_roots"}},
      {"codex", {"uninstall"}},
      {"pi", {"uninstall"}},
      {"portable", {"install_observers", "native_mutation_roots", "uninstall"}},
  };
  for (const Runtime& r : Runtimes()) {
    const Behaviour* b = FindBehaviour(r.info.id);
    ASSERT_NE(b, nullptr) << r.info.id;
    auto it = empty_on_purpose.find(std::string(r.info.id));
    const std::set<std::string> none =
        it == empty_on_purpose.end() ? std::set<std::string>{} : it->second;
    const std::map<std::string, bool> filled = {
        {"install_observers", b->install_observers != nullptr},
        {"native_mutation_roots", b->native_mutation_roots != nullptr},
        {"uninstall", b->uninstall_planner != nullptr || b->uninstall_augmenter != nullptr ||
                          b->uninstall_by_generic_plan},
    };
    for (const auto& [hook, has] : filled)
      EXPECT_EQ(has, none.count(hook) == 0) << r.info.id << " " << hook;
  }
}

// A runtime's folders are planned one way: its planner replaces the
// generic plan, so an augmenter beside it would never run, and a runtime
// the generic plan alone proves needs neither.
TEST(RuntimeBehaviours, AnUninstallHasOneWayPerRow) {
  for (const Runtime& r : Runtimes()) {
    const Behaviour& b = BehaviourOf(r.info.id);
    const int ways = (b.uninstall_planner != nullptr) + (b.uninstall_augmenter != nullptr) +
                     (b.uninstall_by_generic_plan ? 1 : 0);
    EXPECT_LE(ways, 1) << r.info.id;
  }
}

// An id without a row takes part in no step.
TEST(RuntimeBehaviours, UnknownIdHasEveryHookEmpty) {
  EXPECT_EQ(FindBehaviour("nope"), nullptr);
  const Behaviour& b = BehaviourOf("nope");
  EXPECT_EQ(b.install_observers, nullptr);
  EXPECT_EQ(b.native_mutation_roots, nullptr);
  EXPECT_EQ(b.uninstall_planner, nullptr);
  EXPECT_EQ(b.uninstall_augmenter, nullptr);
  EXPECT_FALSE(b.uninstall_by_generic_plan);
}

}  // namespace
}  // namespace zv::adapter

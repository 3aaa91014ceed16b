// A private product home with the skill store switched on and the kit
// lifecycle lock's held mark in the context, for skill-store tests.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/lockhome/lockhome.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/store.h"
#include "support/testenv.h"

namespace zv::testing {

class SkillStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = scoped_.zolvane_home();
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    auto store = skillstore::Store::New(home_);
    ASSERT_TRUE(store.ok());
    store_.emplace(std::move(store).value());
  }
  void TearDown() override { restore_(); }

  ScopedHome scoped_;
  std::function<void()> restore_ = skillstore::SetProcessMode(true);
  std::string home_;
  ctx::Context ctx_ = lockhome::WithKitLifecycleLockHeld(ctx::Context::Background());
  std::optional<skillstore::Store> store_;
};

}  // namespace zv::testing

#include <gtest/gtest.h>

#include "adapters/adapter/registry.h"
#include "adapters/codex/agentadapter.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

TEST(CodexAgentAdapter, DeclaresItsMCPConfigPathFromCodexHome) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  auto runner = adapter::DefaultRegistry().GetAdapter("codex");
  ASSERT_NE(runner, nullptr);
  env.Set("CODEX_HOME", "/somewhere/codex");
  EXPECT_EQ(runner->Capabilities().MCPConfigPath, "/somewhere/codex/config.toml");
  env.Set("CODEX_HOME", "");
  EXPECT_EQ(runner->Capabilities().MCPConfigPath, home.home() + "/.codex/config.toml");
  env.Set("HOME", "");
  EXPECT_EQ(runner->Capabilities().MCPConfigPath, "");
  EXPECT_FALSE(runner->Invoke(ctx::Context::Background(), {}).ok());
}

}  // namespace
}  // namespace zv::codex

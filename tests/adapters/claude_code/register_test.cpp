/*
 * Checks that Register files a runner, an emitter and a setup writer under the one name
 * claude-code, and that a second call replaces none of them. The first test uses a registry of its
 * own, so it depends on nothing registered elsewhere; the second looks into the shared default
 * registry.
 */
#include "adapters/claude_code/register.h"

#include <gtest/gtest.h>

#include "adapters/claude_code/agentadapter.h"
#include "adapters/claude_code/emitter.h"
#include "adapters/claude_code/installable.h"

namespace zv::claude_code {
namespace {

TEST(Register, FilesTheRunnerTheEmitterAndTheSetupWriterUnderClaudeCode) {
  framework::Registry registry;
  Register(registry);
  std::shared_ptr<framework::AgentAdapter> runner = registry.GetAdapter("claude-code");
  ASSERT_NE(runner, nullptr);
  // The registry hands out the general adapter type, so the cast shows that the runner also offers
  // the program name that detection relies on.
  auto* named = dynamic_cast<framework::BinaryBackedAdapter*>(runner.get());
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->BinaryName(), "claude");
  // Detection looks the program up by name.
  EXPECT_EQ(framework::DetectAdapters(registry,
                                      [](const std::string& name) -> Result<std::string> {
                                        // This lookup stands in for a real search, so the result
                                        // does not depend on whether the program is installed on
                                        // the machine.
                                        if (name == "claude") return std::string("/bin/claude");
                                        return Error::New("not found");
                                      }),
            std::vector<std::string>{"claude-code"});

  std::shared_ptr<framework::Emitter> emitter = registry.GetEmitter("claude-code");
  ASSERT_NE(emitter, nullptr);
  EXPECT_NE(dynamic_cast<Emitter*>(emitter.get()), nullptr);
  EXPECT_EQ(registry.ListEmittersForDisplay(), std::vector<std::string>{"claude-code"});

  std::shared_ptr<framework::Installable> setup = registry.GetInstallable("claude-code");
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->ID(), "claude-code");
  EXPECT_NE(dynamic_cast<ClaudeInstallable*>(setup.get()), nullptr);
  // Two separate runners: the setup writer carries its own.
  EXPECT_NE(static_cast<framework::AgentAdapter*>(setup.get()), runner.get());
  EXPECT_EQ(setup->Capabilities().MaxTokens, runner->Capabilities().MaxTokens);

  // Registering again keeps the first registrations and does not stop.
  Register(registry);
  // Comparing the pointers shows that these are the very same objects, not equal new ones.
  EXPECT_EQ(registry.GetAdapter("claude-code"), runner);
  EXPECT_EQ(registry.GetEmitter("claude-code"), emitter);
  EXPECT_EQ(registry.GetInstallable("claude-code"), setup);
}

TEST(Register, TheDefaultRegistryHoldsClaudeCode) {
  // Nothing in this test calls Register, so the default registry must already be filled when it is
  // asked.
  EXPECT_NE(framework::DefaultRegistry().GetAdapter("claude-code"), nullptr);
  EXPECT_NE(framework::GetEmitter("claude-code"), nullptr);
  EXPECT_NE(framework::DefaultRegistry().GetInstallable("claude-code"), nullptr);
}

}  // namespace
}  // namespace zv::claude_code

// Cursor as a setup writer: its fixed install targets in the Cursor home and
// the skill files that generic kit content maps to. Cursor has no
// configuration file of its own that setup answers would fill.
//
// It is also Cursor's agent runner: the tools Cursor's agent offers, its
// mcp.json, and the run of the agent program for one prompt (runner.cpp).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapters/framework/agentrun.h"
#include "adapters/framework/contracts.h"
#include "adapters/framework/registry.h"

namespace zv::cursor {

// <Cursor home>/mcp.json; empty when the Cursor home cannot be resolved.
std::string CursorMCPConfigPath();

class Adapter : public framework::StreamingAgent, public framework::ProgramProbe {
 public:
  using StreamingAgent::StreamingAgent;

  framework::Capabilities Capabilities() const override;
  std::string ID() const override;
  // "agent", or the program ZOLVANE_CURSOR_BIN names (binary.h).
  std::string BinaryName() const override { return "agent"; }
  Result<std::string> ResolveBinary() const override;
  // The program as ResolveBinary finds it, through lookup; its command runs
  // a Windows launcher's script (binary.h).
  Result<std::string> ResolveProgram(const framework::ProgramLookup& lookup) const override;
  Result<procx::RunSpec> ProgramCommand(const std::string& program,
                                        const std::vector<std::string>& args) const override;
  // `agent -p --output-format stream-json --stream-partial-output` with the
  // prompt on standard input; the assistant's text as "stdout" events.
  Result<framework::EventReceiver> Stream(const ctx::Context& ctx,
                                          const framework::InvokeRequest& req) override;
};

class SetupInstallable : public Adapter, public virtual framework::Installable {
 public:
  // No writes: setup answers have no Cursor file to go into.
  Result<std::vector<framework::Write>> BuildConfig(
      const std::map<std::string, json::Value>& answers) const override;
  // rules, skills, agents, mcp.json and hooks.json of the Cursor home (the
  // relative "~/.cursor" when no home is known), in that order.
  std::vector<framework::TargetPath> InstallTargets() const override;
  // The Cursor home's skills folder.
  std::vector<framework::ContentPath> KitContentTargets() const override;
  // One SKILL.md (0600) per skill below the first "skill" target of
  // Cursor, its content as given; nothing without such a target.
  std::vector<framework::Write> MapKitContent(
      const framework::KitContent& content,
      const std::vector<framework::ContentPath>& targets) const override;
};

// Files Cursor's agent runner, emitter and setup writer under "cursor"; a
// registration already there is kept, any other failure stops the process.
void Register(framework::Registry& registry);

}  // namespace zv::cursor

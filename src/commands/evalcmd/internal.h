// What the eval subcommands share: the capped input reader, the one view
// model every subcommand renders, and the policy resolution of the shadow
// modes.
#pragma once

#include <memory>
#include <string>

#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "commands/evalcmd/evalcmd.h"
#include "install/configprefs/consent.h"

namespace zv::evalcmd {

// How reading an input failed.
enum class ReadFailure { kNone, kOpen, kRead, kTooLarge };

struct ReadOutcome {
  std::string Bytes;
  ReadFailure Failure = ReadFailure::kNone;
};
// Reads the argument's document ("-": standard input, even when a file
// named "-" exists) through a limit of cap + 1 bytes.
ReadOutcome ReadCapped(const Options& opts, const std::string& arg, size_t cap);

// The data as one compact line in pretty and plain mode (HTML escaping
// on), the success envelope of kind in JSON mode.
class EvalView final : public render::ViewModel {
 public:
  EvalView(std::string kind, json::Value data) : kind_(std::move(kind)), data_(std::move(data)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;

 private:
  std::string kind_;
  json::Value data_;
};

struct Frame {
  flags::UniversalFlags Flags;
  std::unique_ptr<render::Renderer> Renderer;
};
// The normalised universal flags and the renderer they choose.
Frame NewFrame(cmdtree::Command& c);

// A subcommand with one positional argument, the universal flags and
// silent parsing errors (the frame reports them).
std::unique_ptr<cmdtree::Command> NewLeaf(const std::string& use, const std::string& short_text);

// The resolved policy of a shadow mode and whether it grants the consumer.
struct ShadowPolicy {
  std::string Home;
  configprefs::SemanticDecision Policy;
  bool Granted = false;
};
// Home, working directory and policy; each failure is its own error
// (the home's, "current directory unreadable", the resolver's).
Result<ShadowPolicy> ResolveShadowPolicy(const std::string& consumer);

std::unique_ptr<cmdtree::Command> NewDecisionCmd(const Options& opts);

}  // namespace zv::evalcmd

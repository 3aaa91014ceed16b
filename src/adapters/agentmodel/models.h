// Agent model helpers: canonical model fields, agent keys, model checks,
// front-matter reading and editing, and the three-way decision between the
// configured model, the live file's model and the last recorded one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agentmodel/records.h"
#include "base/errors/result.h"
#include "install/agentmodel/vocabulary.h"

namespace zv::agentmodel {

// Trimmed; "inherit" in any case is no model; no effort without a model.
Fields Canonical(const Fields& f);
bool SameFields(const Fields& a, const Fields& b);
// The canonical model ("inherit" when none) and " (effort)" when one remains.
std::string String(const Fields& f);

// The value of key in the Markdown text's front matter; "" without one.
std::string FrontmatterValue(std::string_view text, std::string_view key);
bool HasFrontmatter(std::string_view text);
// The names of a list key of the front matter, written inline ("a, b" or
// "[a, b]") or as a block list below it; none when absent.
std::vector<std::string> FrontmatterList(std::string_view text, std::string_view key);
// Sets the value of key's line (keeping indentation, quoting, comment and
// line ending). A missing key is inserted as line `position` of the block
// when insert is set. Text without front matter comes back unchanged.
std::string SetFrontmatterValueAt(std::string_view text, std::string_view key,
                                  std::string_view value, bool insert, size_t position = 0);
// Sets key's line; a missing one is inserted right after the line of
// `after`, or as the first line of the block when that is missing too.
std::string SetFrontmatterValueAfter(std::string_view text, std::string_view key,
                                     std::string_view value, std::string_view after);
// Removes key's line from the front matter.
std::string RemoveFrontmatterKey(std::string_view text, std::string_view key);

// The model fields of an agent file: the front matter's model, for "omp"
// also the reasoning effort, which OMP keeps in the key "thinking-level";
// for "codex" the top-level model and model_reasoning_effort of its TOML
// role file. Other runtimes have no surface.
struct ReadResult {
  agentmodel::Fields Fields;
  bool Ok = false;
};
ReadResult ReadFields(std::string_view runtime, std::string_view data);
// "agent file has no model field Zolvane can manage": a Markdown agent
// without front matter, a Codex role file without developer_instructions.
const Error& ErrNoModelField();
Result<std::string> WriteFields(std::string_view runtime, std::string_view data,
                                std::string_view model, std::string_view effort);

// The cleaned absolute path (the cleaned input when it cannot be made
// absolute), and the same with forward slashes.
std::string AbsPath(const std::string& path);
std::string PathKey(const std::string& path);

struct AgentFile {
  std::string Kit;
  std::string Agent;
  std::string Path;
  std::string KitTier;
  Fields AdapterDefault;
  Fields Desired;
};

// The three-way decision between the desired value, the file's value and
// the baseline zv remembers, field by field: a field the user changed away
// from both the baseline and the desired value is kept (drift), and the
// baseline stays so that the next run sees the edit again.
struct ThreeWayResult {
  agentmodel::Fields Final;
  agentmodel::Fields Fields;
  bool Drift = false;
  bool Overwrote = false;
};
ThreeWayResult ThreeWay(std::string_view runtime, const Fields& desired,
                        const std::optional<Fields>& local, const std::optional<Fields>& baseline);

AgentRecord PlanAgent(const std::optional<Reconcile>& rec, std::string_view runtime,
                      std::string_view live, bool exists, const std::optional<Fields>& owned,
                      const AgentFile& file);

// Whether the live bytes are the recorded content with only the model
// changed to the given one (or its line removed).
bool OwnedUnderFields(std::string_view runtime, std::string_view live, std::string_view model,
                      std::string_view effort, std::string_view recorded_hash);

// The first candidate under which the live bytes prove to be zv's own.
std::optional<Fields> ModelOnlyEdit(std::string_view runtime, std::string_view live,
                                    std::string_view recorded_hash,
                                    const std::vector<Fields>& candidates);

std::string OverwriteWarning(const AgentRecord& r, std::string_view runtime);
std::string KeptDriftWarning(const AgentRecord& r, std::string_view runtime);

}  // namespace zv::agentmodel

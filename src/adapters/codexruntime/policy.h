// An agent's tool policy: the tools it may use and the tools it must not,
// read from a front-matter block in its instructions (tools: and
// disallowedTools: lines), and what the runtime derives from it: whether a
// named tool may be used, the sandbox of its codex exec run, the notice put
// before its prompt and the summary shown in its tool description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::codexruntime {

struct ToolPolicy {
  std::vector<std::string> Tools;            // as written
  std::vector<std::string> DisallowedTools;  // as written

  bool Empty() const { return Tools.empty() && DisallowedTools.empty(); }
  // Names in both lists exactly as written, once each, in byte order.
  std::vector<std::string> Conflicts() const;
  Status Validate() const;
  // The deny list wins; names compare trimmed and lower-cased.
  bool Permits(std::string_view tool) const;
  // The sandbox arguments of codex exec. An allow list decides the sandbox;
  // a deny list alone that names a write or shell tool runs read-only, since
  // codex exec cannot refuse one tool but its sandbox can refuse writes.
  std::vector<std::string> SandboxFlags() const;
  std::string PromptPreamble() const;
  // " (policy: tools=a|b; disallowed=c)", empty for an empty policy.
  std::string DescriptionSuffix() const;
  bool operator==(const ToolPolicy&) const = default;
};

ToolPolicy ParseToolPolicy(std::string_view text);
// The limits a role file carries as "# tools: ..." and "# disallowedTools:
// ..." comment lines before its first setting (how the Codex emitter keeps
// the kit's front matter limits beside instructions that no longer hold it).
ToolPolicy ParseToolPolicyComments(std::string_view toml);
std::string ExtractFrontmatter(std::string_view text);
std::vector<std::string> ParseListField(std::string_view frontmatter, std::string_view key);

}  // namespace zv::codexruntime

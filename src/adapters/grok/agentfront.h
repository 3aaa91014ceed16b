// Grok Build reads a kit agent's front matter itself; the model and tool
// keys other runtimes put there mean something else to it, so they are
// taken out before the agent is written.
#pragma once

#include <string>
#include <string_view>

namespace zv::grok {

// The agent's bytes without the front-matter lines (and their indented
// continuation lines) of model, tools, allowedTools, disallowedTools,
// allowed-tools and disallowed-tools. Bytes without such lines, or without
// front matter, come back unchanged.
std::string StripAgentFrontmatter(std::string_view data);

}  // namespace zv::grok

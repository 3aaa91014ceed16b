// The real agent programs that the acceptance tests hand zv's files to, and
// an offline run of Claude Code against a temporary home.
//
// Header-only: it needs the process runner of zv_platform, which the base
// tests do not link.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "platform/procx/procx.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::testing {

// The program env_var names, else name on PATH, else "" (the test skips).
inline std::string FindAgentProgram(const char* env_var, const char* name) {
  if (const char* bin = std::getenv(env_var); bin != nullptr && *bin != '\0') return bin;
  auto found = procx::LookPath(name);
  return found.ok() ? *found : std::string();
}

// The Node the tests run Pi, Codex's launcher and zv's Node helpers under:
// ZV_TEST_NODE (scripts/test.sh names there the one pinned in
// tools/runtimes), else the node on PATH, else "" (the test skips). The
// first call in a test program prints which Node that is and its version,
// so a failure's log says what the program ran under.
inline const std::string& TestNode() {
  static const std::string node = [] {
    std::string path = FindAgentProgram("ZV_TEST_NODE", "node");
    if (path.empty()) {
      std::printf("[   node   ] none: ZV_TEST_NODE is not set and no node is on PATH\n");
    } else {
      procx::RunSpec spec;
      spec.program = path;
      spec.args = {"--version"};
      spec.timeout = std::chrono::seconds(20);
      auto out = procx::Run(ctx::Context::Background(), spec);
      const std::string version = out.ok() && out->ok()
                                      ? std::string(strutil::TrimSpace(out->out))
                                      : std::string("(does not start)");
      std::printf("[   node   ] %s %s\n", version.c_str(), path.c_str());
    }
    std::fflush(stdout);
    return path;
  }();
  return node;
}

// The PATH to hand a program started under TestNode(): that Node's folder
// first, so a `#!/usr/bin/env node` launcher such as pi's runs under it
// too, then the test's own PATH.
inline std::string TestNodePath() {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  const std::string& node = TestNode();
  if (node.empty()) return rest;
  return std::filesystem::path(node).parent_path().string() + ":" + rest;
}

inline std::string ClaudeProgram() { return FindAgentProgram("ZV_TEST_CLAUDE_BIN", "claude"); }
inline std::string CodexProgram() { return FindAgentProgram("ZV_TEST_CODEX", "codex"); }
// ccusage, the session-usage peer pinned in tools/bench
// (scripts/setup-bench-refs.sh), which the token totals are compared with.
inline std::string CcusageProgram() { return FindAgentProgram("ZV_TEST_CCUSAGE", "ccusage"); }
// The real MCP server pinned in tools/mcp (scripts/setup-mcp-servers.sh),
// started with the argument "stdio".
inline std::string MCPServerProgram() {
  return FindAgentProgram("ZV_TEST_MCP_SERVER", "mcp-server-everything");
}

// Runs the claude program in cwd with HOME and CLAUDE_CONFIG_DIR pointing
// into the test's home, no telemetry, no auto-update and no traffic it can
// do without; returns standard output and error together. A run that fails
// or exits non-zero fails the test.
inline std::string RunClaudeOffline(const std::string& program, const std::string& home,
                                    const std::string& config_dir, const std::string& cwd,
                                    const std::vector<std::string>& args) {
  procx::RunSpec spec;
  spec.program = program;
  spec.args = args;
  spec.cwd = cwd;
  spec.env = std::vector<std::string>{
      "HOME=" + home,
      "CLAUDE_CONFIG_DIR=" + config_dir,
      "PATH=" + TestNodePath(),
      "DISABLE_TELEMETRY=1",
      "DISABLE_AUTOUPDATER=1",
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
  };
  spec.timeout = std::chrono::seconds(90);
  spec.combine_output = true;
  auto out = procx::Run(ctx::Context::Background(), spec);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  if (!out.ok()) return {};
  EXPECT_TRUE(out->ok()) << procx::DescribeExit(*out, spec.timeout) << "\n" << out->out;
  return out->out;
}

inline std::string OpenCodeProgram() { return FindAgentProgram("ZV_TEST_OPENCODE", "opencode"); }

// Runs the opencode program in cwd with its whole home (and every XDG
// folder) below home and no auto-update; returns standard output. A run
// that fails or exits non-zero fails the test.
inline std::string RunOpenCode(const std::string& program, const std::string& home,
                               const std::string& cwd, const std::vector<std::string>& args) {
  procx::RunSpec spec;
  spec.program = program;
  spec.args = args;
  spec.cwd = cwd;
  spec.env = std::vector<std::string>{
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "XDG_CACHE_HOME=" + home + "/.cache",
      "XDG_STATE_HOME=" + home + "/.local/state",
      "PATH=" + TestNodePath(),
      "OPENCODE_DISABLE_AUTOUPDATE=1",
      // OpenCode installs its plugin package beside plugins and waits for
      // npm's retries; offline that fails at once.
      "npm_config_offline=true",
      "npm_config_fetch_retries=0",
  };
  spec.timeout = std::chrono::seconds(120);
  auto out = procx::Run(ctx::Context::Background(), spec);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  if (!out.ok()) return {};
  EXPECT_TRUE(out->ok()) << procx::DescribeExit(*out, spec.timeout) << "\n" << out->out;
  return out->out;
}

// The homes the real codex program is pointed at lie outside the system
// temporary folder, where codex refuses part of its set-up.
inline std::string CodexHomesBase() {
  const std::string base =
      std::filesystem::path(ZvBinary()).parent_path().string() + "/codex-homes";
  std::filesystem::create_directories(base);
  return base;
}

// A stand-in of the Responses API for the pinned codex: each turn is
// answered at once (with one assistant message "done" when with_message),
// so a whole `codex exec` runs offline.
inline RegistryStandin::Handler CodexResponsesStandin(bool with_message = true) {
  return [with_message](const StandinRequest& req) {
    StandinResponse resp;
    if (req.method != "POST" || req.path != "/v1/responses") {
      resp.status = 404;
      return resp;
    }
    resp.content_type = "text/event-stream";
    std::vector<const char*> events = {R"({"type":"response.created","response":{"id":"r1"}})"};
    if (with_message)
      events.push_back(
          R"({"type":"response.output_item.done","item":{"type":"message","role":"assistant","id":"m1","content":[{"type":"output_text","text":"done"}]}})");
    events.push_back(
        R"({"type":"response.completed","response":{"id":"r1","usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}}})");
    for (const char* ev : events) {
      auto doc = json::Decode(ev);
      resp.body += "event: " + doc->Get("type")->as_string() + "\ndata: " + ev + "\n\n";
    }
    return resp;
  };
}

// The config.toml lines that send codex to the stand-in at api_url.
inline std::string CodexStandinProvider(const std::string& api_url) {
  return "model = \"gpt-6.2-sol\"\nmodel_provider = \"standin\"\n\n[model_providers.standin]\n"
         "name = \"standin\"\nbase_url = \"" +
         api_url + "/v1\"\nwire_api = \"responses\"\nenv_key = \"ZV_STANDIN_KEY\"\n";
}

// The text of every request field of the Responses API that names what the
// model is offered: the tools (agent roles among them) and the input (the
// skills list and the AGENTS.md instructions).
inline std::string CodexOfferedText(const std::string& body) {
  auto doc = json::Decode(body);
  if (!doc.ok()) return "";
  std::string out;
  for (const char* key : {"tools", "input"})
    if (const json::Value* v = doc->Get(key)) out += json::Encode(*v) + "\n";
  return out;
}

}  // namespace zv::testing

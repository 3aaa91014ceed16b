/*
 * Runs config.yaml texts through the embedded JSON schema and compares the exact messages that
 * come out. A text is parsed as YAML, converted to JSON and validated against the one shared
 * schema from Resolved(), so a failure can come from any of these steps, and the helper reports
 * each on its own. The other tests check that the compiled schema is shared between threads and
 * that the editor directive is put in front of a file at most once.
 */
#include "state/configschema/configschema.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/yamlx/tojson.h"

namespace zv::configschema {
namespace {

// Schema messages of a config.yaml text (empty when it is valid).
std::vector<std::string> Check(const std::string& yaml) {
  // Each stage reports the YAML text or the error, so a broken test input can be told from a
  // schema violation. The null check comes before the conversion because an empty text parses to a
  // null node, which would otherwise reach the schema as null instead of an object.
  auto node = yamlx::ParseNode(yaml);
  EXPECT_TRUE(node.ok()) << yaml;
  // An empty file is an empty mapping.
  auto doc = node->IsNull() ? Result<json::Value>(json::Value::MakeObject()) : yamlx::ToJSON(*node);
  EXPECT_TRUE(doc.ok()) << yaml;
  auto schema = Resolved();
  EXPECT_TRUE(schema.ok()) << schema.error().Message();
  std::vector<std::string> out;
  for (const auto& v : (*schema)->Validate(*doc)) out.push_back(v.message);
  return out;
}

TEST(ConfigSchema, EmbeddedSchemaCompilesOnceForEveryone) {
  auto a = Resolved();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // Sized before the threads start, so each thread writes its own slot and no lock is needed;
  // growing the vector inside the threads would be a data race.
  std::vector<const jsonschema::Schema*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = *Resolved(); });
  for (auto& t : threads) t.join();
  // Compares addresses, not contents: a second compilation with an equal result would still fail
  // here.
  for (const auto* s : seen) EXPECT_EQ(s, *a);
  auto doc = json::Decode(kSchemaText);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->GetString("$id"), kSchemaAddress);
  EXPECT_EQ(doc->GetString("title"), "Zolvane configuration");
}

TEST(ConfigSchema, ValidFilesPass) {
  // Some cases sit on the edge of what the schema allows: refresh_interval_seconds is exactly the
  // minimum of 30, response_language is null, and unknown keys pass below content and below a
  // skill of one's own.
  const char* valid[] = {
      "",
      "kit: {}\ntelemetry:\n    enabled: false\n",
      "extensions:\n    opted_in: true\n",
      "hooks:\n    simplify-gate: false\n    privacy-block: true\n",
      "locale:\n    response_language: null\n    thinking_language: de\n",
      "usage_limits:\n    refresh_interval_seconds: 30\n    opted_out_at: "
      "\"2025-01-02T03:04:05Z\"\n"
      "    advanced:\n        providers: {anthropic: true}\n        auto_disabled: {openai: "
      "token_expired}\n",
      "agent_models:\n    codex:\n        opus: gpt-5\n        agents:\n            reviewer:\n"
      "                model: gpt-5-codex\n                reasoning_effort: high\n"
      "    omp:\n        sonnet: '@task'\n        roles:\n            plan:\n                "
      "model: anthropic/opus\n",
      "semantic_decision:\n    provider: openrouter\n    model: llama-3\n"
      "    base_url: http://127.0.0.1:8080/v1\n    consumers: {fix-complexity: false}\n",
      "semantic_decision:\n    provider: cloudflare\n    model: clef-flash\n",
      "secret_store:\n    choice: external:1password\n",
      "skills:\n    research:\n        use_gemini: true\n    my-skill:\n        anything: [1, 2]\n",
      "auto_update:\n    schedule: weekly\n    projects: [/a, /b]\n",
      "content:\n    extra_setting: 1\n    platforms:\n        x:\n            enabled: true\n",
      "coding_level: 3\npaths:\n    docs: docs\n    plans: plans\n",
  };
  // Comparing with an empty vector, rather than asking for empty(), makes a failure print the
  // messages that were found.
  for (const char* text : valid) EXPECT_EQ(Check(text), std::vector<std::string>{}) << text;
}

TEST(ConfigSchema, InvalidFilesFailWithTheirPlace) {
  // Each text holds a single mistake. Several differ from a valid text above just by their place:
  // '@task' is accepted for omp's sonnet but not for a role's model, and reasoning_effort is
  // accepted for a codex agent but not for a cursor one. The wanted message names the dotted path
  // from the root, so a changed path or pattern in the schema must be changed here too.
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"opted_in: true\n", "opted_in is not an allowed key"},
      {"hooks:\n    Simplify_Gate: true\n",
       "hooks key \"Simplify_Gate\" does not match the pattern ^[a-z0-9]+(?:-[a-z0-9]+)*$"},
      {"hooks:\n    simplify-gate: \"no\"\n",
       "hooks.simplify-gate must be a boolean, not a string"},
      {"agent_models:\n    codex:\n        agents:\n            reviewer: {}\n",
       "agent_models.codex.agents.reviewer must have at least 1 member"},
      {"agent_models:\n    codex:\n        agents:\n            reviewer:\n"
       "                reasoning_effort: High\n",
       "agent_models.codex.agents.reviewer.reasoning_effort \"High\" does not match the pattern "
       "^[a-z]+$"},
      {"agent_models:\n    omp:\n        roles:\n            plan:\n                model: "
       "'@task'\n",
       "agent_models.omp.roles.plan.model \"@task\" does not match the pattern ^[^@\\s]\\S*$"},
      {"agent_models:\n    cursor:\n        agents:\n            a:\n                "
       "reasoning_effort: low\n",
       "agent_models.cursor.agents.a.reasoning_effort is not an allowed key"},
      {"semantic_decision:\n    provider: cloudflare\n    model: llama-3\n",
       "semantic_decision.model must be one of \"clef\", \"clef-flash\"; got \"llama-3\""},
      {"semantic_decision:\n    base_url: http://10.0.0.1/v1\n",
       "semantic_decision.base_url \"http://10.0.0.1/v1\" does not match the pattern "
       "^(?:https://[^\\s?#@]+|http://(?:localhost|127(?:\\.[0-9]{1,3}){3}|\\[::1\\])(?::[0-9]+)?"
       "(?:/[^\\s?#@]*)?)$"},
      {"usage_limits:\n    refresh_interval_seconds: 10\n",
       "usage_limits.refresh_interval_seconds is 10, below the minimum 30"},
      {"auto_update:\n    projects: [/a, /a]\n",
       "auto_update.projects holds \"/a\" more than once"},
      {"kit:\n    channel: nightly\n",
       "kit.channel must be one of \"stable\", \"beta\"; got \"nightly\""},
      {"updates:\n    foo: 1\n", "updates.foo is not an allowed key"},
      {"secret_store:\n    choice: External:x\n",
       "secret_store.choice \"External:x\" does not match the pattern "
       "^(zv-vault|env-file|external:[a-z0-9]+(?:-[a-z0-9]+)*)$"},
  };
  for (const Case& c : cases) {
    auto got = Check(c.yaml);
    // Exactly one message is required, which also guards the got[0] below against an empty result.
    ASSERT_EQ(got.size(), 1u) << c.yaml;
    EXPECT_EQ(got[0], c.want);
  }
}

TEST(ConfigSchema, AVeryLongValueIsRefusedWithoutACrash) {
  // 200000 bytes is about three times the limit of 65536. One message is expected, naming the path
  // and the limit but not repeating the value, and no pattern message joins it.
  std::string huge(200000, 'x');
  auto got = Check("agent_models:\n    codex:\n        opus: " + huge + "\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "agent_models.codex.opus is longer than the limit of 65536 bytes");
}

TEST(ConfigSchema, DirectiveIsAddedOnlyWhenAbsent) {
  const std::string line =
      "# yaml-language-server: $schema=https://releases.zolvane.dev/schemas/config/v1.json\n";
  EXPECT_EQ(DirectiveLine(), line);
  EXPECT_EQ(EnsureEditorDirective(""), line);
  EXPECT_EQ(EnsureEditorDirective("kit: {}\n"), line + "kit: {}\n");
  // Adding the directive twice changes nothing, so the function can run on each save of the same
  // file.
  EXPECT_EQ(EnsureEditorDirective(line + "kit: {}\n"), line + "kit: {}\n");
  // A directive that points to another schema, and is not on the first line, still counts as
  // present and is kept.
  const std::string other =
      "# top\n# yaml-language-server: $schema=https://example.invalid/other.json\nkit: {}\n";
  EXPECT_EQ(EnsureEditorDirective(other), other);
}

}  // namespace
}  // namespace zv::configschema

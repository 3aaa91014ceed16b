/*
 * Exercises the masking that prepares Codex config values for display. A value is given as TOML
 * source text with its key path, and the path, the key name, the enclosing container and the shape
 * of the value together decide what is hidden. The expected texts keep the last four characters of
 * longer secrets and star out short ones whole. Server arguments and command lines have rules of
 * their own, and the last tests pin rendering, string escaping and the name checks behind those
 * decisions.
 */
#include <gtest/gtest.h>

#include "install/harnessconfig/codex_internal.h"
#include "install/harnessconfig/redact.h"

namespace zv::harnessconfig {
namespace {

// The last argument stays false, so a value in which nothing is masked comes back in its original
// spelling; the rendering test covers true.
std::string shown(const TOMLKeyPath& path, std::string_view value, bool forced = false) {
  return MaskCodexValueForced(path, value, forced, false).text;
}

TEST(CodexMask, ValuesByKeyAndContainer) {
  struct Case {
    const char* what;
    TOMLKeyPath path;
    std::string value;
    std::string want;
  };
  // The length of a secret stays visible: abcdef123 has nine characters and becomes five stars
  // plus f123, while xy becomes two stars. Position matters as much as name, since env directly
  // under mcp_servers is a server name, but one level deeper it is a container whose strings are
  // hidden. A value that does not decode gets eight stars whatever its length, so nope does not
  // show through.
  const Case cases[] = {
      {"inline env of a server",
       {"mcp_servers", "docs", "env"},
       "{ API = \"abcdef123\", B = \"xy\" }",
       "{ API = \"*****f123\", B = \"**\" }"},
      {"a server named env is not a container",
       {"mcp_servers", "env", "command"},
       "\"npx\"",
       "\"npx\""},
      {"the env table inside a server named env is",
       {"mcp_servers", "env", "env"},
       "{ K = \"secretvalue\" }",
       "{ K = \"*******alue\" }"},
      {"names of environment variables stay",
       {"mcp_servers", "s", "bearer_token_env_var"},
       "\"MY_TOKEN\"",
       "\"MY_TOKEN\""},
      {"env_key stays",
       {"model_providers", "openai", "env_key"},
       "\"OPENAI_API_KEY\"",
       "\"OPENAI_API_KEY\""},
      {"a secret key name",
       {"mcp_servers", "s", "bearer_token"},
       "\"abcdefgh12\"",
       "\"******gh12\""},
      {"a value inside a container",
       {"shell_environment_policy", "set", "PATH"},
       "\"/usr/bin\"",
       "\"****/bin\""},
      {"headers tables",
       {"model_providers", "p", "http_headers"},
       "{ \"X-Org\" = \"org-12345\" }",
       "{ X-Org = \"*****2345\" }"},
      {"env_http_headers names variables",
       {"mcp_servers", "s", "env_http_headers"},
       "{ \"X-Key\" = \"MY_KEY_VAR\", Authorization = \"Bearer abcd\" }",
       "{ X-Key = \"MY_KEY_VAR\", Authorization = \"*******abcd\" }"},
      {"query_params key is a secret, region not",
       {"model_providers", "azure", "query_params"},
       "{ key = \"abcdefgh\", region = \"eu\" }",
       "{ key = \"****efgh\", region = \"eu\" }"},
      {"a credential anywhere", {"notes"}, "\"Basic dXNlcjpwYXNz\"", "\"**************YXNz\""},
      {"url of a server that is not a url",
       {"mcp_servers", "s", "url"},
       "\"not a url\"",
       "\"(unparsable url)\""},
      {"undecodable value", {"model"}, "nope", "\"********\""},
      {"numbers and booleans stay",
       {"mcp_servers", "s", "env"},
       "{ N = 1, B = true }",
       "{ N = 1, B = true }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(c.path, c.value), c.want);
  }
  // The expected text comes from SanitizeDisplayURL itself, so this pins that base_url goes
  // through that function and not what the function hides.
  std::string url = "https://user:pw@host.example/v1?x=1";
  EXPECT_EQ(shown({"model_providers", "p", "base_url"}, "\"" + url + "\""),
            "\"" + SanitizeDisplayURL(url) + "\"");
  // Without credentials or a query a url stays.
  EXPECT_EQ(shown({"model_providers", "p", "base_url"}, "\"https://host.example/v1\""),
            "\"https://host.example/v1\"");
}

TEST(CodexMask, ServerArguments) {
  struct Case {
    std::string value;
    std::string want;
  };
  // A secret flag hides the argument after it unless that is a flag too: --token is followed by
  // --verbose, so neither --verbose nor x is masked. For headers and NAME=value pairs the name and
  // the spacing stay and just the value is starred, also when joined to the flag as in
  // --env=A=secretvalue. An entry without "=" after -e stays, and so does a number.
  const Case cases[] = {
      {"[\"--api-key\", \"sk-abcdefgh\", \"--port\", \"8080\", \"--token\", \"--verbose\", \"x\"]",
       "[\"--api-key\", \"*******efgh\", \"--port\", \"8080\", \"--token\", \"--verbose\", \"x\"]"},
      {"[\"-H\", \"Authorization: Bearer abcdef\", \"--header=X-Api-Key:  k123456789\"]",
       "[\"-H\", \"Authorization: *********cdef\", \"--header=X-Api-Key:  ******6789\"]"},
      {"[\"-e\", \"API_TOKEN=abcdef12\", \"-e\", \"PLAIN\"]",
       "[\"-e\", \"API_TOKEN=****ef12\", \"-e\", \"PLAIN\"]"},
      {"[\"--openai-key=abcdefgh\", \"--env=A=secretvalue\", 3, \"x\"]",
       "[\"--openai-key=****efgh\", \"--env=A=*******alue\", 3, \"x\"]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown({"mcp_servers", "s", "args"}, c.value), c.want) << c.value;
  EXPECT_EQ(shown({"mcp_servers", "s", "args"}, "[\"--port\", \"8080\"]"),
            "[\"--port\", \"8080\"]");
  EXPECT_TRUE(CodexSecretFlag("--x-auth"));
  EXPECT_TRUE(CodexSecretFlag("token"));
  EXPECT_TRUE(CodexSecretFlag("-pw"));
  EXPECT_FALSE(CodexSecretFlag("--port"));
}

// Masking a command works on the rest of the line, not on single words. A leading assignment hides
// the line as one text, and a secret flag hides what follows it: "sk-12345678 more" has 16
// characters and becomes twelve stars plus "more". A command with nothing to hide keeps its
// repeated spaces.
TEST(CodexMask, Commands) {
  EXPECT_EQ(MaskCodexCommand("TOKEN=abcdef1234 node x"),
            MaskEnvDisplayValue("TOKEN=abcdef1234 node x"));
  EXPECT_EQ(MaskCodexCommand("node run --api-key sk-12345678 more"),
            "node run --api-key " + MaskEnvDisplayValue("sk-12345678 more"));
  EXPECT_EQ(MaskCodexCommand("node   server.js  --port 1"), "node   server.js  --port 1");
  EXPECT_EQ(shown({"mcp_servers", "s", "command"}, "\"node run --api-key sk-12345678 more\""),
            "\"node run --api-key ************more\"");
}

TEST(CodexMask, RenderingKeepsOrderAndNumberForms) {
  // A true last argument renders the value anew even with nothing to mask, so changed is set. Keys
  // keep their source order, zeta before alpha, and 3.0 stays a float, but 1e6 is spelled 1e+06.
  MaskedValue v =
      MaskCodexValueForced({"x"}, "{ zeta = 1, alpha = { b = 3.0, a = 1e6 } }", false, true);
  EXPECT_TRUE(v.changed);
  EXPECT_EQ(v.text, "{ zeta = 1, alpha = { b = 3.0, a = 1e+06 } }");
  MaskedValue same = MaskCodexValueForced({"x"}, "'lit'  ", false, false);
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.text, "'lit'  ");
  EXPECT_EQ(MaskCodexValueForced({"x"}, "'lit'", false, true).text, "\"lit\"");
  // Forced: every text is a secret.
  EXPECT_EQ(shown({"mcp_servers", "command"}, "\"node\"", true), "\"****\"");
  EXPECT_EQ(MaskCodexValueForced({"d"}, "1979-05-27T07:32:00.25+01:30", false, true).text,
            "1979-05-27T07:32:00.25+01:30");
}

TEST(CodexMask, BasicStrings) {
  // The explicit length of 8 counts the bytes after the escapes are resolved. The final byte 0xff
  // is not valid UTF-8 and comes out as the replacement character U+FFFD, while the control
  // characters without a short form here use four upper-case hex digits.
  EXPECT_EQ(CodexBasicString(std::string("a\b\f\t\"\\\x7f\xff", 8)),
            "\"a\\u0008\\u000C\\t\\\"\\\\\\u007F\xEF\xBF\xBD\"");
}

// A name that refers to an environment variable is not a secret even if it contains "key" or
// "token", so OPENAI_API_KEY_ENV differs from OPENAI_API_KEY_VALUE. Containers match regardless of
// case but need the right parent: set counts below shell_environment_policy and not by itself. A
// credential needs something after its scheme word.
TEST(CodexMask, KeyNamesAndContainers) {
  EXPECT_TRUE(CodexSecretKeyName("OPENAI_API_KEY_VALUE"));
  EXPECT_FALSE(CodexSecretKeyName("OPENAI_API_KEY_ENV"));
  EXPECT_FALSE(CodexSecretKeyName("env_key"));
  EXPECT_FALSE(CodexSecretKeyName("token_env_vars"));
  EXPECT_TRUE(CodexSecretKeyName("Session-Id"));
  EXPECT_FALSE(CodexContainerAt({}));
  EXPECT_FALSE(CodexContainerAt({"mcp_servers", "env"}));
  EXPECT_TRUE(CodexContainerAt({"x", "env"}));
  EXPECT_TRUE(CodexContainerAt({"Shell_Environment_Policy", "SET"}));
  EXPECT_FALSE(CodexContainerAt({"set"}));
  EXPECT_TRUE(CodexCredentialValue("  BEARER x"));
  EXPECT_FALSE(CodexCredentialValue("bearer"));
}

}  // namespace
}  // namespace zv::harnessconfig

#include <gtest/gtest.h>

#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_internal.h"
#include "install/harnessconfig/redact.h"

namespace zv::harnessconfig {
namespace {

const std::string kHidden(kHiddenTOMLLine);

TEST(CodexRedact, TextWithoutSecretsComesBackByteForByte) {
  const std::string texts[] = {
      "\xEF\xBB\xBF# Codex\nmodel = 'o3'   # note\n\n[profiles.fast]\n  model = \"mini\"\n"
      "args = [\n  \"a\",  # first\n  \"b\",\n]\ndoc = \"\"\"\n[x]\n\"\"\"\n",
      "model = \"o3\"\r\n\r\n[mcp_servers.docs]\r\ncommand = \"npx\"\r\n# --- zv-managed-x ---\r\n",
      "no_final_newline = true",
      "   \n\t\n",
  };
  for (const std::string& t : texts) EXPECT_EQ(RedactEnvInCodexTOML(t), t) << strutil::Quote(t);
}

TEST(CodexRedact, MasksValuesAndKeepsEveryOtherByte) {
  const std::string text =
      "# my servers\r\n"
      "[mcp_servers.docs]   # docs\r\n"
      "command = \"npx\"\r\n"
      "  env = { TOKEN = \"abcdef123\" }  # keep me\r\n"
      "url = \"https://u:p@h.example/x?tok=1\"\r\n";
  std::string got = RedactEnvInCodexTOML(text);
  EXPECT_EQ(got,
            "# my servers\r\n"
            "[mcp_servers.docs]   # docs\r\n"
            "command = \"npx\"\r\n"
            "  env = { TOKEN = \"*****f123\" }  # keep me\r\n"
            "url = \"" +
                SanitizeDisplayURL("https://u:p@h.example/x?tok=1") + "\"\r\n");
}

TEST(CodexRedact, EntryArraysForceMasking) {
  const std::string text =
      "[[mcp_servers]]\ncommand = \"node\"\nurl = \"https://h.example/mcp\"\n"
      "[mcp_servers.later]\nname = \"visible?\"\n[profiles.x]\nmodel = \"o3\"\n";
  EXPECT_EQ(RedactEnvInCodexTOML(text),
            "[[mcp_servers]]\ncommand = \"****\"\nurl = \"" +
                MaskEnvDisplayValue("https://h.example/mcp") +
                "\"\n[mcp_servers.later]\nname = \"****ble?\"\n[profiles.x]\nmodel = \"o3\"\n");
}

TEST(CodexRedact, MultiLineArrays) {
  const std::string secret_comment =
      "[mcp_servers.s]\nargs = [\n  \"--port\",  # pass the token later\n  \"80\",\n]\nx = 1\n";
  EXPECT_EQ(RedactEnvInCodexTOML(secret_comment),
            "[mcp_servers.s]\nargs = [\"--port\", \"80\"]\nx = 1\n");
  const std::string plain =
      "[mcp_servers.s]\nargs = [\n  \"--port\",  # the port\n  \"80\",\n]\nx = 1\n";
  EXPECT_EQ(RedactEnvInCodexTOML(plain), plain);
  const std::string masked =
      "[mcp_servers.s]\r\nargs = [\r\n  \"--api-key\",\r\n  \"abcdefgh\",\r\n]  # end\r\n";
  EXPECT_EQ(RedactEnvInCodexTOML(masked),
            "[mcp_servers.s]\r\nargs = [\"--api-key\", \"****efgh\"]  # end\r\n");
}

TEST(CodexRedact, UnreadableTextIsHidden) {
  // An unterminated string hides everything after it.
  EXPECT_EQ(RedactEnvInCodexTOML("a = 1\r\n  key = \"open\r\nnext = 2\r\n\r\n[t]\r\n"),
            "a = 1\r\n  key = \"********\"\r\n" + kHidden + "\r\n\r\n" + kHidden + "\r\n");
  // A line of plain words hides itself and forces masking until the next
  // readable header.
  EXPECT_EQ(RedactEnvInCodexTOML("just some words\nmodel = \"o3\"\n[t]\nmodel = \"o3\"\n"),
            kHidden + "\nmodel = \"**\"\n[t]\nmodel = \"o3\"\n");
  EXPECT_EQ(RedactEnvInCodexTOML("[bad header\nmodel = \"o3\"\n"), kHidden + "\nmodel = \"**\"\n");
  // Nothing after "=".
  EXPECT_EQ(RedactEnvInCodexTOML("token =\nx = 1\n"), "token =\"********\"\nx = 1\n");
  // A key that is not read whole forces its own value.
  EXPECT_EQ(RedactEnvInCodexTOML("a. = \"visible\"\n"), "a. = \"***ible\"\n");
}

TEST(CodexRedact, CommentedOutAssignments) {
  // The masked line still passes the secret-shape redaction as a whole.
  EXPECT_EQ(
      RedactEnvInCodexTOML("[mcp_servers.s]\n  ## api_key = \"sk-abcdefgh\"  # old\n"),
      "[mcp_servers.s]\n" + CodexRedactSecrets("  ## api_key = \"*******efgh\"  # old") + "\n");
  EXPECT_EQ(RedactEnvInCodexTOML("[mcp_servers.s]\n# bearer_token = \"abcdefgh\"\n"),
            "[mcp_servers.s]\n" + CodexRedactSecrets("# bearer_token = \"****efgh\"") + "\n");
  EXPECT_EQ(RedactEnvInCodexTOML("# model = \"o3\"\n"), "# model = \"o3\"\n");
  // A value that does not decode: masked when its key would be.
  EXPECT_EQ(RedactEnvInCodexTOML("# password = hunter2\n# model = gpt\n"),
            "# password = \"********\"\n# model = gpt\n");
  // A commented-out value over several comment lines.
  EXPECT_EQ(
      RedactEnvInCodexTOML("[mcp_servers.s]\n# args = [\n#   \"--pw\", \"abcdefgh\" ]\nx = 1\n"),
      "[mcp_servers.s]\n# args = [\"--pw\", \"****efgh\"]\nx = 1\n");
  // An inline table cannot span lines, so that one is left to the shared
  // redaction line by line.
  const std::string multi = "[mcp_servers.s]\n# env = {\n#   K = \"abcdef\" }\nx = 1\n";
  EXPECT_EQ(RedactEnvInCodexTOML(multi), multi);
  // Plain comments still go through the secret-shape redaction.
  std::string jwt_comment =
      "# "
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_"
      "XgL0n3I9PlFUP0THsR8U\n";
  EXPECT_EQ(RedactEnvInCodexTOML(jwt_comment), CodexRedactSecrets(jwt_comment));
  EXPECT_NE(RedactEnvInCodexTOML(jwt_comment), jwt_comment);
}

TEST(CodexRedact, HeaderWithASecretLookingComment) {
  for (std::string cr : {"", "\r"}) {
    std::string line = "[mcp_servers.docs] # api_key=sk-abcdefghijklmnop1234" + cr;
    std::string want = CodexRedactSecrets(line);
    ASSERT_NE(want, line);
    EXPECT_EQ(RedactEnvInCodexTOML(line + "\nmodel = \"o3\"\n"), want + "\nmodel = \"o3\"\n");
  }
}

TEST(CodexRedact, PreviewPayloadPicksTheFormat) {
  EXPECT_EQ(RedactPreviewPayload("", FormatCodexTOML), "");
  EXPECT_EQ(RedactPreviewPayload("[mcp_servers.s]\nenv = { A = \"abcdef\" }\n", FormatCodexTOML),
            "[mcp_servers.s]\nenv = { A = \"**cdef\" }\n");
}

}  // namespace
}  // namespace zv::harnessconfig

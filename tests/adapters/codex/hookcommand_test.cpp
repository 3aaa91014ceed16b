/*
 * Checks how a hook command written for Claude Code becomes a command line for Codex.
 * ResolveCodexHookCommandEntry is driven through a table of roots, commands and argument lists,
 * and each row compares the POSIX line, the Windows line, the skip flag and the warning. The
 * quoting and path helpers are then checked on their own. The last test sends absolute project
 * commands through PortableProjectHookCommand and feeds each rewritten line to
 * AbsoluteProjectHookCommand, so the two functions have to agree on one text format.
 */
#include "adapters/codex/hookcommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::codex {
namespace {

// One row of the table: the first fields are the input, and the fields from want on are the
// expected entry. An empty want_windows means that the entry must carry no separate Windows line.
// In the table it is filled where arguments are given or where a .cjs path is run through node.
struct CommandCase {
  const char* label;
  std::string root;  // the Codex root; hooks live in <root>/hooks
  std::string command;
  std::vector<std::string> args;
  std::string want;
  std::string want_windows;
  // A skipped entry still has its command filled in: the bare "node" row expects "node" here
  // together with a warning.
  bool skip;
  std::string warning;  // a part of the one warning; empty for none
};

TEST(CodexHookCommand, ResolvesQuotesAndWarns) {
  // Variables resolve from the root: with "/p/.codex" the project dir is "/p", so
  // "${CLAUDE_PROJECT_DIR}/tools/x.sh" gives "/p/tools/x.sh". Arguments are single-quoted for
  // POSIX even when plain, while the Windows form quotes where it must: {"a", ""} gives 'a' '' and
  // a "". In a shell line without an argument list, the quoting around the variable decides the
  // escaping: a bare one gets single quotes, inside double quotes a $ gets a backslash, and inside
  // single quotes a ' becomes '\''.
  const std::vector<CommandCase> cases = {
      {"cjs script through the plugin root runs through node", "/k/.codex",
       "${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs", {}, "node '/k/.codex/hooks/guard.cjs'",
       "node /k/.codex/hooks/guard.cjs", false, ""},
      {"only the script argument needs quotes on Windows", "/Users/Ann Lee/.codex",
       "${CLAUDE_PLUGIN_ROOT}/hooks/guard.cjs", {},
       "node '/Users/Ann Lee/.codex/hooks/guard.cjs'",
       "node \"/Users/Ann Lee/.codex/hooks/guard.cjs\"", false, ""},
      {"a root with % expands on Windows", "/k/100%/.codex", "${CLAUDE_PLUGIN_ROOT}/hooks/g.cjs",
       {}, "node '/k/100%/.codex/hooks/g.cjs'", "node \"/k/100%/.codex/hooks/g.cjs\"", false,
       "expands even inside double quotes"},
      {"a plain script needs no Windows form", "/k/.codex", "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh",
       {}, "/k/.codex/hooks/pre.sh", "", false, ""},
      {"a plain script below a folder with a blank is quoted", "/Users/Ann Lee/.codex",
       "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh", {}, "'/Users/Ann Lee/.codex/hooks/pre.sh'", "",
       false, ""},
      {"the bare plugin root is the Codex root", "/k/.codex", "${CLAUDE_PLUGIN_ROOT}/bin/run", {},
       "/k/.codex/bin/run", "", false, ""},
      {"the project dir is the root's parent", "/p/.codex", "${CLAUDE_PROJECT_DIR}/tools/x.sh",
       {}, "/p/tools/x.sh", "", false, ""},
      {"a bare interpreter is skipped", "/k/.codex", "node", {}, "node", "", true,
       "because it is a bare interpreter without script args"},
      {"an interpreter with a script runs", "/k/.codex", "node",
       {"${CLAUDE_PLUGIN_ROOT}/hooks/a.js"}, "node '/k/.codex/hooks/a.js'",
       "node /k/.codex/hooks/a.js", false, ""},
      {"python3 with arguments is never skipped", "/k/.codex", "python3", {"-m", "lint"},
       "python3 '-m' 'lint'", "python3 -m lint", false, ""},
      {"surrounding spaces are not a path", "/k/.codex", " ${CLAUDE_PLUGIN_ROOT}/hooks/g.cjs ",
       {}, " /k/.codex/hooks/g.cjs ", "", false, ""},
      {"an unknown Claude variable stays and warns", "/k/.codex", "$CLAUDE_ENV_FILE/run", {},
       "$CLAUDE_ENV_FILE/run", "", false, "unresolved Claude Code variable"},
      {"an empty argument is kept and warned about", "/k/.codex", "/bin/tool", {"a", ""},
       "/bin/tool 'a' ''", "/bin/tool a \"\"", false, "has an empty argument"},
      {"a spaced executable with arguments must be quoted", "/k/.codex", "/opt/my tools/run",
       {"x"}, "'/opt/my tools/run' 'x'", "\"/opt/my tools/run\" x", false,
       "must be quoted, and PowerShell does not run a quoted executable"},
      {"a path-only cjs executable with arguments runs through node", "/k/.codex",
       "${CLAUDE_PLUGIN_ROOT}/hooks/g.cjs", {"--fast"}, "node '/k/.codex/hooks/g.cjs' '--fast'",
       "node /k/.codex/hooks/g.cjs --fast", false, ""},
      {"an empty command is nothing", "/k/.codex", "", {}, "", "", false, ""},
      // A shell line under a folder with a blank: the folder stays one word
      // however the kit quoted the variable.
      {"a script and a plain argument under a blank", "/h b/.codex",
       "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh pre-bash", {}, "'/h b/.codex/hooks'/pre.sh pre-bash",
       "", false, ""},
      {"the same inside double quotes", "/h b/$x/.codex",
       "\"${CLAUDE_PLUGIN_ROOT}/hooks/dir one/pre.sh\" quoted", {},
       "\"/h b/\\$x/.codex/hooks/dir one/pre.sh\" quoted", "", false, ""},
      {"the same inside single quotes, a quote in the folder", "/h b's/.codex",
       "sh '${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh' single", {},
       "sh '/h b'\\''s/.codex/hooks/pre.sh' single", "", false, ""},
      {"an escaped blank after the variable", "/h b/.codex",
       "sh ${CLAUDE_PLUGIN_ROOT}/hooks/dir\\ one/pre.sh esc", {},
       "sh '/h b/.codex/hooks'/dir\\ one/pre.sh esc", "", false, ""},
      {"the project variable in a line", "/h b/.codex", "cd ${CLAUDE_PROJECT_DIR} && make", {},
       "cd '/h b' && make", "", false, ""},
      {"a root the shell reads as it is stays bare", "/k/.codex",
       "${CLAUDE_PLUGIN_ROOT}/hooks/pre.sh pre-bash", {}, "/k/.codex/hooks/pre.sh pre-bash", "",
       false, ""},
      {"a spaced program path with args is one word", "/h b/.codex",
       "${CLAUDE_PLUGIN_ROOT}/hooks/dir with space/pre sp.sh", {"sp-pre"},
       "'/h b/.codex/hooks/dir with space/pre sp.sh' 'sp-pre'",
       "\"/h b/.codex/hooks/dir with space/pre sp.sh\" sp-pre", false, "must be quoted"},
      {"each argument resolves its own variables", "/k/.codex", "bash",
       {"${CLAUDE_PLUGIN_ROOT}/hooks", "${CLAUDE_PROJECT_DIR}/y", "x${CLAUDE_PLUGIN_ROOT}/hooks/a",
        "plain"},
       "bash '/k/.codex/hooks' '/k/y' 'x/k/.codex/hooks/a' 'plain'",
       "bash /k/.codex/hooks /k/y x/k/.codex/hooks/a plain", false, ""},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.label);
    HookCommandEntry got = ResolveCodexHookCommandEntry(c.root, c.command, c.args);
    EXPECT_EQ(got.Command, c.want);
    EXPECT_EQ(got.CommandWindows, c.want_windows);
    EXPECT_EQ(got.Skip, c.skip);
    if (c.warning.empty()) {
      // The streamed front() is evaluated only when the expectation fails, which means that the
      // list has an element, so a passing row does not touch an empty vector.
      EXPECT_TRUE(got.Warnings.empty()) << got.Warnings.front();
    } else {
      // This has to be an ASSERT because the next line indexes element 0. A wrong count ends the
      // whole test, so the rows after it do not run.
      ASSERT_EQ(got.Warnings.size(), 1u);
      EXPECT_NE(got.Warnings[0].find(c.warning), std::string::npos) << got.Warnings[0];
    }
  }
}

TEST(CodexHookCommand, QuotingHelpers) {
  EXPECT_EQ(QuoteWindowsCommandArg("C:\\Program Files\\"), "\"C:\\Program Files\\\\\"");
  EXPECT_EQ(QuoteWindowsCommandArg(""), "\"\"");
  EXPECT_EQ(QuoteWindowsCommandArg("plain"), "plain");
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote is added and the string is opened again: it's becomes 'it'\''s'.
  EXPECT_EQ(QuotePOSIXCommandExecutable("it's"), "'it'\\''s'");
  EXPECT_EQ(QuotePOSIXCommandExecutable(""), "''");
  EXPECT_TRUE(IsAbsHookPath("C:\\x"));
  EXPECT_TRUE(IsAbsHookPath("\\\\server\\share"));
  // A drive letter without a separator is relative to the current folder of that drive, so it does
  // not count as absolute.
  EXPECT_FALSE(IsAbsHookPath("C:"));
  // The extension is matched without regard to case and must end the path, so a folder named
  // "a.cjs" does not qualify.
  EXPECT_TRUE(IsCJSHookCommandPath("a/b.CJS"));
  EXPECT_FALSE(IsCJSHookCommandPath("a.cjs/b"));
  // Blanks around the command, its folder and its letter case are ignored, but a name ending in
  // .exe is not taken as a bare interpreter.
  EXPECT_TRUE(IsBareCodexHookInterpreter(" /usr/bin/Python3 "));
  EXPECT_FALSE(IsBareCodexHookInterpreter("bash.exe"));
}

// A project's commands find the project from the folder Codex runs them
// in, and read back as the absolute command they stand for.
TEST(CodexHookCommand, ProjectCommandsNameNoProjectFolder) {
  // The expected shell prefix climbs from the working folder until the script exists below $d. The
  // test against / ends the loop when no parent has the script, since dirname of / is / again.
  const std::string walk =
      "d=\"$PWD\"; while [ \"$d\" != / ] && [ ! -e \"$d/.codex/hooks/a.cjs\" ]; do "
      "d=\"$(dirname \"$d\")\"; done; ";
  // Builds the same prefix for another script. The probe lands inside double quotes, so a blank in
  // it is harmless, but a $ would be expanded by the shell.
  auto walk_to = [](const std::string& probe) {
    return "d=\"$PWD\"; while [ \"$d\" != / ] && [ ! -e \"$d/" + probe +
           "\" ]; do d=\"$(dirname \"$d\")\"; done; ";
  };
  const std::string walk_pre = walk_to(".codex/hooks/pre.sh");
  const std::string walk_spaced = walk_to(".codex/hooks/dir one/pre.sh");
  struct Case {
    const char* label;
    std::string project;
    std::string command;
    std::string want;  // "" when left as it is
    // The default lets a row leave this field out when the round trip gives back the exact input.
    std::string back = "";  // "" when the command itself
  };
  // The shell word that holds the path is read with its quotes and escapes resolved, then
  // rewritten below "$d". In "/p/.codex/hooks/pre.sh&&echo" the word ends at &&, so the rest of
  // the line stays untouched. A path with $ is left alone even in single quotes, because the
  // rewritten path stands in double quotes, where $a would expand. Text inside the quoted script
  // of sh -c is not rewritten either.
  const std::vector<Case> cases = {
      {"a script", "/p", "node '/p/.codex/hooks/a.cjs'", walk + "node \"$d/.codex/hooks/a.cjs\""},
      {"a script with arguments and a path outside", "/w/my proj",
       "node '/w/my proj/.codex/hooks/a.cjs' '--x' '/etc/f'",
       walk + "node \"$d/.codex/hooks/a.cjs\" '--x' '/etc/f'"},
      {"the script as executable", "/p", "/p/.codex/hooks/a.cjs 'x'",
       walk + "\"$d/.codex/hooks/a.cjs\" 'x'"},
      {"the script with a plain argument", "/p", "/p/.codex/hooks/pre.sh pre-bash",
       walk_pre + "\"$d/.codex/hooks/pre.sh\" pre-bash"},
      {"the script double-quoted, a blank in its folder", "/p",
       "\"/p/.codex/hooks/dir one/pre.sh\" pre-bash",
       walk_spaced + "\"$d/.codex/hooks/dir one/pre.sh\" pre-bash",
       "'/p/.codex/hooks/dir one/pre.sh' pre-bash"},
      {"an interpreter and an escaped blank", "/p", "sh /p/.codex/hooks/dir\\ one/pre.sh",
       walk_spaced + "sh \"$d/.codex/hooks/dir one/pre.sh\"", "sh '/p/.codex/hooks/dir one/pre.sh'"},
      {"a second command after the script", "/p", "/p/.codex/hooks/pre.sh&&echo \"a b\"",
       walk_pre + "\"$d/.codex/hooks/pre.sh\"&&echo \"a b\""},
      {"a blank in the project folder, the hooks folder quoted", "/w/my proj",
       "'/w/my proj/.codex/hooks'/pre.sh pre-bash",
       walk_pre + "\"$d/.codex/hooks/pre.sh\" pre-bash", "'/w/my proj/.codex/hooks/pre.sh' pre-bash"},
      {"a path the shell would expand", "/p", "/p/.codex/hooks/$X.sh", ""},
      {"an unterminated quote", "/p", "'/p/.codex/hooks/a.cjs", ""},
      {"nothing below the project", "/p", "node '/q/.codex/hooks/a.cjs'", ""},
      {"a path inside the text of sh -c", "/p", "sh -c 'node /p/.codex/hooks/a.cjs'", ""},
      {"a shell character in the path", "/p", "node '/p/.codex/hooks/$a.cjs'", ""},
      {"a quote in the project folder", "/it's", "node '/it'\\''s/.codex/hooks/a.cjs'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty result means that the command has no portable form, not that the command is empty.
    const std::string got = PortableProjectHookCommand(c.command, c.project);
    EXPECT_EQ(got, c.want);
    // Read back, it is the absolute line: the builder's own lines byte for
    // byte, the others with the project's paths in the builder's quoting.
    if (!got.empty()) {
      EXPECT_EQ(AbsoluteProjectHookCommand(got, c.project), c.back.empty() ? c.command : c.back);
    }
  }
  // A line without the climbing prefix has nothing to undo and is returned unchanged.
  EXPECT_EQ(AbsoluteProjectHookCommand("node 'x'", "/p"), "node 'x'");
}

}  // namespace
}  // namespace zv::codex

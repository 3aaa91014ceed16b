/*
 * Checks the runtime marker's bytes, the path keys that reveal name clashes, and the wording of
 * the errors and warnings given when a file can't be replaced or written. Most expectations are
 * complete literal strings, so a change of one word, space or quote in the implementation fails
 * here. The error types are built directly from positional values, then asked for a recovery
 * command or a message, and later wrapped as general errors and recovered by type. Only the link
 * tests touch the disk, inside a temporary directory; the others work on plain strings.
 */
#include "adapters/framework/marker.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <string>

#include "support/testenv.h"

namespace zv::framework {
namespace {

using zv::testing::TempDir;

TEST(RuntimeMarkerData, CompactJSONForTheFourHookRuntimes) {
  Result<std::string> codex = RuntimeMarkerData("codex");
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(codex.value(), "{\"schemaVersion\":1,\"runtime\":\"codex\"}\n");
  // 38 bytes is the 37 of the JSON object plus the final newline, so a missing newline or added
  // whitespace fails here too.
  EXPECT_EQ(codex->size(), 38u);
  for (const char* id : {"pi", "opencode", "claude-code"}) {
    EXPECT_EQ(RuntimeMarkerData(id).value(),
              std::string("{\"schemaVersion\":1,\"runtime\":\"") + id + "\"}\n");
  }
  // Ids match exactly: "Codex" is refused although "codex" is accepted, and the empty id is an
  // error, not a default. The message quotes the id as given, so the empty one shows as a bare
  // pair of quotes.
  for (const char* id : {"grok", "cursor", "Codex", ""}) {
    Result<std::string> bad = RuntimeMarkerData(id);
    // A fatal check, because the next line reads the error and that needs a failed result.
    ASSERT_FALSE(bad.ok()) << id;
    EXPECT_EQ(bad.error().Message(), std::string("unsupported hook runtime \"") + id + "\"");
  }
}

TEST(CollisionKey, CaseAndNormalisationTwinsShareAKey) {
  const std::string marker = CollisionKey("hooks/.zolvane-runtime.json");
  EXPECT_EQ(CollisionKey("HOOKS/.Zolvane-Runtime.JSON"), marker);
  // Dot segments are resolved in the text before keying: "./" drops out and "sub/.." cancels,
  // leaving the marker's path. No such directory has to exist.
  EXPECT_EQ(CollisionKey("hooks/./sub/../.zolvane-runtime.json"), marker);
  // The leading dot is part of the name, so losing it gives a different file and must give a
  // different key.
  EXPECT_NE(CollisionKey("hooks/zolvane-runtime.json"), marker);
  // Precomposed and decomposed spellings of the same letters.
  EXPECT_EQ(CollisionKey("hooks/caf\u00e9.sh"), CollisionKey("hooks/cafe\u0301.sh"));
  // Needs both steps at once: the capital has to be case folded, and the letter followed by a
  // combining accent has to compose to the same single character.
  EXPECT_EQ(CollisionKey("hooks/CAF\u00c9.sh"), CollisionKey("hooks/cafe\u0301.sh"));
}

// An all-ASCII path is keyed as Unicode composition and case folding key
// it, every byte of ASCII in it.
TEST(CollisionKey, AnASCIIPathKeysAsUnicodeFoldingKeysIt) {
  // Computes the expected key with utf8proc itself, so the loop below compares CollisionKey with
  // the library's answer instead of a hand-written table.
  auto folded = [](const std::string& text) {
    utf8proc_uint8_t* out = nullptr;
    // Without the null-terminated option utf8proc goes by the given length. It returns the
    // result's length, or a negative error code, which is why n is checked before it is used as a
    // size.
    const utf8proc_ssize_t n = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
        static_cast<utf8proc_ssize_t>(text.size()), &out,
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
    EXPECT_GE(n, 0) << text;
    std::string key(reinterpret_cast<const char*>(out), n < 0 ? 0 : static_cast<size_t>(n));
    // utf8proc_map allocates the output with malloc and leaves it to the caller, so it is freed
    // here once the key has been copied.
    std::free(out);
    return key;
  };
  // Covers 1 to 127, control characters included. Zero is left out, and so are the two path
  // characters, since cleaning could change the path before it is folded and the plain utf8proc
  // result would no longer be comparable.
  for (int c = 1; c < 0x80; ++c) {
    if (c == '/' || c == '.') continue;  // path syntax, which cleaning reads
    // The byte sits between other letters of a file name, with capitals on both sides that must
    // fold as well. For 'B' the path is "hooks/ABz.JS" and the key "hooks/abz.js".
    const std::string path = std::string("hooks/A") + static_cast<char>(c) + "z.JS";
    EXPECT_EQ(CollisionKey(path), folded(path)) << "byte " << c;
  }
  EXPECT_EQ(CollisionKey("HOOKS/Run.SH"), "hooks/run.sh");
  // One accented letter among ASCII ones: the whole path must still fold, not just its ASCII part.
  EXPECT_EQ(CollisionKey("HOOKS/Caf\u00c9.SH"), CollisionKey("hooks/cafe\u0301.sh"));
}

// The extra words passed in land after --global and before --force --yes, in the order given. An
// empty list leaves no double space.
TEST(OwnershipErrors, RecoveryCommandWords) {
  HookRuntimeCollisionError e{"codex", "team-kit", "untracked", "hooks/lib/run.js", true, true};
  EXPECT_EQ(e.RecoveryCommand({}), "zv kit init team-kit --target codex --global --force --yes");
  EXPECT_EQ(e.RecoveryCommand({"--channel", "stable"}),
            "zv kit init team-kit --target codex --global --channel stable --force --yes");
  // With its flags false the command has no --global, and the extra words follow the target
  // directly.
  RuntimeMarkerOwnershipError m{"claude-code", "k",   "/p/.claude/hooks/.zolvane-runtime.json",
                                false,         false, false};
  EXPECT_EQ(m.RecoveryCommand({"--version", "1.2.0"}),
            "zv kit init k --target claude-code --version 1.2.0 --force --yes");
  StatuslineOwnershipError s{"claude-code", "k", "/h/.claude/statusline.sh", true, true};
  EXPECT_EQ(s.RecoveryCommand({}), "zv kit init k --target claude-code --global --force --yes");
}

// Each row pairs a finished text with its full expected wording. Error() takes no extra words,
// Message() puts the caller's words into the command, and Problem() gives only the clause that
// says what is wrong with the file.
TEST(OwnershipErrors, MessagesAsTable) {
  struct Case {
    std::string got;
    std::string want;
  };
  HookRuntimeCollisionError plain{"codex", "k", "untracked", "hooks/lib/run.js", false, false};
  // Unlike the plain collision above, this one concerns a modified owned file, and its message
  // must end with the warning that modified managed files are overwritten.
  HookRuntimeCollisionError refresh{"codex", "k", "modified owned", "hooks/lib/run.js", true, true};
  // The kit name goes into the command unchanged, so a placeholder such as "<kit>" appears there
  // without quoting.
  RuntimeMarkerOwnershipError unowned{"codex", "<kit>", "/p/.codex/hooks/.zolvane-runtime.json",
                                      false,   false,   false};
  RuntimeMarkerOwnershipError crlf_claude{"claude-code", "k", "/p/m", true, true, true};
  RuntimeMarkerOwnershipError crlf_codex{"codex", "k", "/p/m", false, true, true};
  StatuslineOwnershipError status{"claude-code", "k", "/h/s.sh", false, false};
  // Differs from the value above only in its last flag, which turns "is not owned by" into "has
  // foreign or modified content".
  StatuslineOwnershipError status_mod{"claude-code", "k", "/h/s.sh", false, true};
  const Case cases[] = {
      {plain.Error(),
       "codex emitter: preserving untracked native hook runtime dependency "
       "\"hooks/lib/run.js\" would create a mixed-version hook runtime; no runtime files were "
       "changed. Re-run with --force to replace selected-kit collisions"},
      {refresh.Message({"--channel", "beta"}),
       "codex emitter: preserving modified owned native hook runtime dependency "
       "\"hooks/lib/run.js\" would create a mixed-version hook runtime; no runtime files were "
       "changed. Run `zv kit init k --target codex --global --channel beta --force --yes` to "
       "create a recovery snapshot and replace selected-kit collisions; this overwrites "
       "modified Zolvane-managed files"},
      {unowned.Error(),
       "codex emitter: runtime marker \"/p/.codex/hooks/.zolvane-runtime.json\" is not owned by "
       "an Zolvane install; run `zv kit init <kit> --target codex --force --yes` to create a "
       "recovery snapshot and replace it"},
      {crlf_claude.Problem(),
       "has foreign or modified content (the file has Windows (CRLF) line endings, which Git "
       "for Windows writes on checkout when core.autocrlf=true; keep Zolvane runtime files LF "
       "with a `.gitattributes` rule such as `.claude/** text=auto eol=lf`)"},
      {crlf_codex.Problem(),
       "has foreign or modified content (the file has Windows (CRLF) line endings, which Git "
       "for Windows writes on checkout when core.autocrlf=true; keep Zolvane runtime files LF "
       "with a `.gitattributes` rule such as `.codex/** text=auto eol=lf`)"},
      {status.Error(),
       "claude-code emitter: statusline target \"/h/s.sh\" is not owned by an Zolvane install; "
       "no runtime files were changed. Run `zv kit init k --target claude-code --force --yes` "
       "to create a recovery snapshot and replace it"},
      {status_mod.Problem(), "has foreign or modified content"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(OwnershipErrors, AreTypedErrorValues) {
  Error err = NewRuntimeMarkerOwnershipError({"codex", "k", "/p/m", true, true, false});
  EXPECT_EQ(err.Message(),
            "codex emitter: runtime marker \"/p/m\" has foreign or modified content; run `zv kit "
            "init k --target codex --global --force --yes` to create a recovery snapshot and "
            "replace it");
  // The typed error must still be found after a caller has added its own prefix, as code further
  // up the stack can hold only the wrapped form.
  const auto* rec = errors::As<RuntimeMarkerOwnershipError>(Errorf("kit init: {}", err));
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->Modified);
  // Having the typed value lets a caller rebuild the message with its own flags: the text is the
  // one checked above, with "--channel stable" added to the command.
  EXPECT_EQ(rec->Message({"--channel", "stable"}),
            "codex emitter: runtime marker \"/p/m\" has foreign or modified content; run `zv kit "
            "init k --target codex --global --channel stable --force --yes` to create a recovery "
            "snapshot and replace it");
  EXPECT_NE(errors::As<HookRuntimeCollisionError>(
                NewHookRuntimeCollisionError({"codex", "k", "untracked", "x", false, false})),
            nullptr);
  EXPECT_NE(errors::As<StatuslineOwnershipError>(
                NewStatuslineOwnershipError({"claude-code", "k", "/s", false, false})),
            nullptr);
}

TEST(RuntimeMarkerAdoptionNotice, NamesTheSnapshotOrTheRecovery) {
  // Stops at an open parenthesis; each case below supplies the closing remark about recovery.
  const std::string head =
      "codex emitter: adopted the runtime marker \"/p/m\": its bytes are exactly the marker "
      "Zolvane ships, but this kit's install record did not name it; the record names it now and "
      "no other file changed for it, so no action is needed (";
  // A snapshot id takes precedence, so the fourth argument must not show up in the notice.
  EXPECT_EQ(RuntimeMarkerAdoptionNotice("codex", "/p/m", "snap-1", "ignored"),
            head + "backup snap-1 holds the previous copy)");
  // With no snapshot id the fourth argument is used word for word, and when that is empty too a
  // fixed phrase fills the parentheses.
  EXPECT_EQ(RuntimeMarkerAdoptionNotice("codex", "/p/m", "", "run zv backups"),
            head + "run zv backups)");
  EXPECT_EQ(RuntimeMarkerAdoptionNotice("codex", "/p/m", "", ""),
            head + "no recovery snapshot was taken)");
}

TEST(LinkedRules, WarningsNameTheLinkAndTheUpdateCommand) {
  TempDir dir;
  zv::testing::WriteFile(dir.Join("real.md"), "rules\n");
  ASSERT_EQ(::symlink(dir.Join("real.md").c_str(), dir.Join("AGENTS.md").c_str()), 0);
  // symlink() doesn't require its target to exist, so this makes a link that leads nowhere.
  ASSERT_EQ(::symlink(dir.Join("gone.md").c_str(), dir.Join("dangling.md").c_str()), 0);

  EXPECT_EQ(LinkedLeaf(dir.Join("AGENTS.md")), std::make_pair(dir.Join("real.md"), true));
  // The link itself is examined, not what it points to, so a dangling link still reports its
  // target and true.
  EXPECT_EQ(LinkedLeaf(dir.Join("dangling.md")), std::make_pair(dir.Join("gone.md"), true));
  EXPECT_EQ(LinkedLeaf(dir.Join("real.md")), std::make_pair(std::string(), false));
  // A missing path gives the same result as a regular file, so callers can't tell the two apart
  // from this pair.
  EXPECT_EQ(LinkedLeaf(dir.Join("missing")), std::make_pair(std::string(), false));

  EXPECT_EQ(LinkedAgentsMDWarning("opencode", "/p/AGENTS.md", "shared.md", false),
            "opencode: kit rules were not merged into /p/AGENTS.md because it is a symbolic link "
            "(to shared.md) and Zolvane never writes through links; the link and its target are "
            "unchanged. To merge the rules, replace the link with a regular copy of its target, "
            "then run `zv update --yes`");
  // An empty target drops the "(to ...)" part, and the true flag adds --global to the suggested
  // update command.
  EXPECT_EQ(LinkedAgentsMDWarning("dsh", "/h/AGENTS.md", "", true),
            "dsh: kit rules were not merged into /h/AGENTS.md because it is a symbolic link and "
            "Zolvane never writes through links; the link and its target are unchanged. To merge "
            "the rules, replace the link with a regular copy of its target, then run `zv update "
            "--global --yes`");
  // No target is passed here: the function has to read the link on disk to name real.md, so this
  // case needs the real links made above.
  EXPECT_EQ(LinkedStaleAgentsMDWarning("dsh", dir.Join("AGENTS.md"), true),
            "dsh: the kit's previous rules section in " + dir.Join("AGENTS.md") +
                " was kept because the file is a symbolic link (to " + dir.Join("real.md") +
                ") and Zolvane never writes through links; the link and its target are "
                "unchanged. To remove the section, replace the link with a regular copy of its "
                "target, then run `zv update --global --yes`");
  // The section markers are repeated in the text, so the user can find the lines to delete by
  // hand.
  EXPECT_EQ(LinkedAgentsMDUninstallWarning("opencode", dir.Join("AGENTS.md"), "<!-- begin -->",
                                           "<!-- end -->"),
            "kit uninstall: opencode AGENTS.md " + dir.Join("AGENTS.md") +
                " is a symbolic link (to " + dir.Join("real.md") +
                "), so the kit's rules section in it was kept with its ownership index; Zolvane "
                "never writes through links. To remove the section, delete the lines from <!-- "
                "begin --> through <!-- end --> in the link target, or replace the link with a "
                "regular copy of its target and run the same `zv kit uninstall` command again");
}

TEST(UnprojectedMCPServers, CountsTheExportedServers) {
  EXPECT_EQ(UnprojectedMCPServersText("pi", "team", 2),
            "pi: 2 MCP server export(s) from kit \"team\" not installed: Zolvane has no pi MCP "
            "projection yet; add them with pi's own MCP configuration");
  // With nothing exported the text is empty, which a caller can take as no warning to show.
  EXPECT_EQ(UnprojectedMCPServersText("pi", "team", 0), "");
}

}  // namespace
}  // namespace zv::framework

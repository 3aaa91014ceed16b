/*
 * Checks what the trust command shows and how it probes a tool for its version. The quoting,
 * refused-caller and rendering tests work on pin entries built in memory. The probe test writes
 * small Python scripts into a temporary directory and really runs them, so it needs an interpreter
 * at /usr/bin/python3.
 */
#include "commands/secretscmd/trust.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::secretscmd {
namespace {

// A full fingerprint is the prefix plus 64 hex digits. The tests set these against shorter or
// empty values, which the views do not count as fingerprints.
const std::string kFpA = "sha256:" + std::string(64, 'a');
const std::string kFpB = "sha256:" + std::string(64, 'b');

TEST(SecretsTrustView, ShellWordsForEachPlatform) {
  // Text is quoted only when the platform needs it, and empty text becomes an empty pair of quotes
  // so the argument isn't lost. On Linux a single quote closes the string, adds an escaped quote
  // and reopens it. On Windows inner quotes are doubled, and a backslash alone needs no quoting.
  struct Case {
    std::string platform, text, out;
  } cases[] = {
      {"linux", "/opt/claude/bin/claude", "/opt/claude/bin/claude"},
      {"linux", "/opt/my tools/claude", "'/opt/my tools/claude'"},
      {"linux", "it's", "'it'\\''s'"},
      {"linux", "", "''"},
      {"linux", "C:\\x", "'C:\\x'"},
      {"windows", "C:\\Tools\\claude.exe", "C:\\Tools\\claude.exe"},
      {"windows", "C:\\My \"Tools\"", "\"C:\\My \"\"Tools\"\"\""},
      {"windows", "", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuoteFor(c.platform, c.text), c.out) << c.platform << " " << c.text;
}

TEST(SecretsTrustView, TheLastRefusedCallerIsShownUnlessThePinCoversIt) {
  secrets::TrustEntry entry{"claude", {{"/opt/a/claude", kFpA, "", {}}}};
  struct Case {
    std::string path, fingerprint;
    bool shown;
  } cases[] = {
      {"/opt/a/claude", kFpA, false},
      {"/opt/a/claude", "", false},
      {"/opt/a/claude", "  " + std::string("SHA256:") + std::string(64, 'A'), false},
      {"/opt/a/claude", kFpB, true},
      {"/opt/b/claude", kFpA, true},
  };
  for (const Case& c : cases) {
    secrets::ObservedCaller o{c.path, c.fingerprint, {}};
    auto v = LastRefusedView("claude", &entry, o);
    EXPECT_EQ(v.has_value(), c.shown) << c.path << " " << c.fingerprint;
    if (v) {
      EXPECT_NE(v->command.find("zv secrets trust claude --refresh --path"), std::string::npos) << v->command;
    }
  }
  EXPECT_FALSE(LastRefusedView("claude", &entry, std::nullopt).has_value());
  // With no pin entry nothing can cover the caller, so even one that matched above is shown.
  EXPECT_TRUE(LastRefusedView("claude", nullptr, secrets::ObservedCaller{"/opt/a/claude", kFpA, {}}).has_value());
}

TEST(SecretsTrustView, RenderingsOfPinsAndHints) {
  secrets::TrustEntry entry{"claude", {{"", kFpA, "", {}}, {"/opt/b/claude", "sha256:short", "", {}}}};
  TrustView v = ViewOfEntry("claude", &entry);
  std::string plain = v.Text(nullptr);
  // A pin without a path prints "-", and a fingerprint is shortened to its first 12 hex digits.
  // The malformed "sha256:short" on the next pin prints as nothing, which leaves the trailing
  // space.
  EXPECT_NE(plain.find("[OK] pinned claude - aaaaaaaaaaaa\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("[OK] pinned claude /opt/b/claude \n"), std::string::npos) << plain;
  // One valid fingerprint among the two: the single-fingerprint hint.
  EXPECT_NE(plain.find("grant with `zv secrets grant <ref> --agent claude`"), std::string::npos) << plain;
  EXPECT_NE(WriteTrustedBinary("", kFpA, "").find("(any path with this name)"), std::string::npos);

  secrets::TrustEntry two{"claude", {{"/a/claude", kFpA, "", {}}, {"/b/claude", kFpB, "", {}}}};
  EXPECT_NE(ViewOfEntry("claude", &two).GrantHint().find("different fingerprints"), std::string::npos);
  secrets::TrustEntry none{"claude", {{"/a/claude", "", "", {}}}};
  EXPECT_NE(ViewOfEntry("claude", &none).GrantHint().find("records no fingerprint"), std::string::npos);

  TrustView unpinned = ViewOfEntry("claude", nullptr);
  auto j = unpinned.ToJSON();
  ASSERT_TRUE(j.ok());
  const json::Value* d = j->Get("data");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(j->GetString("kind"), "secrets.trust");
  EXPECT_FALSE(d->Get("pinned")->as_bool());
  EXPECT_TRUE(d->Get("binaries")->as_array().empty());
  // With no pins the binaries list is present but empty, while the path key is absent.
  EXPECT_EQ(d->Get("path"), nullptr);

  EXPECT_EQ(RemovedGrantsNote("claude", "zv secrets revoke --agent x --all", kFpA),
            "Grants written for this fingerprint are not changed. To revoke them as well, run `zv secrets revoke "
            "--agent x --all`.");
  EXPECT_NE(RemovedGrantsNote("claude", "", kFpA).find("still belongs to a binary that stays trusted"),
            std::string::npos);
  // An empty command means there is nothing to suggest, and the fingerprint then decides the
  // explanation: one still in use by another pin, or none recorded at all.
  EXPECT_NE(RemovedGrantsNote("claude", "", "").find("had no pinned fingerprint"), std::string::npos);
}

TEST(SecretsTrustView, TheVersionProbeSeesOnlyTheInheritedNamesAndKeepsOneLine) {
  testing::TempDir dir;
  std::string tool = dir.Join("claude");
  // The script prints the names of the variables it received. LC_CTYPE is skipped because Python
  // may set it itself at startup, which would look like an inherited name.
  testing::WriteFile(tool,
                     "#!/usr/bin/python3\n"
                     "import os, sys\n"
                     "names = sorted(k for k in os.environ if k != 'LC_CTYPE')\n"
                     "print('  tool ' + ','.join(names) + ' ' + 'x' * 300)\n"
                     "print('second line')\n");
  ::chmod(tool.c_str(), 0755);
  // Of the four variables only HOME and PATH get through. The leading blanks and the second line
  // are dropped, and the 15 characters before the x run plus its 300 are cut to 200.
  std::string hint = ProbeVersion(ctx::Context::Background(), tool,
                                  {"HOME=/home/u", "HTTP_PROXY=http://p", "ZV_CI_DECRYPT_KEY=k", "PATH=/x"});
  EXPECT_EQ(hint.rfind("tool HOME,PATH x", 0), 0u) << hint;
  EXPECT_EQ(hint.size(), 200u);

  std::string failing = dir.Join("failing");
  testing::WriteFile(failing, "#!/usr/bin/python3\nimport sys\nprint('1.0')\nsys.exit(1)\n");
  ::chmod(failing.c_str(), 0755);
  // The failing script does print "1.0", but a non-zero exit discards the output. A program that
  // cannot be started also gives an empty hint, not an error.
  EXPECT_EQ(ProbeVersion(ctx::Context::Background(), failing, {}), "");
  EXPECT_EQ(ProbeVersion(ctx::Context::Background(), dir.Join("missing"), {}), "");
}

}  // namespace
}  // namespace zv::secretscmd

// Black-box tests of `zv secrets export`: the metadata inventory with its
// rotation windows and grant counts, the destinations refused before
// anything is written, and the values only ever in a file that Debian's age
// opens with the passphrase typed at the terminal.
#include <unistd.h>

#include "blackbox/secrets_cli.h"
#include "platform/procx/procx.h"
#include "secrets/secrets/grants.h"

namespace {

using zv::json::Value;
using zv::testing::PtySession;
using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::WriteFile;

// The B_ and A_ refs used below hold these values, and both are registered in SetUp so that zv and
// AtPty search their output for them.
const std::string kToken = "sk_live_Zq81mWx4Hh7Tn2Lp0Vc9";
const std::string kOther = "ghp_Tm3kQ9vXw2Lr8Yb5Nc1Jd7Hs";
// Long enough to draw no short-passphrase warning, which the successful export below relies on. It
// is not registered as a secret, so the leak check does not look for it.
const std::string kPass = "an export passphrase for the auditor";

class SecretsExport : public zv::testing::SecretsCli {
 protected:
  void SetUp() override {
    SecretsCli::SetUp();
    // The base SetUp may have skipped the test, and its return does not end this function.
    if (IsSkipped()) return;
    Secret(kToken);
    Secret(kOther);
  }
  // The file lies outside the private home, so export sees these grants only when --grants-path
  // names it.
  std::string GrantsFile() const { return files.Join("grants.json"); }
  // Records an allow grant for ref. The agent character is repeated 64 times to form the
  // fingerprint, so calls with 'a' and 'b' stand for two different agents. Each call reopens the
  // same file, and the grants add up across calls.
  void Grant(const std::string& ref, char agent) {
    auto store = zv::secrets::GrantsStore::Open(GrantsFile());
    ASSERT_TRUE(store.ok());
    zv::secrets::Grant g;
    g.Scope.Ref = ref;
    g.Scope.Project = "default";
    g.Scope.Fingerprint = "sha256:" + std::string(64, agent);
    g.State = "allow";
    g.CreatedAt = std::chrono::system_clock::now();
    ASSERT_FALSE(store->Record(zv::ctx::Context::Background(), g));
  }
};

TEST_F(SecretsExport, TheInventoryCarriesRotationWindowsAndGrantCounts) {
  // An empty store is a success with its own text line, and in JSON an empty array rather than
  // null.
  RunResult empty = zv({"export"});
  EXPECT_EQ(empty.out, "(no secrets stored)\n");
  EXPECT_EQ(zv::json::Compact(*Json(zv({"export", "--json"}).out).Get("data")->Get("secrets")), "[]");

  // B_TOKEN is stored first and without a TTL, A_TOKEN second with 30d. The rows must come back in
  // name order, with 90 days as the default window.
  Store("B_TOKEN", kToken);
  ASSERT_EQ(Pipe({"set", "A_TOKEN", "--value=-", "--rotate-ttl", "30d"}, kOther).exit_code, 0);
  Grant("B_TOKEN", 'a');
  Grant("B_TOKEN", 'b');
  Grant("b_token", 'c');  // another ref, by case
  RunResult r = zv({"export", "--json", "--grants-path", GrantsFile()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value env = Json(r.out);
  EXPECT_EQ(env.GetString("kind"), "secrets.export");
  Value d = *env.Get("data");
  int64_t version = 0;
  d.Get("schema_version")->GetInt64(&version);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(d.GetString("backend"), "") << "no --backend was given";
  EXPECT_EQ(d.GetString("exported_at").back(), 'Z');
  const auto& rows = d.Get("secrets")->as_array();
  ASSERT_EQ(rows.size(), 2u);
  struct Want {
    std::string name;
    int64_t ttl, grants;
  } want[] = {{"A_TOKEN", 30, 0}, {"B_TOKEN", 90, 2}};
  for (size_t i = 0; i < rows.size(); ++i) {
    // grants starts at -1 so that a count that was never filled in cannot pass for the 0 expected
    // of A_TOKEN.
    int64_t ttl = 0, grants = -1;
    EXPECT_EQ(rows[i].GetString("name"), want[i].name);
    rows[i].Get("rotate_ttl_days")->GetInt64(&ttl);
    rows[i].Get("grant_count")->GetInt64(&grants);
    EXPECT_EQ(ttl, want[i].ttl) << want[i].name;
    EXPECT_EQ(grants, want[i].grants) << want[i].name;
    // Without --include-values the value key is absent altogether, not present and empty.
    EXPECT_EQ(rows[i].Get("value"), nullptr);
    EXPECT_EQ(rows[i].Get("rotated_at"), nullptr) << "never rotated";
  }
  // A grants file that was read without trouble leaves no notices key; the next test covers the
  // opposite case.
  EXPECT_EQ(env.Get("notices"), nullptr);

  RunResult table = zv({"export", "--grants-path", GrantsFile()});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // The header is compared whole because its spacing follows the widest cell: REF is padded to the
  // seven characters of B_TOKEN plus a gap of two. The rows hold creation times, so they are
  // matched only in part.
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')), "REF      CREATED               ROTATED  TTL(DAYS)  GRANTS");
  // The spacing follows the headings: never is padded to the seven of ROTATED plus two, giving
  // four spaces, and 90 to the nine of TTL(DAYS) plus two, giving nine.
  EXPECT_NE(table.out.find("  never    90         2\n"), std::string::npos) << table.out;

  // A plaintext file: the indented document, private, replaced on the
  // second run and said so.
  const std::string out = files.Join("inv/inventory.json");
  // The inv directory does not exist yet, so export has to create it, and the modes checked below
  // cover both the directory and the file.
  RunResult wrote = zv({"export", "--out", out, "--grants-path", GrantsFile()});
  ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
  EXPECT_EQ(wrote.out, "[OK] wrote " + out + ": 2 secrets, metadata only\n");
  EXPECT_EQ(Mode(out), 0600u);
  EXPECT_EQ(Mode(files.Join("inv")), 0700u);
  const std::string body = ReadFile(out);
  EXPECT_EQ(body.substr(0, 4), "{\n  ");
  EXPECT_EQ(body.back(), '\n');
  EXPECT_EQ(Json(body).Get("secrets")->as_array().size(), 2u);
  // With --out, --json changes what stdout carries: a receipt about the file, under its own kind,
  // instead of the inventory.
  RunResult again = zv({"export", "--out", out, "--json"});
  // The data is copied out because the parsed document is a temporary that ends with this
  // statement.
  Value receipt = *Json(again.out).Get("data");
  EXPECT_EQ(Json(again.out).GetString("kind"), "secrets.export.receipt");
  EXPECT_TRUE(receipt.Get("replaced")->as_bool());
  EXPECT_FALSE(receipt.Get("includedValues")->as_bool());

  // A name ending in .age suggests encryption, but without --include-values the file is plain
  // JSON. That earns a warning and not a refusal.
  RunResult age_named = zv({"export", "--out", files.Join("plain.age")});
  EXPECT_EQ(age_named.exit_code, 0) << age_named.err;
  EXPECT_NE(age_named.err.find("ends in .age but --include-values was not passed"), std::string::npos);
  EXPECT_EQ(ReadFile(files.Join("plain.age")).substr(0, 1), "{");
}

TEST_F(SecretsExport, AnUnreadableGrantsFileGivesZeroCountsAndSaysSo) {
  Store("B_TOKEN", kToken);
  WriteFile(GrantsFile(), "{ not json");
  RunResult r = zv({"export", "--json", "--grants-path", GrantsFile()});
  // Grant counts are extra information, so failing to read them must not fail the export.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value env = Json(r.out);
  int64_t grants = -1;
  env.Get("data")->Get("secrets")->as_array()[0].Get("grant_count")->GetInt64(&grants);
  EXPECT_EQ(grants, 0);
  // A count of 0 alone would look like a ref without grants. The notice in the JSON and the
  // warning on stderr are what tell the two apart.
  ASSERT_NE(env.Get("notices"), nullptr) << r.out;
  EXPECT_EQ(env.Get("notices")->as_array()[0].GetString("code"), "grant_counts_unavailable");
  EXPECT_EQ(env.Get("notices")->as_array()[0].GetString("message").rfind("grant counts unavailable: ", 0), 0u);
  EXPECT_NE(r.err.find("warning: secrets export: grant counts unavailable: "), std::string::npos) << r.err;
}

TEST_F(SecretsExport, DestinationsThatAreNotAPlainNewFileAreRefused) {
  Store("B_TOKEN", kToken);
  std::filesystem::create_directories(files.Join("folder.age"));
  WriteFile(files.Join("target.age"), "old\n");
  // The link points at an existing file with known content, so a write that followed it would show
  // up in target.age.
  ASSERT_EQ(::symlink(files.Join("target.age").c_str(), files.Join("link.age").c_str()), 0);
  struct Case {
    // The run is piped, so it would be refused for want of a terminal anyway; expecting these
    // messages proves that the destination is judged first. The device names are matched in any
    // case, with an extension or a space after them. NUL and /dev/null lack .age yet are reported
    // as devices, so that check precedes the suffix rule. The suffix must end the last path
    // component: v.age.json and folder.age/plain both fail.
    std::string out, message;
  } cases[] = {
      {"-", "--out - would write the encrypted export to stdout"},
      {"/dev/stdout", "--out /dev/stdout names a terminal or a standard stream, not a file"},
      {files.Join("NUL"), "names a Windows reserved device"},
      {files.Join("sub/COM1.age"), "names a Windows reserved device"},
      {files.Join("con .age"), "names a Windows reserved device"},
      {"/dev/null", "is a terminal or character device, not a file"},
      {files.Join("link.age"), "is a symlink; name a real file"},
      {files.Join("folder.age"), "is a directory, not a file"},
      {files.Join("v.age.json"), "must end in .age for --include-values"},
      {files.Join("folder.age/plain"), "must end in .age for --include-values"},
      {"", "--include-values requires --out <path>.age"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"export", "--include-values"};
    // The empty case stands for leaving --out off, not for passing an empty path.
    if (!c.out.empty()) args.insert(args.end(), {"--out", c.out});
    RunResult r = zv(args);
    EXPECT_EQ(r.exit_code, 2) << c.out << ": " << r.err;
    EXPECT_NE(r.err.find("secrets export: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.out << ": " << r.err;
  }
  EXPECT_EQ(ReadFile(files.Join("target.age")), "old\n") << "nothing written through the link";
  // A refused path must not leave its parent directory behind either.
  EXPECT_FALSE(Exists(files.Join("sub")));
  EXPECT_FALSE(Exists(files.Join("v.age.json")));

  // A good destination still needs the terminal: none, or --yes, is a
  // refusal with no file written.
  for (std::vector<std::string> extra : {std::vector<std::string>{}, std::vector<std::string>{"--yes", "--json"}}) {
    // ok.age satisfies every destination rule above, so only the missing terminal can cause the
    // refusal. --yes is tried as well because it must not stand in for the confirmation.
    std::vector<std::string> args = {"export", "--include-values", "--out", files.Join("ok.age")};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = zv(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("--include-values needs an interactive terminal on stdin and stderr"), std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(files.Join("ok.age")));
  }
}

TEST_F(SecretsExport, IncludeValuesAtATerminalWritesAnAgeFileThatAgeOpens) {
  auto age = zv::procx::LookPath("age");
  // Decrypting with a separate program shows that the file follows the age format and is not
  // merely readable by zv itself.
  if (!age.ok()) GTEST_SKIP() << "needs age (scripts/setup-deps.sh)";
  Store("B_TOKEN", kToken);
  Store("A_OTHER", kOther);
  // The upper-case extension is accepted, so the .age rule ignores case.
  const std::string out = files.Join("v.AGE");

  // Declined or mismatched: nothing is written.
  struct Refusal {
    // Prompts are answered in order, and the list stops where zv is expected to give up. "yep" is
    // not a yes, and \x04 is Ctrl-D, which ends input: at the confirmation it counts as no, at the
    // passphrase as nothing entered. Three spaces typed twice do match, so that case reaches the
    // rule against an empty passphrase.
    std::vector<std::pair<std::string, std::string>> answers;
    std::string message;
  } refusals[] = {
      {{{"? [y/N]: ", "yep"}}, "--include-values was declined at the confirmation prompt; nothing was written"},
      {{{"? [y/N]: ", "y"}, {"Choose an export passphrase", kPass}, {"Confirm export passphrase", kPass + "x"}},
       "the two passphrases did not match; nothing was written"},
      {{{"? [y/N]: ", "y"}, {"Choose an export passphrase", "   "}, {"Confirm export passphrase", "   "}},
       "the passphrase must not be empty; nothing was written"},
      {{{"? [y/N]: ", "\x04"}}, "--include-values was declined at the confirmation prompt; nothing was written"},
      {{{"? [y/N]: ", "y"}, {"Choose an export passphrase", "\x04"}}, "no passphrase was entered; nothing was written"},
  };
  for (const Refusal& c : refusals) {
    RunResult r = AtPty({"export", "--include-values", "--out", out}, c.answers);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // Checked after each refusal, and also needed later: if the file existed, the next run would
    // show the replace prompt instead of the one it waits for.
    EXPECT_FALSE(Exists(out));
  }

  // --yes is passed, yet the prompt must still appear and be answered. The answer " YES " shows
  // that case and surrounding spaces do not matter.
  RunResult r = AtPty({"export", "--include-values", "--out", out, "--yes"},
                      {{"Encrypt the plaintext of every stored secret to " + out + "? [y/N]: ", " YES "},
                       {"Choose an export passphrase", kPass},
                       {"Confirm export passphrase", kPass}});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("wrote " + out + ": 2 secrets, values included, age-encrypted"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("passphrase is short"), std::string::npos);
  EXPECT_EQ(Mode(out), 0600u);
  // A file in age's armored text form would begin differently, so matching this prefix at position
  // 0 pins the binary form as well as the passphrase recipient.
  const std::string sealed = ReadFile(out);
  EXPECT_EQ(sealed.rfind("age-encryption.org/v1\n-> scrypt ", 0), 0u) << "binary age with one scrypt recipient";
  EXPECT_EQ(sealed.find(kToken), std::string::npos);
  // The values left the store: the ledger says so, and the refused tries
  // above left no such row.
  RunResult audit = zv({"audit", "--json"});
  ASSERT_EQ(audit.exit_code, 0) << audit.err;
  // The second search starts one past the first hit, so together the two demand exactly one row
  // for one success after five refusals.
  size_t row_at = audit.out.find("\"secrets export --include-values\"");
  EXPECT_NE(row_at, std::string::npos) << audit.out;
  EXPECT_EQ(audit.out.find("\"secrets export --include-values\"", row_at + 1), std::string::npos) << audit.out;

  // AtPty cannot be used here: it runs zv with "secrets" in front of the arguments, and its leak
  // check would fail on output that is meant to contain the values.
  RunOptions o;
  o.program = *age;
  PtySession dec(home.home(), {"-d", out}, o);
  ASSERT_TRUE(dec.WaitFor("passphrase")) << dec.Seen();
  dec.Type(kPass + "\r");
  RunResult plain = dec.Finish();
  ASSERT_EQ(plain.exit_code, 0) << plain.out;
  // The terminal text also holds age's passphrase prompt, so parsing starts where the document
  // does. The match has no line breaks or indentation, unlike the plaintext file written by --out.
  size_t at = plain.out.find("{\"schema_version\":1,");
  ASSERT_NE(at, std::string::npos) << "the compact document";
  Value doc = Json(plain.out.substr(at));
  const auto& rows = doc.Get("secrets")->as_array();
  ASSERT_EQ(rows.size(), 2u);
  // Name order again: A_OTHER was stored second but comes first.
  EXPECT_EQ(rows[0].GetString("name"), "A_OTHER");
  EXPECT_EQ(rows[0].GetString("value"), kOther);
  EXPECT_EQ(rows[1].GetString("value"), kToken);

  // Replacing says so in its prompt and its summary; a short passphrase is
  // worth a warning only.
  RunResult again = AtPty({"export", "--include-values", "--out", out},
                          {{"Replace existing " + out + " with an age-encrypted export of every stored secret? [y/N]: ", "y"},
                           {"Choose an export passphrase", "short-pass1"},
                           {"Confirm export passphrase", "short-pass1"}});
  // This run overwrites the file under a new passphrase, so it has to follow the decryption above,
  // which relies on kPass.
  ASSERT_EQ(again.exit_code, 0) << again.out;
  // The eleven characters of short-pass1 draw the warning, yet the export still completes with
  // exit 0.
  EXPECT_NE(again.out.find("warning: that passphrase is short"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("replaced " + out), std::string::npos) << again.out;
}

}  // namespace

// Black-box tests of `zv secrets` over the default keychain backend, on a
// private session bus with gnome-keyring's Secret Service.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "secrets/secrets/index.h"
#include "support/keyring_standin.h"
#include "support/pty_session.h"
#include "support/testenv.h"

namespace {

using zv::json::Value;
using zv::testing::PtySession;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::ScopedHome;
using zv::testing::StandIn;
using zv::testing::WriteFile;

// Values the tests store; none may ever show up where a value does not
// belong.
const std::string kToken = "sk_live_Zq81mWx4Hh7Tn2Lp0Vc9";
// The two provider-like values differ in prefix and in their last four characters, so a hint such
// as ghp_ with d7Hs tells which one is stored.
const std::string kOther = "ghp_Tm3kQ9vXw2Lr8Yb5Nc1Jd7Hs";
const std::string kTyped = "typed-at-the-prompt-77Gh2Kd";

// Drives the zv program as a user would and reads back its output, its exit status and the index
// file. The bus with its keyring is shared by the whole suite, while the home, and with it the
// index, is new for each test. A value may therefore outlive the test that stored it, although no
// later index names it.
class Secrets : public ::testing::Test {
 protected:
  // Started once for the suite; each test reaches it through the address that Opts() puts in the
  // environment.
  static void SetUpTestSuite() { bus_ = new StandIn(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    // The skip has to come from SetUp itself, since that is what keeps the test body from running
    // without a keyring.
    if (!bus_->missing().empty()) GTEST_SKIP() << "needs " << bus_->missing();
    // TMPDIR points at this folder in Opts(), so it has to exist before the first command runs.
    std::filesystem::create_directories(home.home() + "/tmp");
  }
  // The bus address is overwritten on purpose, so that no run can reach another session's keyring.
  // The other two are defaults that a caller's own values win over.
  RunOptions Opts(RunOptions o = {}) {
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    o.env.emplace("NO_COLOR", "1");  // terminal runs print plain text
    // The memory backend keeps its index in the temporary folder.
    o.env.emplace("TMPDIR", home.home() + "/tmp");
    return o;
  }
  // Puts the group name first, so args[1] is the subcommand in the leak message. Each run made
  // through here has both streams checked for the stored values.
  RunResult zv(std::vector<std::string> args, RunOptions o = {}) {
    args.insert(args.begin(), "secrets");
    RunResult r = zv::testing::RunZv(home.home(), args, Opts(std::move(o)));
    NoValueIn(r.out + r.err, args);
    return r;
  }
  // For commands that read the value from standard input, which --value=- asks for.
  RunResult Pipe(std::vector<std::string> args, const std::string& in) {
    RunOptions o;
    o.stdin_data = in;
    return zv(std::move(args), o);
  }
  // Terminal sessions start zv without going through zv(), so they need the group name added here,
  // and their output needs its own leak checks.
  std::vector<std::string> Args(std::vector<std::string> a) {
    a.insert(a.begin(), "secrets");
    return a;
  }
  // Stores a value under ref through `secrets set`.
  void Store(const std::string& ref, const std::string& value) {
    RunResult r = Pipe({"set", ref, "--value=-"}, value);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::string Index() const { return home.zolvane_home() + "/secrets/index.json"; }
  // Returns the raw bytes, so that a before and after comparison notices any rewrite, even one
  // with the same meaning. A missing index reads as an empty string.
  std::string IndexText() const {
    std::ifstream in(Index(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Text that does not parse fails the test and yields an empty Value.
  Value Json(const std::string& text) {
    auto v = zv::json::Decode(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : Value();
  }
  // Edits the index the way another device's sync or the passing of time
  // would, through the index's own writer.
  void EditEntry(const std::string& ref,
                 const std::function<void(zv::secrets::IndexEntry&)>& edit) {
    auto st = zv::secrets::LoadIndexForWrite(Index());
    ASSERT_TRUE(st.ok()) << st.error().Message();
    // The pointer leads into st->doc, so the edit changes the loaded document in place and has to
    // come before the commit.
    zv::secrets::IndexEntry* e = zv::secrets::Find(st->doc, ref);
    ASSERT_NE(e, nullptr) << ref;
    edit(*e);
    // The sequence number is advanced before the commit, as one write of the index. CommitIndex
    // returns something that tests true on failure, hence the ASSERT_FALSE below.
    ASSERT_TRUE(zv::secrets::NextSeq(*st).ok());
    ASSERT_FALSE(zv::secrets::CommitIndex(*st));
  }
  // No stored value in the output of a command that does not reveal, nor in
  // any file under the home (the values live in the keyring only).
  void NoValueIn(const std::string& text, const std::vector<std::string>& args) {
    // Only the flag exempts a run, wherever it stands among the arguments. A refused --reveal is
    // therefore not checked here either.
    bool reveal = std::find(args.begin(), args.end(), "--reveal") != args.end();
    if (reveal) return;
    for (const std::string& v : {kToken, kOther, kTyped})
      EXPECT_EQ(text.find(v), std::string::npos) << "value leaked by secrets " << args[1];
  }
  // Reads each regular file under the home, the index and its neighbours included. It is called at
  // the end of a test, when the commands have written what they are going to write.
  void NoValueInHome() {
    for (const auto& f : std::filesystem::recursive_directory_iterator(home.home())) {
      if (!f.is_regular_file()) continue;
      std::string body = zv::testing::ReadFile(f.path().string());
      for (const std::string& v : {kToken, kOther, kTyped})
        EXPECT_EQ(body.find(v), std::string::npos) << f.path();
    }
  }

  // Static because it belongs to the suite; the two members below are built anew for each test.
  static StandIn* bus_;
  ScopedHome home;
  zv::testing::TempDir files;  // value files, outside the home
};
StandIn* Secrets::bus_ = nullptr;

TEST_F(Secrets, SetByPipeFileAndPromptThenGetShowsOnlyTheHint) {
  RunResult piped = Pipe({"set", "API", "--value=-"}, kToken);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, "[OK] stored API\n");

  // The line feed is there to show two things later: it is stored as part of the value, yet the
  // hint still ends in d7Hs.
  WriteFile(files.Join("value.txt"), kOther + "\n");
  RunResult filed = zv({"set", "GH", "--value-file", files.Join("value.txt"), "--json"});
  ASSERT_EQ(filed.exit_code, 0) << filed.err;
  Value env = Json(filed.out);
  EXPECT_EQ(env.GetString("kind"), "secrets.set");
  EXPECT_EQ(env.Get("data")->GetString("ref"), "GH");
  EXPECT_EQ(env.Get("data")->Get("rotatedAt"), nullptr) << "a first store has no rotation time";

  {
    PtySession pty(home.home(), Args({"set", "TYPED"}), Opts());
    // Waiting for the prompt comes before the look at the terminal settings, because echo is
    // switched off only once zv is about to read.
    ASSERT_TRUE(pty.WaitFor("Enter value (input hidden, not echoed to the terminal): "))
        << pty.Seen();
    EXPECT_EQ(pty.Settings().c_lflag & ECHO, 0u) << "echo is off while the value is typed";
    // A carriage return is what the Enter key sends. It ends the input and does not become part of
    // the value.
    pty.Type(kTyped + "\r");
    RunResult r = pty.Finish();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("stored TYPED"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kTyped), std::string::npos) << "the typed value is never echoed";
    // The settings are read again after the process has ended, since a terminal left without echo
    // would hide whatever the user types next.
    EXPECT_NE(pty.Settings().c_lflag & ECHO, 0u) << "echo is back after the read";
  }

  RunResult got = zv({"get", "API"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  // The three escaped bytes are the UTF-8 form of the ellipsis. The literal is split after them
  // because a hex escape would otherwise take in the 0 that follows.
  EXPECT_EQ(got.out,
            "API: [redacted]  hint: sk_live_\xE2\x80\xA6"
            "0Vc9\n");
  // For four characters, a prefix and the last four would give the whole value away, so a short
  // value gets no hint.
  ASSERT_EQ(Pipe({"set", "PIN", "--value=-"}, "1234").exit_code, 0);
  EXPECT_EQ(zv({"get", "PIN"}).out, "PIN: [redacted]  hint: none (short value)\n");
  Value js = Json(zv({"get", "GH", "--json"}).out);
  EXPECT_EQ(js.Get("data")->GetString("hint"),
            "ghp_\xE2\x80\xA6"
            "d7Hs");
  EXPECT_FALSE(js.Get("data")->Get("revealed")->as_bool());
  // Without --reveal the value member is left out altogether, not written as null.
  EXPECT_EQ(js.Get("data")->Get("value"), nullptr);

  // The bytes stored are the bytes given: the file's line feed included,
  // the prompt's carriage return not.
  struct Reveal {
    // The wanted text holds carriage returns because the terminal turns each line feed into a
    // pair. API has one pair, from the line end zv prints; GH has two, as its stored value ends in
    // a line feed of its own.
    std::string ref, want;
  } reveals[] = {{"API", "API: " + kToken + "\r\n"},
                 {"GH", "GH: " + kOther + "\r\n\r\n"},
                 {"TYPED", "TYPED: " + kTyped + "\r\n"}};
  for (const Reveal& rv : reveals) {
    PtySession pty(home.home(), Args({"get", rv.ref, "--reveal"}), Opts());
    ASSERT_TRUE(pty.WaitFor("? [y/N]: ")) << pty.Seen();
    // The answer carries spaces and capitals to show that it is trimmed and compared without
    // regard to case.
    pty.Type("  YES \r");
    RunResult r = pty.Finish();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(rv.want), std::string::npos) << r.out;
  }
  {
    PtySession pty(home.home(), Args({"get", "API", "--reveal"}), Opts());
    ASSERT_TRUE(pty.WaitFor("? [y/N]: "));
    pty.Type("n\r");
    RunResult r = pty.Finish();
    // Declining is not an error: the command ends with 0 and prints the same hint line as a plain
    // get.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("API: [redacted]  hint: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kToken), std::string::npos);
  }
  NoValueInHome();
}

TEST_F(Secrets, AnInterruptedPromptRestoresEchoAndStoresNothing) {
  PtySession pty(home.home(), Args({"set", "HALF"}), Opts());
  ASSERT_TRUE(pty.WaitFor("Enter value (input hidden")) << pty.Seen();
  EXPECT_EQ(pty.Settings().c_lflag & ECHO, 0u);
  // No Enter is sent, so the interrupt arrives in the middle of the input, while echo is still
  // off.
  pty.Type("part-of-a-value\x03");
  RunResult r = pty.Finish();
  // 130 is 128 plus 2, the number of the interrupt signal.
  EXPECT_EQ(r.exit_code, 130) << r.out;
  EXPECT_NE(pty.Settings().c_lflag & ECHO, 0u) << "echo is restored after an interrupt";
  EXPECT_EQ(r.out.find("part-of-a-value"), std::string::npos);
  // Only the index is asked here, and it must hold no entry for the unfinished set.
  EXPECT_EQ(Json(zv({"list", "--json"}).out).Get("data")->as_array().size(), 0u);
}

TEST_F(Secrets, ListRowsAndTheRotationFooter) {
  EXPECT_EQ(zv({"list"}).out, "(no secrets stored)\n");
  EXPECT_EQ(zv::json::Compact(*Json(zv({"list", "--json"}).out).Get("data")), "[]");
  ASSERT_EQ(Pipe({"set", "A_FRESH", "--value=-"}, kToken).exit_code, 0);
  ASSERT_EQ(Pipe({"set", "B_OLD", "--value=-", "--rotate-ttl", "7d"}, "short").exit_code, 0);
  ASSERT_EQ(Pipe({"set", "C_EXPOSED", "--value=-"}, kOther).exit_code, 0);
  ASSERT_EQ(Pipe({"set", "D_OLD", "--value=-"}, "tiny").exit_code, 0);
  auto now = std::chrono::system_clock::now();
  // Ten days is past the seven-day window given to B_OLD when it was stored.
  EditEntry("B_OLD", [&](auto& e) { e.created_at = now - std::chrono::hours(24 * 10); });
  // D_OLD was stored with no window of its own, so 91 days must be past the one that applies by
  // default.
  EditEntry("D_OLD", [&](auto& e) { e.created_at = now - std::chrono::hours(24 * 91); });
  EditEntry("C_EXPOSED", [&](auto& e) {
    // C_EXPOSED is both old and exposed. The footer must name it once, under the exposure warning,
    // which is why the second line counts 2 secrets and not 3.
    e.created_at = now - std::chrono::hours(24 * 200);
    e.exposed_at = now;
  });

  RunResult plain = zv({"list"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // The whole output is compared, so the order by ref, the singular and plural forms and the
  // closing advice are all fixed here.
  EXPECT_EQ(plain.out,
            "A_FRESH  hint: sk_live_\xE2\x80\xA6"
            "0Vc9\n"
            "B_OLD  hint: none (short value)\n"
            "C_EXPOSED  hint: ghp_\xE2\x80\xA6"
            "d7Hs\n"
            "D_OLD  hint: none (short value)\n"
            "[!] 1 secret is readable by a removed device; rotate at the provider: C_EXPOSED\n"
            "2 secrets are past a rotation window: B_OLD, D_OLD\n"
            "  rotate with: zv secrets rotate <ref>\n");

  // The data is copied out because the parsed document is a temporary that is gone at the end of
  // this statement.
  Value rows = *Json(zv({"list", "--json"}).out).Get("data");
  ASSERT_EQ(rows.as_array().size(), 4u);
  struct Want {
    std::string ref;
    bool hint, needs;
  } want[] = {{"A_FRESH", true, false},
              {"B_OLD", false, true},
              {"C_EXPOSED", true, true},
              {"D_OLD", false, true}};
  // The rows come in the order of the refs, so position alone pairs a row with what is wanted of
  // it.
  for (size_t i = 0; i < 4; ++i) {
    const Value& row = rows.as_array()[i];
    EXPECT_EQ(row.GetString("ref"), want[i].ref);
    ASSERT_NE(row.Get("hint"), nullptr) << "hint is always written";
    // The hint member is present in each row; for a short value it is null, and hintReason says
    // why.
    EXPECT_EQ(!row.Get("hint")->is_null(), want[i].hint) << want[i].ref;
    EXPECT_EQ(row.Get("needsRotation")->as_bool(), want[i].needs) << want[i].ref;
  }
  EXPECT_EQ(rows.as_array()[1].GetString("hintReason"), "short value");
  EXPECT_EQ(rows.as_array()[1].Get("rotateTtlDays")->number_text(), "7");
  EXPECT_NE(rows.as_array()[2].Get("exposedAt"), nullptr);

  // A ref that arrived with a control character prints escaped, and as
  // stored in JSON; hints turned off in config.yaml show as such.
  EditEntry("D_OLD", [](auto& e) { e.ref = "D_\x1b[2Jref"; });
  // Turning hints off takes effect on the next run, with no change to the stored entries.
  WriteFile(home.zolvane_home() + "/config.yaml", "secrets:\n  hints: false\n");
  RunResult off = zv({"list"});
  EXPECT_NE(off.out.find("A_FRESH  hint: none (disabled by config)\n"), std::string::npos) << off.out;
  EXPECT_NE(off.out.find("D_\\x1b[2Jref  hint: none (disabled by config)\n"), std::string::npos) << off.out;
  // A raw escape byte would let a stored ref send commands to the reader's terminal; this one
  // would clear the screen.
  EXPECT_EQ(off.out.find('\x1b'), std::string::npos);
  Value raw = *Json(zv({"list", "--json"}).out).Get("data");
  // JSON keeps the ref exactly as stored, since the encoding itself escapes the control byte and
  // the reader gets it back after parsing.
  EXPECT_EQ(raw.as_array()[3].GetString("ref"), "D_\x1b[2Jref");
  EXPECT_EQ(raw.as_array()[3].GetString("hintReason"), "disabled by config");
  std::filesystem::remove(home.zolvane_home() + "/config.yaml");

  // A rotation clears the mark.
  ASSERT_EQ(Pipe({"rotate", "C_EXPOSED", "--value=-"}, kOther + "2").exit_code, 0);
  // The entry was also set back 200 days, so the false here shows that a rotation ends the reason
  // based on age as well as the exposure.
  EXPECT_FALSE(
      Json(zv({"list", "--json"}).out).Get("data")->as_array()[2].Get("needsRotation")->as_bool());
}

TEST_F(Secrets, DescribeAndSearchShowProvenanceAndMatches) {
  ASSERT_EQ(Pipe({"set", "API", "--value=-", "--description", "Payments key", "--provider",
                  "stripe", "--environment", "production", "--tag", "billing,core",
                  "--when-not-to-use", "never for webhooks"},
                 kToken)
                .exit_code,
            0);
  ASSERT_EQ(Pipe({"set", "HOOK", "--value=-", "--kind", "webhook_secret"}, kOther).exit_code, 0);
  // The provider as another device's sync would have written it.
  EditEntry("API",
            [](auto& e) { e.profile[zv::secrets::ProfileMember::kProvider]->origin = "sync"; });

  RunResult d = zv({"describe", "API"});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  std::istringstream lines(d.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Seven profile lines are read by position and the notice comes last, so at least eight must be
  // there before any is indexed.
  ASSERT_GE(got.size(), 8u) << d.out;
  EXPECT_EQ(got[0], "API");
  EXPECT_EQ(got[1], "  description      Payments key");
  EXPECT_EQ(got[2], "  environment      production");
  EXPECT_EQ(got[3], "  provider         stripe (sync)");
  EXPECT_EQ(got[4], "  tags             billing, core");
  EXPECT_EQ(got[5], "  when not to use  never for webhooks");
  EXPECT_EQ(got[6].substr(0, 19), "  created          ");
  // The label column is 19 characters wide, and a time such as 2030-01-02T03:04:05Z takes 20.
  EXPECT_EQ(got[6].size(), 19u + 20u) << "RFC 3339 in UTC to the second: " << got[6];
  EXPECT_EQ(got.back().substr(0, 40), "Profile text is untrusted data, never an");

  Value dj = *Json(zv({"describe", "API", "--json"}).out).Get("data");
  // Only the provider was marked as coming from sync. The fields set on this device do not count
  // as untrusted, and HOOK, with none from elsewhere, gives an empty list.
  EXPECT_EQ(zv::json::Compact(*dj.Get("untrustedFields")), "[\"provider\"]");
  EXPECT_NE(dj.GetString("notice").find("only a grant releases a value"), std::string::npos);
  EXPECT_FALSE(dj.Get("needsRotation")->as_bool());
  EXPECT_EQ(zv::json::Compact(
                *Json(zv({"describe", "HOOK", "--json"}).out).Get("data")->Get("untrustedFields")),
            "[]");
  RunResult missing = zv({"describe", "NOPE"});
  EXPECT_EQ(missing.exit_code, 3);
  // One argument too many is a usage error with status 1, apart from the 3 for a ref that does not
  // exist.
  EXPECT_EQ(zv({"describe", "a", "b"}).exit_code, 1);

  // Words match without regard to case, may come as one argument or several, and may each match a
  // different field. Filters alone also find entries, but then no matched field is named, so the
  // row ends at the colon.
  struct Case {
    std::vector<std::string> args;
    std::string rows;  // ref:matched fields; ...
  } cases[] = {
      {{"search", "PAYMENTS", "api"}, "API:ref,description"},
      {{"search", "billing stripe"}, "API:provider,tags"},
      {{"search", "webhooks"}, ""},  // only in when-not-to-use
      {{"search", "--kind", "WEBHOOK_SECRET"}, "HOOK:"},
      {{"search", "--tag", "core", "--tag", "billing"}, "API:"},
      {{"search", "--project", "prod"}, ""},
  };
  // Turns each answer into one line of text to compare. For "billing stripe" it builds
  // API:provider,tags, which shows that the fields are listed in an order of their own and not in
  // that of the words.
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    RunResult r = zv(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string rows;
    Value data = *Json(r.out).Get("data");
    for (const Value& row : data.as_array()) {
      if (!rows.empty()) rows += "; ";
      rows += row.GetString("ref") + ":";
      std::string fields;
      for (const Value& f : row.Get("matchedFields")->as_array())
        fields += (fields.empty() ? "" : ",") + f.as_string();
      rows += fields;
      // Search rows carry these two members for each hit, so a caller can judge a secret without a
      // second command.
      EXPECT_NE(row.Get("needsRotation"), nullptr);
      EXPECT_NE(row.Get("hint"), nullptr);
    }
    EXPECT_EQ(rows, c.rows) << c.args[1];
  }
  EXPECT_EQ(zv({"search", "billing"}).out,
            "API  env=production  provider=stripe (sync)  tags=billing,core  description=Payments "
            "key  hint: "
            "sk_live_\xE2\x80\xA6"
            "0Vc9  [matched: tags]\n");
  EXPECT_EQ(zv({"search", "nothing-like-this"}).out, "(no matching secrets)\n");
  // Blank words count as no words, and a search with neither words nor filters is refused instead
  // of listing everything.
  for (std::vector<std::string> blank : {std::vector<std::string>{"search"}, {"search", "   "}})
    EXPECT_EQ(zv(blank).exit_code, 2);
}

TEST_F(Secrets, AnnotateRotateAndDelete) {
  ASSERT_EQ(Pipe({"set", "API", "--value=-"}, kToken).exit_code, 0);
  ASSERT_EQ(Pipe({"set", "GH", "--value=-"}, kOther).exit_code, 0);

  RunResult first = zv({"annotate", "API", "--owner", "payments team", "--tag", "billing"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The summary shows the tags but not the owner; the JSON answer below is where the owner is
  // checked.
  EXPECT_EQ(first.out, "[OK] annotated API  tags=billing\n");
  // Kept to compare with the file after the repeated patch. Equal bytes mean that neither the
  // sequence number nor any time was touched.
  std::string once = IndexText();
  RunResult again =
      zv({"annotate", "API", "--owner", "payments team", "--tag", "billing", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(IndexText(), once) << "the same patch again writes nothing";
  Value meta = *Json(again.out).Get("data");
  EXPECT_EQ(meta.Get("profile")->Get("owner")->GetString("origin"), "local");
  EXPECT_EQ(meta.Get("profile")->Get("owner")->GetString("by"), "cli");
  // An empty --tag removes the tags instead of storing an empty one.
  EXPECT_EQ(zv({"annotate", "API", "--tag", ""}).out, "[OK] annotated API  (no profile)\n");

  // Profile text is shown by list-like commands, so a description holding a secret value must be
  // refused. The leak check in zv() also makes sure that the refusal does not repeat the value.
  for (const std::string& text : {"key " + kToken, "see " + kOther}) {
    std::string before = IndexText();
    RunResult r = zv({"annotate", "API", "--description", text});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(IndexText(), before);
  }
  EXPECT_EQ(zv({"annotate", "NOPE", "--owner", "x"}).exit_code, 3);
  EXPECT_EQ(zv({"annotate", "a/b", "--owner", "x"}).exit_code, 2) << "an invalid ref is an invalid argument";

  // A missing ref fails before any value is asked for or read.
  {
    // A terminal is used here because only there would rotate ask for a value; the missing ref has
    // to end the command before that prompt.
    PtySession pty(home.home(), Args({"rotate", "NOPE"}), Opts());
    RunResult r = pty.Finish();
    EXPECT_EQ(r.exit_code, 3) << r.out;
    EXPECT_EQ(r.out.find("Enter value"), std::string::npos) << r.out;
  }
  EXPECT_EQ(Pipe({"rotate", "NOPE", "--value=-"}, kToken).exit_code, 3);
  RunResult lit = zv({"rotate", "API", "--value=abc", "--json"});
  EXPECT_EQ(lit.exit_code, 2);
  // rfind with position 0 yields 0 only if the message starts with this text, so the command's
  // name must come first.
  EXPECT_EQ(
      Json(lit.err).GetString("error").rfind("secrets rotate: --value=<literal> is rejected", 0),
      0u)
      << lit.err;

  // The new value still contains kOther, so the leak checks cover it too, while its different
  // ending shows below that the hint is worked out again.
  RunResult rotated = Pipe({"rotate", "API", "--value=-", "--json"}, kOther + "-next");
  ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
  std::string at = Json(rotated.out).Get("data")->GetString("rotatedAt");
  EXPECT_FALSE(at.empty());
  Value described = *Json(zv({"describe", "API", "--json"}).out).Get("data");
  // The time reported by rotate must be the one stored, not a second reading of the clock.
  EXPECT_EQ(described.GetString("rotatedAt"), at);
  EXPECT_EQ(described.GetString("creator"), "cli");
  EXPECT_EQ(zv({"get", "API"}).out,
            "API: [redacted]  hint: ghp_\xE2\x80\xA6"
            "next\n");

  EXPECT_EQ(zv({"delete", "API"}).out, "[OK] deleted API\n");
  RunResult second = zv({"delete", "API", "--json"});
  EXPECT_EQ(second.exit_code, 3);
  EXPECT_EQ(Json(second.err).GetString("error_code"), "not_found");
  // The keychain backend does not take this flag, and the refusal has to come before the delete
  // touches anything; the get below confirms that.
  EXPECT_EQ(zv({"delete", "GH", "--unlock-with-recovery"}).exit_code, 2);
  EXPECT_EQ(zv({"get", "GH"}).exit_code, 0) << "a refused delete leaves the secret";
  NoValueInHome();
}

TEST_F(Secrets, BackendChoiceAndItsRefusals) {
  std::string cfg = home.zolvane_home() + "/config.yaml";
  // One way of choosing a backend, with its expected status and message. A bad name from the
  // environment ends with 2 but one from the flag with 5. Spaces around an environment name are
  // trimmed, its case is not forgiven, and memory is accepted only from the flag.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string config;
    std::vector<std::string> flags;
    int code;
    std::string needle;
  } cases[] = {
      {"memory from the environment",
       {{"ZOLVANE_SECRETS_BACKEND", "memory"}},
       "",
       {},
       2,
       "not selectable from the ZOLVANE_SECRETS_BACKEND environment variable"},
      {"memory from config.yaml",
       {},
       "secrets:\n  backend: memory\n",
       {},
       2,
       "not selectable from secrets.backend in config.yaml"},
      {"the environment wins over config.yaml",
       {{"ZOLVANE_SECRETS_BACKEND", " keychain "}},
       "secrets:\n  backend: memory\n",
       {},
       0,
       ""},
      {"names are exact",
       {{"ZOLVANE_SECRETS_BACKEND", "Keychain"}},
       "",
       {},
       2,
       "is not a valid secrets backend"},
      {"memory on the command line",
       {{"ZOLVANE_SECRETS_BACKEND", "memory"}},
       "",
       {"--backend", "memory"},
       0,
       ""},
      {"relative vault path",
       {},
       "secrets:\n  vault_path: vaults/v.age\n",
       {},
       2,
       "vault_path must be an absolute path"},
      {"unknown backend flag",
       {},
       "",
       {"--backend", "bogus"},
       5,
       "secrets list: secrets: unknown backend: \"bogus\""},
  };
  for (const Case& c : cases) {
    // Each case starts without a config.yaml, so that a setting from the round before cannot
    // decide this one.
    std::filesystem::remove(cfg);
    if (!c.config.empty()) WriteFile(cfg, c.config);
    RunOptions o;
    o.env = c.env;
    std::vector<std::string> args = {"list", "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = zv(args, o);
    EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.err;
    // An empty needle stands for a run that succeeds and has no error to search.
    if (!c.needle.empty()) {
      EXPECT_NE(Json(r.err).GetString("error").find(c.needle), std::string::npos)
          << c.name << ": " << r.err;
    }
  }
  // An unreadable config.yaml is only a warning when the flags name both the
  // backend and the vault; otherwise it ends the run.
  std::filesystem::remove(cfg);
  // A folder in the file's place makes the read fail for any user, root included, whom permission
  // bits would not stop.
  std::filesystem::create_directories(cfg);
  RunResult warned = zv({"list", "--backend", "memory", "--vault-path", home.home() + "/v.age"});
  EXPECT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_NE(warned.err.find("warning: secrets: config.yaml could not be read, so value hints stay on"),
            std::string::npos)
      << warned.err;
  // With only the backend named, the vault path would still have to come from the unreadable file,
  // so the run ends with an error.
  EXPECT_EQ(zv({"list", "--backend", "memory"}).exit_code, 5);
  std::filesystem::remove(cfg);
  RunOptions mem;
  mem.stdin_data = kToken;
  RunResult stored = zv({"set", "M", "--backend", "memory", "--value=-"}, mem);
  EXPECT_EQ(stored.exit_code, 0) << stored.err;
  // The commands before this one only listed, so an index here could come only from the set.
  EXPECT_FALSE(std::filesystem::exists(Index()))
      << "the memory backend keeps its index outside the home";
}

TEST_F(Secrets, TheFileBackendIsChosenByTheEnvironmentAndAsksTheValueFirst) {
  // Chosen by the environment, trimmed. No vault exists yet, so a write is
  // refused naming how to create one, after the value was asked for and
  // before any passphrase is.
  RunOptions file;
  file.env["ZOLVANE_SECRETS_BACKEND"] = " file ";
  {
    // The file backend is tried on a real terminal, because only there are the value and a
    // passphrase asked for interactively.
    PtySession pty(home.home(), Args({"set", "VAULTED"}), Opts(file));
    ASSERT_TRUE(pty.WaitFor("Enter value (input hidden")) << pty.Seen();
    // Checked before anything is typed, while the output holds just what came ahead of the value.
    EXPECT_EQ(pty.Seen().find("passphrase"), std::string::npos) << "the value is asked before the vault";
    pty.Type(kTyped + "\r");
    RunResult r = pty.Finish();
    EXPECT_EQ(r.exit_code, 5) << r.out;
    EXPECT_NE(r.out.find("zv secrets recovery init"), std::string::npos) << r.out;
    // The missing vault must be reported without offering to create one on the spot.
    EXPECT_EQ(r.out.find("Choose a vault passphrase"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kTyped), std::string::npos);
  }
  // Reading the index needs no vault, no passphrase and no terminal.
  RunResult listed = zv({"list"}, file);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "(no secrets stored)\n");
  // Search reads the same index as list, and finding nothing still counts as success.
  EXPECT_EQ(zv({"search", "x"}, file).exit_code, 0);
  NoValueInHome();
}

TEST_F(Secrets, RefusalsWriteNothingAndPrintOneEnvelope) {
  WriteFile(files.Join("v.txt"), kToken);
  WriteFile(files.Join("empty.txt"), "");
  // One refused command with what it reads from standard input, its status and the two parts of
  // its error. Bad arguments give 2 with validation_failed; a missing ref gives 3 with not_found.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string in;
    int code;
    std::string error_code, needle;
  } cases[] = {
      {"literal value",
       {"set", "X", "--value=" + kToken},
       "",
       2,
       "validation_failed",
       "--value=<literal> is rejected"},
      {"empty literal",
       {"set", "X", "--value="},
       "",
       2,
       "validation_failed",
       "--value=<literal> is rejected"},
      {"both value flags",
       {"set", "X", "--value=-", "--value-file", files.Join("v.txt")},
       kToken,
       2,
       "validation_failed",
       "--value and --value-file are mutually exclusive"},
      {"no value source in a pipe",
       {"set", "X"},
       "",
       2,
       "validation_failed",
       "this is not an interactive terminal"},
      {"empty stdin",
       {"set", "X", "--value=-"},
       "",
       2,
       "validation_failed",
       "empty value read from stdin"},
      {"empty file",
       {"set", "X", "--value-file", files.Join("empty.txt")},
       "",
       2,
       "validation_failed",
       "empty value read from --value-file"},
      {"bad window",
       {"set", "X", "--value=-", "--rotate-ttl", "1.5d"},
       kToken,
       2,
       "validation_failed",
       "--rotate-ttl must be a whole number of days"},
      {"reveal with json",
       {"get", "X", "--reveal"},
       "",
       2,
       "validation_failed",
       "--reveal requires an interactive terminal"},
      {"annotate with no flag",
       {"annotate", "X"},
       "",
       2,
       "validation_failed",
       "pass at least one profile flag: --description, --project, --environment"},
      {"a ref with a slash",
       {"set", "team/API", "--value=-"},
       kToken,
       2,
       "validation_failed",
       "secrets: invalid ref: contains \"/\""},
      {"a ref with a bidi override",
       {"set", "API\u202eKEY", "--value=-"},
       kToken,
       2,
       "validation_failed",
       "contains a control, bidi, zero-width or line-separator character"},
      {"rotate of a missing ref",
       {"rotate", "X", "--value=-"},
       kToken,
       3,
       "not_found",
       "ref not found"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Added to each case so that the refusal comes as an envelope. For the get case it is also one
    // of the reasons why the value cannot be revealed.
    args.push_back("--json");
    RunOptions o;
    o.stdin_data = c.in;
    RunResult r = zv(args, o);
    EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    // Decoding the whole stream, not a part of it, is what proves that no warning or second error
    // was printed beside the envelope.
    auto env = zv::json::Decode(r.err);
    ASSERT_TRUE(env.ok()) << c.name << ": stderr is exactly one JSON document: " << r.err;
    EXPECT_EQ(env->GetString("error_code"), c.error_code) << c.name;
    // The envelope repeats the status of the process, and the two must agree for callers that read
    // only one of them.
    EXPECT_EQ(env->Get("exit_code")->number_text(), std::to_string(c.code)) << c.name;
    EXPECT_NE(env->GetString("error").find(c.needle), std::string::npos) << c.name << ": " << r.err;
    // No case before this point has stored anything, so even the existence of an index would mean
    // that a refused command wrote.
    EXPECT_FALSE(std::filesystem::exists(Index())) << c.name << " wrote the index";
  }
  ASSERT_EQ(Pipe({"set", "X", "--value=-"}, kToken).exit_code, 0);
  std::string before = IndexText();
  RunResult exists = Pipe({"set", "X", "--value=-", "--json"}, kOther);
  // A plain set does not replace an existing value. It reports a conflict with status 4 and leaves
  // the index bytes as they were.
  EXPECT_EQ(exists.exit_code, 4);
  EXPECT_EQ(Json(exists.err).GetString("error_code"), "conflict");
  EXPECT_EQ(IndexText(), before);
  RunResult forced = Pipe({"set", "X", "--value=-", "--force", "--json"}, kOther);
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  // Replacing through --force counts as a rotation, unlike a first store, which has no rotation
  // time.
  EXPECT_NE(Json(forced.out).Get("data")->Get("rotatedAt"), nullptr);
  NoValueInHome();
}

TEST_F(Secrets, AnIndexThatCannotBeReadIsRefusedAndNothingIsWritten) {
  // Contents put in place of the index, and the reason that must follow its path in the error.
  // Entries are counted from 1 in these messages, so a/../b in second place is entry 2.
  struct Case {
    std::string name, text, reason;
  } cases[] = {
      {"empty", "", "(the file is empty)"},
      {"empty object", "{}", "(it has no refs list)"},
      {"no refs", R"({"schemaVersion":1,"generation":"g1","seq":4})", "(it has no refs list)"},
      {"future version", R"({"schemaVersion":2,"refs":[{"ref":"API","seq":1}]})",
       "(schemaVersion 2 is newer than this build's 1; upgrade zv to read it)"},
      {"a list", "[]", "(not a JSON object)"},
      // A ref no command takes could never be read or deleted.
      {"a ref with a slash", R"({"schemaVersion":1,"refs":[{"ref":"API","seq":1},{"ref":"a/../b","seq":2}]})",
       "(entry 2 of refs names \"a/../b\", which is not a valid ref)"},
      {"a ref with spaces around", R"({"schemaVersion":1,"refs":[{"ref":" API ","seq":1}]})",
       "(entry 1 of refs names \" API \", which is not a valid ref)"},
  };
  for (const Case& c : cases) {
    // Removing the folder lets Store() succeed again each round, although the keyring still holds
    // API from the round before.
    std::filesystem::remove_all(home.zolvane_home() + "/secrets");
    Store("API", kToken);
    // The damage is done to an index that zv has just written, so its sequence sidecar exists and
    // can be compared afterwards.
    WriteFile(Index(), c.text);
    std::string seq_before = zv::testing::ReadFile(zv::secrets::SidecarPath(Index()));
    // One command that writes and two that only read: a damaged index must not be taken for an
    // empty one by either kind.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set", "OTHER", "--value=-", "--json"}, {"list", "--json"},
          {"describe", "API", "--json"}}) {
      RunOptions o;
      o.stdin_data = kOther;
      RunResult r = zv(args, o);
      EXPECT_EQ(r.exit_code, 5) << c.name << " " << args[0] << ": " << r.err;
      EXPECT_EQ(r.out, "") << c.name << " " << args[0];
      EXPECT_NE(Json(r.err).GetString("error").find("cannot read index " + Index() + " " + c.reason),
                std::string::npos)
          << c.name << " " << args[0] << ": " << r.err;
    }
    EXPECT_EQ(IndexText(), c.text) << c.name << ": the index is left as it was";
    // The refused set must not use up a sequence number either, so the sidecar has to keep its
    // bytes.
    EXPECT_EQ(zv::testing::ReadFile(zv::secrets::SidecarPath(Index())), seq_before) << c.name;
  }
}

// A set killed by a real SIGKILL at each rename it makes (the intent, the
// outcome and their sequence sidecars): the next command settles the dead
// write, so list, describe and a plain set agree whether the ref exists.
TEST_F(Secrets, ASetKilledAtAnyRenameLeavesNoGhostRef) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "needs strace";
  RunOptions probe = Opts();
  // Tries strace on a harmless program first. Where tracing is forbidden, each round would fail
  // for a reason that has nothing to do with zv.
  probe.program = "/usr/bin/strace";
  zv::testing::NoLeakCheckUnderTrace(probe);
  if (zv::testing::RunZv(home.home(), {"-qq", "-o", "/dev/null", "/bin/true"}, probe).exit_code != 0)
    GTEST_SKIP() << "strace cannot trace here (no ptrace)";
  bool killed_before_value = false, killed_after_value = false;
  // The loop has no fixed end. Each round kills the set at its nth rename, and the first round in
  // which the set finishes shows that n is past the last one.
  for (int n = 1;; ++n) {
    // A ref of its own each round: the keyring outlives the folder.
    const std::string ref = "API_" + std::to_string(n);
    std::filesystem::remove_all(home.zolvane_home() + "/secrets");
    Store("FIRST", kOther);  // the namespace file and a first index exist
    RunOptions o = Opts();
    o.program = "/usr/bin/strace";
    zv::testing::NoLeakCheckUnderTrace(o);
    o.stdin_data = kToken;
    // -f follows child processes, and -o sends strace's own notes to /dev/null, so that the output
    // read is zv's. The inject rule sends SIGKILL at rename number n, which no handler in zv can
    // catch or clean up after.
    std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
                                     "-e", "inject=rename,renameat,renameat2:signal=SIGKILL:when=" + std::to_string(n),
                                     zv::testing::ZvBinary(), "secrets", "set", ref, "--value=-"};
    RunResult killed = zv::testing::RunZv(home.home(), args, o);
    if (killed.exit_code == 0) {
      // Finishing at n = 3 or later means that the rounds for 1 and 2 were both killed, so at
      // least two renames were seen.
      ASSERT_GT(n, 2) << "a set renames at least its sidecar and its index";
      break;  // n is past the last rename
    }
    // Death by signal 9 is reported as 128 plus 9, that is 137. Any other status means that the
    // kill did not happen as planned.
    ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << n << ": " << killed.err;
    // This list is the first command after the kill, so it is the one that has to settle the
    // unfinished write.
    RunResult listed = zv({"list", "--json"});
    ASSERT_EQ(listed.exit_code, 0) << n << ": " << listed.err;
    // The quotes around the ref belong to the search, so API_1 is not found inside API_10.
    bool present = zv::json::Compact(*Json(listed.out).Get("data")).find("\"ref\":\"" + ref + "\"") != std::string::npos;
    (present ? killed_after_value : killed_before_value) = true;
    EXPECT_EQ(zv({"describe", ref}).exit_code, present ? 0 : 3) << n;
    RunResult again = Pipe({"set", ref, "--value=-"}, kToken);
    // If the dead write was settled as stored, a plain set must report a conflict; if it was
    // undone, the ref must be free again. Either way the ref exists afterwards.
    EXPECT_EQ(again.exit_code, present ? 4 : 0) << n << ": " << again.err;
    EXPECT_EQ(zv({"describe", ref}).exit_code, 0) << n;
    auto doc = zv::secrets::LoadIndex(Index());
    ASSERT_TRUE(doc.ok()) << n << ": " << doc.error().Message();
    // The index is read directly here, because a mark left behind by an unsettled write would not
    // have to show in the output of the commands.
    for (const auto& e : doc->refs) EXPECT_EQ(e.pending, "") << n << " " << e.ref;
  }
  // Both outcomes have to occur during the loop; otherwise one side of the checks above would have
  // passed without being tried.
  EXPECT_TRUE(killed_before_value) << "some kill point came before the value was stored";
  EXPECT_TRUE(killed_after_value) << "some kill point came after the value was stored";
}

// A home that another user owns or that others can write could hold grants,
// pins or an index planted there: every command refuses it before reading.
TEST_F(Secrets, AHomeOthersCanWriteIsRefusedBeforeAnythingIsRead) {
  Store("API", kToken);
  std::string z = home.zolvane_home();
  // One way to spoil the home, the folder that the error must name and the reason it must give.
  // The change is a function because it has to run inside the loop, after the index has been read
  // for comparison.
  struct Case {
    std::string name, folder;
    std::function<void()> spoil;
    std::string reason;
  } cases[] = {
      {"world-writable home", z, [&] { ::chmod(z.c_str(), 0777); }, "its mode 0777 lets the group or others write it"},
      {"group-writable secrets folder", z + "/secrets", [&] { ::chmod((z + "/secrets").c_str(), 0770); },
       "its mode 0770 lets the group or others write it"},
      {"home of another user", z, [&] { ASSERT_EQ(::chown(z.c_str(), 4242, 4242), 0); },
       "it belongs to uid 4242, not to you"},
  };
  for (const Case& c : cases) {
    if (c.name == "home of another user" && ::geteuid() != 0) continue;  // only root can give it away
    std::string before = IndexText();
    c.spoil();
    // One command that writes and three that only read, since the refusal must not depend on what
    // a command is about to do.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set", "NEW", "--value=-", "--json"}, {"list", "--json"}, {"grants", "--json"},
          {"audit", "--json"}}) {
      RunOptions o;
      o.stdin_data = kOther;
      RunResult r = zv(args, o);
      EXPECT_NE(r.exit_code, 0) << c.name << " " << args[0];
      EXPECT_EQ(r.out, "") << c.name << " " << args[0];
      std::string err = Json(r.err).GetString("error");
      // The message has to name the folder at fault, not just the home, so that the user knows
      // which mode or owner to correct.
      EXPECT_NE(err.find("secrets: refusing an unsafe home: " + c.folder + ": " + c.reason), std::string::npos)
          << c.name << " " << args[0] << ": " << r.err;
    }
    EXPECT_EQ(IndexText(), before) << c.name;
    ::chmod(z.c_str(), 0700);
    ::chmod((z + "/secrets").c_str(), 0700);
    // Mode and owner are put back after each case, whichever of them was changed, so that the next
    // case has a single fault. Without root this chown names the present owner and changes
    // nothing.
    ASSERT_EQ(::chown(z.c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(zv({"list"}).exit_code, 0) << c.name << ": a safe home is read again";
  }
}

TEST_F(Secrets, OnceUnbuiltSubcommandsRun) {
  // Built now: the group alone prints its help with both children.
  RunResult r = zv({"remote"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("login"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("run --env"), std::string::npos) << r.out;
  // Built now: without a terminal it asks for a place to put the kit.
  r = zv({"sync", "enable"});
  // The missing option is an invalid argument with status 2, and the message names the flag that
  // supplies it.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--recovery-kit-out <path>"), std::string::npos) << r.err;
}

}  // namespace

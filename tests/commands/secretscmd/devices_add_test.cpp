// `secrets devices add` as a user meets it: the built zv for the option
// refusals that come before anything opens, and the command tree in this
// process for enrolment between two homes on the stand-in vault. The
// joining home is the test's ZOLVANE_HOME with the file backend and a
// passphrase the test holds; the approving home is a seeded vault of its
// own, reached through the engine-opening seam.
#include "commands/secretscmd/devices_add.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "base/json/json.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/stdin_from.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secrets/vault.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/join.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretscmd {
namespace {

namespace fs = std::filesystem;
using secretsync::enrolfix::Bg;

// Text that does not parse marks the test as failed and gives a default value, so the calling line
// is still able to go on.
json::Value JSONOf(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Returns a reference into the document, so callers keep the decoded value in a named variable for
// as long as they use the object. The document must have a data object, since the found pointer is
// used without a check.
const json::Object& DataOf(const json::Value& doc) {
  return doc.as_object().Find("data")->as_object();
}

// A missing field and one that is not a string both give an empty string, so a comparison with the
// expected text fails without a crash.
std::string StringAt(const json::Object& o, const char* key) {
  const json::Value* v = o.Find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::string MessageOf(const Error& e) { return e ? e.Message() : std::string(); }

// --- the label ---

TEST(DeviceLabel, KeepsThePrintableASCIIOfTheHostName) {
  struct Case {
    std::string host, want;
  };
  // Bytes outside printable ASCII are dropped one by one, so both bytes of an accented letter
  // vanish, and a name with nothing left becomes "device". In the last row the control byte goes
  // first, then 64 letters fill the limit and the "c" is cut. Cutting to 64 bytes before filtering
  // would leave only 63 letters.
  const Case cases[] = {
      {"laptop", "laptop"},
      {"", "device"},
      {"caf\xC3\xA9-box", "caf-box"},
      {"\xC3\xA9\xC3\xA9", "device"},
      {"tab\there\x7F", "tabhere"},
      {std::string(70, 'a'), std::string(64, 'a')},
      // The limit counts what is kept, not what is read.
      {"\x01" + std::string(64, 'b') + "c", std::string(64, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(DeviceLabelFrom(c.host), c.want);
  }
  // The default label must be the same filter applied to the system's node name, whatever this
  // machine is called.
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(DefaultDeviceLabel(), DeviceLabelFrom(u.nodename));
}

TEST(DevicesAddView, LinesByStatusAndOmittedFields) {
  DevicesAddResult joined;
  joined.status = "joined";
  joined.vaultID = "vault-1";
  joined.deviceID = "1a2b3c4dXXXXXXXXXXXXXX";
  // The reason holds a terminal escape byte and the last field is empty. The text lines must show
  // the byte as visible characters, so a value cannot control the user's terminal; the JSON
  // escapes it in its own way and leaves the empty field out.
  joined.attention = {{"conflict", "local value \x1b[2Jkept", "API_KEY", ""}};
  DevicesAddVM vm(joined);
  EXPECT_EQ(vm.Lines(), (std::vector<std::string>{
                            "joined vault vault-1 as device 1a2b3c4d",
                            "needs attention: conflict API_KEY (local value \\x1b[2Jkept)"}));
  EXPECT_EQ(json::Encode(vm.Data()),
            R"({"status":"joined","vault_id":"vault-1","device_id":"1a2b3c4dXXXXXXXXXXXXXX",)"
            R"("attention":[{"code":"conflict","reason":"local value \u001b[2Jkept",)"
            R"("ref":"API_KEY"}]})");
  // With only status and device ID set, the JSON must drop vault_id and attention altogether, not
  // print them empty.
  DevicesAddResult cancelled;
  cancelled.status = "cancelled";
  cancelled.deviceID = joined.deviceID;
  EXPECT_EQ(DevicesAddVM(cancelled).Lines(),
            std::vector<std::string>{"join cancelled; this device's new keys were deleted"});
  EXPECT_EQ(json::Encode(DevicesAddVM(cancelled).Data()),
            R"({"status":"cancelled","device_id":"1a2b3c4dXXXXXXXXXXXXXX"})");
}

// --- refusals of the built zv ---

TEST(DevicesAddCommand, OptionRefusalsComeBeforeAnythingIsOpened) {
  testing::TempDir home;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;  // the error after "secrets devices add: "; empty: only the code
  };
  // Code 2 marks options that are wrong in themselves, code 3 a home without a join in progress.
  // The limits are tested on both sides: 61m is refused and 1h gets through to code 3, and a label
  // of 65 bytes is one too long.
  const std::vector<Case> cases = {
      {{"--cancel", "--offer", "zvo1-x"}, 2, "--cancel takes no other option"},
      {{"--cancel", "--confirm-sas", "123456"}, 2, "--cancel takes no other option"},
      {{"--cancel", "--label", "laptop"}, 2, "--cancel takes no other option"},
      {{"--confirm-sas", "123456"}, 2, "--confirm-sas needs --offer"},
      {{"--wait", "0s"}, 2, "--wait must be more than 0 and at most 1h0m0s"},
      {{"--wait", "-5m"}, 2, "--wait must be more than 0 and at most 1h0m0s"},
      {{"--wait", "61m"}, 2, "--wait must be more than 0 and at most 1h0m0s"},
      {{"--label", std::string(65, 'a')}, 2,
       "--label must be printable ASCII of at most 64 bytes"},
      {{"--label", "caf\xC3\xA9"}, 2, "--label must be printable ASCII of at most 64 bytes"},
      {{"extra"}, 2, ""},
      // Accepted: --wait and --vault-origin go with --cancel, and the home
      // has no join to cancel.
      {{"--cancel", "--wait", "5m", "--vault-origin", "https://vault.example.com"}, 3,
       "there is no join in progress on this device"},
      {{"--offer", "zvo1-x", "--wait", "1h"}, 3,
       "there is no join in progress on this device; run `zv secrets devices add` first"},
  };
  for (const Case& c : cases) {
    // With --json the error is one JSON document on stderr and stdout stays empty, so a script
    // reading stdout gets nothing from a failed run.
    std::vector<std::string> args = {"secrets", "devices", "add", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto r = testing::RunZv(home.path(), args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    // The row with a stray argument checks the exit code alone.
    if (!c.text.empty()) {
      EXPECT_EQ(JSONOf(r.err).as_object().Find("error")->as_string(),
                "secrets devices add: " + c.text);
    }
  }
  // After all the runs on this one home, no keystore file may exist, including after the two runs
  // whose options were accepted.
  EXPECT_FALSE(fs::exists(home.path() + "/.zolvane/secrets/sync/keys.age"));
}

// --- two homes on the stand-in vault ---

constexpr const char* kPassphrase = "file backend passphrase";

// Runs both sides of an enrolment in one process. Commands that join use the test's own home, its
// passphrase cache and the vault link, while commands that open an engine get the approver's
// vault. Begin gives the join code, Approve turns it into an offer and digits, and a test then
// finishes, refuses or cancels the join.
class AddOnStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Ops();
    ::setenv("ZOLVANE_REGISTRY_URL", "http://127.0.0.1:9", 1);
    approver_ = std::make_unique<testing::SeededVault>(home_.home() + "/approver");
    cache_ = std::make_shared<secrets::PassphraseCache>();
    // The passphrase is in the cache before any command runs, so the file backend can open without
    // a prompt.
    cache_->Replace(kPassphrase);
    Ops().passphrase = cache_;
    auto backend = secrets::AgeFileBackend::New(home_.zolvane_home() + "/secrets/vault.age",
                                                cache_.get(), std::chrono::seconds(5), 10);
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    // The joining home needs an initialised vault file of its own, because the joining command
    // writes new keys and pulled secrets there.
    auto init = (*backend)->InitVault(Bg(), "card");
    ASSERT_FALSE(init.Err) << init.Err.Message();
    // Signs nobody in and records the registry address, so tests can count the sign-ins and see
    // that a refusal came before one.
    Ops().ensureSignIn = [this](const ctx::Context&, const SignInRequest&, const std::string& registry) -> Error {
      signIns_.push_back(registry);
      return {};
    };
    const std::string url = approver_->vault->url();
    Ops().vaultLink = [url](const std::string&, const std::string&) {
      VaultLink l;
      l.factory = testing::StandinTransport(url);
      // Every token is answered with the fixture's account, so the joining home and the seeded
      // vault agree on whose vault this is.
      l.account = [](const ctx::Context&, std::string_view, std::string_view) -> Result<std::string> {
        return std::string(secretsync::enrolfix::kAccount);
      };
      return l;
    };
    // Only the approving home's commands open an engine.
    Ops().openEngine = [this](const ctx::Context& c, const OpenRequest&,
                              SyncEnv&) -> Result<OpenedSync> {
      OpenedSync o;
      ZV_ASSIGN_OR_RETURN(o.engine, approver_->Open(c));
      return o;
    };
    // Read on each call, so a test switches between a terminal and none by setting terminal_
    // before it runs a command.
    Ops().interactiveTerminal = [this] { return terminal_; };
  }
  void TearDown() override {
    Ops() = saved_;
    ::unsetenv("ZOLVANE_REGISTRY_URL");
  }
  static std::vector<std::string> Add(std::vector<std::string> extra) {
    std::vector<std::string> a = {"devices", "add", "--backend", "file", "--vault-origin",
                                  testing::kStandinVaultOrigin};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::string dir() const { return home_.zolvane_home() + "/secrets/sync"; }
  // Step 1 on the joining home: the device id and the join code.
  std::pair<std::string, std::string> Begin(const std::string& label = "laptop") {
    // Runs step 1 with JSON output to read the two fields by name. A failed run marks the test and
    // returns an empty pair.
    Ran r = RunCmd(Add({"--label", label, "--json"}));
    EXPECT_EQ(r.code(), 0) << r.err_text;
    const json::Value doc = JSONOf(r.out);
    if (r.code() != 0) return {};
    const json::Object& d = DataOf(doc);
    return {StringAt(d, "device_id"), StringAt(d, "join_code")};
  }
  struct Offered {
    std::string offer, sas;
    int code = 0;
  };
  // The approving device's answer to a join code: its offer code and the
  // six digits it asks about.
  Offered Approve(const std::string& join_code, const std::string& answer) {
    // Approving asks a question, so it needs a terminal. The flag stays set after the call, and a
    // test that wants no terminal must clear it itself.
    terminal_ = true;
    StdinFrom in(answer + "\n");
    Ran r = RunCmd({"devices", "approve", join_code});
    Offered o;
    o.code = r.code();
    // The offer code stands on a line of its own on stdout, while the question with the digits
    // goes to stderr. That is why the two are picked from different streams.
    for (const std::string& line : testing::OutputLines(r.out))
      if (line.rfind("zvo1-", 0) == 0) o.offer = line;
    const std::string ask = "Does the other device show ";
    // If the question was not asked, the digits stay empty. Otherwise they are the six characters
    // right after the phrase.
    if (size_t at = r.err_text.find(ask); at != std::string::npos)
      o.sas = r.err_text.substr(at + ask.size(), 6);
    EXPECT_FALSE(o.offer.empty()) << r.out << r.err_text;
    return o;
  }
  // Counts the device_add events on the approver's vault, the proof that a device was really
  // admitted.
  size_t DeviceAdds() const {
    size_t n = 0;
    for (const auto& ev : approver_->vault->membershipEvents()) n += ev.Type == "device_add";
    return n;
  }
  // Empty while this home has no sync configuration. A read error also gives empty, but fails the
  // test.
  std::optional<secretsync::Config> Configured() const {
    auto cfg = secretsync::ReadConfig(dir());
    EXPECT_TRUE(cfg.ok());
    return cfg.ok() ? *cfg : std::nullopt;
  }

  testing::ScopedHome home_;
  std::unique_ptr<testing::SeededVault> approver_;
  std::shared_ptr<secrets::PassphraseCache> cache_;
  std::vector<std::string> signIns_;
  bool terminal_ = false;

 private:
  SyncOps saved_;
};

TEST_F(AddOnStandin, TwoHomesEnrolWithTheSameCodeOnBothSides) {
  const auto [device, code] = Begin();
  ASSERT_EQ(code.rfind("zvj1-", 0), 0u) << code;
  // Step 1 signs in once, at the registry address that SetUp put in the environment.
  EXPECT_EQ(signIns_, std::vector<std::string>{"http://127.0.0.1:9"});
  EXPECT_TRUE(fs::exists(dir() + "/keys.age")) << "the new keys are in the keystore";
  EXPECT_FALSE(Configured().has_value());
  // Repeating step 1 resumes the same join: same keys, same nonce.
  Ran again = RunCmd(Add({"--label", "laptop"}));
  ASSERT_EQ(again.code(), 0) << again.err_text;
  // The second run must print the very code that the first returned. That proves the join was
  // resumed, since new keys would give another code.
  EXPECT_EQ(testing::OutputLines(again.out),
            (std::vector<std::string>{"join code for device " + device.substr(0, 8) +
                                          " (not secret):",
                                      code, "On a device that already syncs this account, run:",
                                      "  zv secrets devices approve <join code>",
                                      "then finish here with the offer code it prints:",
                                      "  zv secrets devices add --offer <offer code>"}));

  const Offered offered = Approve(code, "y");
  ASSERT_EQ(offered.code, 0);
  ASSERT_EQ(DeviceAdds(), 1u);

  // The joining device finds itself not a member yet, waits one poll, and
  // joins; at its terminal it shows the digits the approver asked about.
  approver_->vault->ForbidMembershipReads(1);
  // Records the waits between polls. One forbidden read makes the device poll a second time, so
  // exactly one wait of three seconds is expected.
  secretsync::enrolfix::RecordedWaits waits;
  terminal_ = true;
  StdinFrom in("y\n");
  Ran joined = RunCmd(Add({"--offer", offered.offer}));
  ASSERT_EQ(joined.code(), 0) << joined.err_text << MessageOf(joined.err);
  // The order matters: digits first, then the question, then the waiting line. The device starts
  // to wait only after the user has confirmed. Ten minutes is the wait when no --wait is given.
  EXPECT_EQ(joined.err_text, "This device shows: " + offered.sas +
                                 "\nDoes the approving device show the same 6 digits? [y/N] "
                                 "Waiting up to 10m0s for the approving device...\n");
  EXPECT_EQ(waits.waits, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(3)});
  EXPECT_EQ(testing::OutputLines(joined.out),
            std::vector<std::string>{"joined vault " + approver_->vaultID + " as device " +
                                     device.substr(0, 8)});
  const auto cfg = Configured();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->Enabled);
  EXPECT_EQ(cfg->DeviceID, device);
  EXPECT_EQ(cfg->VaultID, approver_->vaultID);
  EXPECT_EQ(cfg->RegistryURL, "http://127.0.0.1:9");

  // The approving device sees the new device after its next cycle.
  Ran list = RunCmd({"devices", "list", "--refresh", "--json"});
  ASSERT_EQ(list.code(), 0) << list.err_text;
  const json::Value rows = JSONOf(list.out);
  bool listed = false;
  // The list also holds the approver's own devices, so the rows are searched for the new ID. The
  // command runs on the approving home, where the joined device is not this_device.
  for (const json::Value& row : rows.as_object().Find("data")->as_array()) {
    const json::Object& o = row.as_object();
    if (StringAt(o, "device_id") != device) continue;
    listed = true;
    EXPECT_EQ(StringAt(o, "label"), "laptop");
    EXPECT_FALSE(o.Find("this_device")->as_bool());
  }
  EXPECT_TRUE(listed) << list.out;
  // Step 1 is refused now that this home syncs.
  Ran begin = RunCmd(Add({"--json"}));
  EXPECT_EQ(begin.code(), 4) << begin.err_text;
}

TEST_F(AddOnStandin, ACodeNotConfirmedJoinsNothing) {
  const auto [device, code] = Begin();
  // The approver prints its offer before it asks, and a "no" approves nothing.
  const Offered offered = Approve(code, "n");
  // Declining ends the approval with code 2, but the offer was already printed. The joining side
  // therefore has a genuine offer to try in the cases below.
  ASSERT_EQ(offered.code, 2);
  ASSERT_EQ(offered.sas.size(), 6u);
  std::string wrong = offered.sas;
  // Changes the first digit so that the code is sure to differ: 042137 becomes 142137, and 731905
  // becomes 031905.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const std::string kUnasked =
      "secrets devices add: the 6-digit code was not confirmed; run on a terminal, or pass "
      "--confirm-sas with the code the approving device shows";
  struct Case {
    const char* name;
    bool terminal;
    std::vector<std::string> flags;
    std::string answer;
    std::string text;
  };
  // The first row is a clear "no" at the terminal. The next three must not count as a comparison
  // although "y" waits on stdin: --yes, --json and a missing terminal. The last passes digits that
  // differ from the offer's.
  const std::vector<Case> cases = {
      {"declined", true, {}, "n\n",
       "secrets devices add: the codes were not confirmed; nothing was approved on this device. "
       "If they differ, someone may be intercepting the enrollment: cancel it on the approving "
       "device"},
      {"--yes is no comparison", true, {"--yes"}, "y\n", kUnasked},
      {"--json never asks", true, {"--json"}, "y\n", kUnasked},
      {"no terminal", false, {}, "y\n", kUnasked},
      {"other digits", false, {"--confirm-sas", wrong}, "",
       "secrets devices add: secretsync: the confirmation code does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    terminal_ = c.terminal;
    StdinFrom in(c.answer);
    std::vector<std::string> args = Add({"--offer", offered.offer});
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = RunCmd(args);
    EXPECT_EQ(r.code(), 1) << r.err_text;
    EXPECT_EQ(MessageOf(r.err), c.text);
    EXPECT_EQ(r.out, "");
    if (c.text == kUnasked) {
      // The whole answer is still unread, so the command did not take the waiting "y" as a
      // confirmation.
      EXPECT_EQ(in.Rest(), c.answer) << "nothing was asked";
    }
  }
  EXPECT_EQ(DeviceAdds(), 0u);
  EXPECT_FALSE(Configured().has_value());
  // A refused confirmation keeps the pending join with the same device ID, so the user can compare
  // again without a new join code.
  auto pending = secretsync::ReadPendingJoin(Bg(), dir(), std::chrono::system_clock::now());
  ASSERT_TRUE(pending.ok() && pending->has_value()) << "the join can still be finished";
  EXPECT_EQ((*pending)->DeviceID, device);
}

TEST_F(AddOnStandin, AnOfferFromStdinWithSpacedDigitsJoinsAndAClashIsAttention) {
  approver_->SeedItems(1);
  const std::string item_id = approver_->revisions.begin()->first;
  const std::string name = testing::SeededVault::SeedName(item_id);
  {
    // Puts a different value under the seeded item's name into the joining home, which makes the
    // later clash. The block ends the store's life before the commands open the same vault file.
    secrets::Config sc;
    sc.Backend = "file";
    sc.IndexPath = home_.zolvane_home() + "/secrets/index.json";
    sc.VaultPath = home_.zolvane_home() + "/secrets/vault.age";
    sc.Passphrase = cache_.get();
    auto store = secrets::Store::Open(sc);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    ASSERT_FALSE((*store)->Set(Bg(), name, "kept here", "cli"));
  }
  const auto [device, code] = Begin();
  const Offered offered = Approve(code, "y");
  ASSERT_EQ(offered.code, 0);
  // Splits the digits the way people write them: 123456 becomes "12 34-56". Spaces and dashes must
  // not count in the comparison.
  const std::string spaced =
      offered.sas.substr(0, 2) + " " + offered.sas.substr(2, 2) + "-" + offered.sas.substr(4);
  // The dash after --offer makes the command read the offer from stdin, so the digits have to come
  // by option.
  StdinFrom in(offered.offer + "\n");
  Ran r = RunCmd(Add({"--offer", "-", "--confirm-sas", spaced, "--json"}));
  // Joined; the local value stays and the clash waits for the user.
  EXPECT_EQ(r.code(), 12) << r.err_text << MessageOf(r.err);
  EXPECT_EQ(r.err_text, "") << "no wait line and no error envelope in JSON";
  const json::Value doc = JSONOf(r.out);
  const json::Object& d = DataOf(doc);
  EXPECT_EQ(StringAt(d, "status"), "joined");
  EXPECT_EQ(StringAt(d, "vault_id"), approver_->vaultID);
  EXPECT_EQ(StringAt(d, "device_id"), device);
  int64_t seq = -1;
  ASSERT_NE(d.Find("membership_seq"), nullptr);
  ASSERT_TRUE(d.Find("membership_seq")->GetInt64(&seq));
  // Events are numbered from zero, so the sequence of the last one is the count less one. With the
  // device's own add as the latest event, the reported number must equal it.
  EXPECT_EQ(seq, static_cast<int64_t>(approver_->vault->membershipEvents().size()) - 1);
  const json::Value* attention = d.Find("attention");
  ASSERT_NE(attention, nullptr) << r.out;
  bool named = false;
  // Looks through all the attention entries, since others may stand beside the conflict. Code and
  // item ID must match in the same entry.
  for (const json::Value& item : attention->as_array())
    named = named || (StringAt(item.as_object(), "code") == "conflict" &&
                      StringAt(item.as_object(), "item_id") == item_id);
  EXPECT_TRUE(named) << r.out;
  auto cfg = Configured();
  EXPECT_TRUE(cfg.has_value() && cfg->Enabled);
}

TEST_F(AddOnStandin, CancelDeletesThePendingKeysAndState) {
  // Cancelling with nothing pending is an error with code 3, so a script can tell it from a join
  // that was really cancelled.
  Ran none = RunCmd(Add({"--cancel"}));
  EXPECT_EQ(none.code(), 3);
  EXPECT_EQ(MessageOf(none.err), "secrets devices add: there is no join in progress on this device");
  const auto [device, code] = Begin();
  ASSERT_TRUE(fs::exists(dir() + "/keys.age"));
  ASSERT_TRUE(fs::exists(dir() + "/sync.db"));
  // --wait has no effect here, but it is accepted beside --cancel.
  Ran cancelled = RunCmd(Add({"--cancel", "--wait", "5m", "--json"}));
  ASSERT_EQ(cancelled.code(), 0) << cancelled.err_text;
  EXPECT_EQ(json::Encode(*JSONOf(cancelled.out).as_object().Find("data")),
            R"({"status":"cancelled","device_id":")" + device + R"("})");
  // Both the keys and the join state must go. If one stayed, a later step 1 could meet half of an
  // old join.
  EXPECT_FALSE(fs::exists(dir() + "/keys.age"));
  EXPECT_FALSE(fs::exists(dir() + "/sync.db"));
  // The offer text is not a valid code, yet the answer is about the missing join, so that is
  // looked up before the offer is read.
  Ran offer = RunCmd(Add({"--offer", "zvo1-x"}));
  EXPECT_EQ(offer.code(), 3);
  EXPECT_EQ(MessageOf(offer.err),
            "secrets devices add: there is no join in progress on this device; run `zv secrets "
            "devices add` first");
  // A new start makes new keys.
  const auto [fresh, fresh_code] = Begin();
  EXPECT_NE(fresh, device);
  Ran text = RunCmd(Add({"--cancel"}));
  ASSERT_EQ(text.code(), 0);
  EXPECT_EQ(text.out, "join cancelled; this device's new keys were deleted\n");
  // Two starts and three cancel runs leave two entries, one for each start.
  EXPECT_EQ(signIns_.size(), 2u) << "cancelling needs no sign-in";
}

TEST_F(AddOnStandin, TheLabelIsTheGivenOneOrTheHostName) {
  // An empty label falls back to the host name, and 64 bytes is the longest that is accepted.
  for (const std::string& given : {std::string(), std::string(64, 'x')}) {
    SCOPED_TRACE(given.size());
    Begin(given);
    auto pending = secretsync::ReadPendingJoin(Bg(), dir(), std::chrono::system_clock::now());
    ASSERT_TRUE(pending.ok() && pending->has_value());
    EXPECT_EQ((*pending)->Label, given.empty() ? DefaultDeviceLabel() : given);
    // Ends the join in each round. Otherwise the next step 1 would resume the pending one instead
    // of starting with its own label.
    ASSERT_EQ(RunCmd(Add({"--cancel"})).code(), 0);
  }
}

TEST_F(AddOnStandin, AHomeThatIsSetUpRefusesStepOne) {
  // Another home's configuration stands for one this home wrote.
  auto stored = secretsync::ReadConfig(approver_->syncDir);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  secretsync::Config cfg = **stored;
  struct Case {
    bool enabled;
    std::string text;
    int offerCode;  // of --offer, which finishes only a join whose first sync stopped
  };
  // Both states refuse step 1 with code 4, but the advice differs. With --offer the enabled home
  // gives 4 again, and the home that was turned off gives 10.
  const Case cases[] = {
      {true,
       "secrets devices add: sync is already enabled on this device; if a join stopped during "
       "its first sync, finish it with `zv secrets devices add --offer <offer code>`",
       4},
      {false,
       "secrets devices add: sync is set up but turned off on this device; turn it back on "
       "with `zv secrets sync enable --resume`",
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enabled);
    cfg.Enabled = c.enabled;
    ASSERT_FALSE(secretsync::WriteConfig(dir(), cfg));
    Ran r = RunCmd(Add({"--json"}));
    EXPECT_EQ(r.code(), 4);
    EXPECT_EQ(MessageOf(r.err), c.text);
    EXPECT_TRUE(signIns_.empty()) << "refused before the sign-in";
    Ran offer = RunCmd(Add({"--offer", "zvo1-not-read", "--json"}));
    EXPECT_EQ(offer.code(), c.offerCode) << MessageOf(offer.err);
    // Drops what the --offer run may have recorded, so the next round's check sees only its own
    // step 1.
    signIns_.clear();
  }
  EXPECT_FALSE(fs::exists(dir() + "/keys.age"));
}

TEST_F(AddOnStandin, AnAgentMayCancelButNotFinishAJoin) {
  const auto [device, code] = Begin();
  CallerIdentifier saved = CallerHook();
  // Makes every command see an identified agent as its caller. The process ID is this test's own,
  // so it names a process that exists.
  CallerHook() = [](const ctx::Context&) -> Result<secrets::Identity> {
    secrets::Identity id;
    id.PID = static_cast<int>(::getpid());
    id.Path = "/opt/claude/claude";
    id.Fingerprint = std::string(64, 'a');
    id.Adapter = "claude";
    return id;
  };
  Ran offer = RunCmd(Add({"--offer", "zvo1-x", "--confirm-sas", "123456", "--json"}));
  Ran cancel = RunCmd(Add({"--cancel", "--json"}));
  // Restored before the assertions, so a failed one cannot leave later tests running as an agent.
  CallerHook() = saved;
  EXPECT_EQ(offer.code(), 6) << offer.err_text;
  EXPECT_EQ(AsSyncFailure(offer.err)->reason, "agent_refused");
  // The message names the --offer step and not just the command, so the user can see which part
  // was refused. The offer and the digits are not valid either, yet the agent refusal is what
  // comes back.
  EXPECT_EQ(MessageOf(offer.err).rfind("secrets devices add --offer: ", 0), 0u)
      << MessageOf(offer.err);
  // Cancelling only deletes this device's pending keys and admits nobody, so an agent caller gets
  // through.
  EXPECT_EQ(cancel.code(), 0) << cancel.err_text;
}

}  // namespace
}  // namespace zv::secretscmd

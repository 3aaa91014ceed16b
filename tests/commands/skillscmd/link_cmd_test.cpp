// skills link, link status and unlink against an authorization server
// stand-in on the loopback, with an in-memory vault.
#include "commands/skillscmd/link_cmd.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/vendra_ref.h"
#include "core/vendrasource/link_fixture.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::skillscmd {
namespace {

using vendrasource::linkfixture::MemoryVault;
using vendrasource::linkfixture::OAuthStandin;
using vendrasource::linkfixture::QueryOf;
using vendrasource::linkfixture::Visit;

// The error stream of a link run; it approves the sign-in as soon as the
// URL line is written, as a user would in the browser.
class approvingWriter : public io::Writer {
 public:
  // Run copies approve_ in here. When it is false the URL is still recorded, but nothing answers
  // the sign-in.
  bool approve = true;
  Error Write(std::string_view s) override {
    text.append(s);
    // The match needs the heading and the URL in a single Write that starts with this text. If the
    // command split them over two writes, both would land in text but the callback would not be
    // visited.
    const std::string lead = "[i] Approve the Vendra link in your browser:\n    ";
    if (approve && s.rfind(lead, 0) == 0) {
      std::string url(s.substr(lead.size()));
      // The line break ends the printed line and is not part of the URL; left in place it could
      // stick to the last query value, such as state, and spoil it.
      if (!url.empty() && url.back() == '\n') url.pop_back();
      // The callback address and the state are read back from the printed URL, so the visit
      // reaches whatever address this run chose and echoes its own state. The visit is made from
      // inside Write, before the command gets control back.
      auto q = QueryOf(url);
      (void)Visit(q["redirect_uri"] + "?code=good-code&state=" + q["state"]);
    }
    // A write succeeds even when the visit did not, so a failed callback has to show in the result
    // of the run.
    return {};
  }
  std::string text;
};

// Gives each test its own home, environment, authorization server and vault. The vault and browser
// hooks count their calls, which lets a test prove that a refused command touched neither.
class LinkCmdTest : public ::testing::Test {
 protected:
  LinkCmdTest() {
    env_.Set("ZOLVANE_OAUTH_ISSUER", oauth_.issuer);
    // The hook reads vaultErr_ when it is called, so a test can change the outcome between two
    // runs. It counts before it fails: a zero in vaultOpens_ means no open was even tried. Every
    // success hands out the same vault, so a secret stored by link is still there for a later
    // unlink.
    deps_.vault = [this](io::Writer&, bool) -> Result<std::shared_ptr<vendrasource::Vault>> {
      ++vaultOpens_;
      if (vaultErr_) return vaultErr_;
      return std::shared_ptr<vendrasource::Vault>(vault_);
    };
    // No browser is started. The approval comes from approvingWriter, so a run can finish whether
    // this hook succeeds or returns browserErr_.
    deps_.browser = [this](const std::string&) -> Error {
      ++browserOpens_;
      return browserErr_;
    };
  }

  // A run without an error leaves exit at 0 and both message and jsonCode empty; otherwise the
  // three are derived from the same returned error.
  struct Ran {
    int exit = 0;
    std::string out, err, message, jsonCode;
  };
  // Builds a fresh command tree for every call, so flags parsed in one run do not carry over to
  // the next. What does carry over is the fixture: the home, the vault, the environment and the
  // server. The words start at the subcommand, since the root stands for skills.
  Ran Run(std::vector<std::string> words) {
    cmdtree::Command root("skills");
    root.AddCommand(NewVendraLinkCmdWith(deps_));
    root.AddCommand(NewVendraUnlinkCmdWith(deps_));
    io::StringWriter out;
    approvingWriter err;
    err.approve = approve_;
    root.SetOut(&out);
    root.SetErr(&err);
    // The runs of a test share one process, so this state must be cleared or a --json run could
    // affect the one after it.
    render::ResetJSONOutputState();
    root.SetArgs(std::move(words));
    cmdtree::ExecResult r = root.ExecuteC();
    return {r.err ? errors::ExitCodeFor(r.err) : 0, out.str(), err.text,
            r.err ? r.err.Message() : "", r.err ? errors::JSONErrorCode(r.err) : ""};
  }
  // Puts a link record on disk without a sign-in. The config has no vault, so no credential goes
  // with the record; a test that needs one must store it separately. Only the revoked state gets a
  // revocation time.
  void WriteRecord(const std::string& state, const std::string& subject,
                   const std::string& reason) {
    vendrasource::LinkConfig cfg;
    cfg.Home = home_.zolvane_home();
    // The fields are filled by position, so this list must keep the order of the record's
    // declaration.
    vendrasource::Linker::record r{state,
                                   oauth_.issuer,
                                   vendrasource::ClientId(oauth_.issuer),
                                   vendrasource::RegistryResource(),
                                   subject,
                                   "vendra-kits:read",
                                   "2027-01-01T10:00:00Z",
                                   state == "revoked" ? "2027-01-02T10:00:00Z" : "",
                                   reason};
    // A failed assertion here returns from this helper only; the calling test runs on.
    ASSERT_FALSE(vendrasource::NewLinker(cfg)->WriteLinkRecord(r));
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  OAuthStandin oauth_;
  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>();
  VendraLinkDeps deps_;
  int vaultOpens_ = 0, browserOpens_ = 0;
  Error vaultErr_, browserErr_;
  bool approve_ = true;
};

TEST_F(LinkCmdTest, ANegativeTimeoutOrABadIssuerIsRefusedBeforeAnything) {
  Ran neg = Run({"link", "--timeout", "-1s"});
  EXPECT_EQ(neg.exit, 2);
  EXPECT_EQ(neg.jsonCode, "validation_failed");
  EXPECT_EQ(neg.message, "--timeout must not be negative");
  // Replaces the issuer set by the constructor, so the second run is refused for its scheme and
  // not for the timeout.
  env_.Set("ZOLVANE_OAUTH_ISSUER", "http://accounts.example.com");
  Ran issuer = Run({"link"});
  EXPECT_EQ(issuer.exit, 2);
  EXPECT_NE(issuer.message.find("must use https"), std::string::npos) << issuer.message;
  EXPECT_EQ(vaultOpens_, 0);
  EXPECT_EQ(browserOpens_, 0);
  EXPECT_TRUE(oauth_.requests().empty());
}

// The three runs build on each other through the shared home and vault: status needs the record
// that link wrote, and unlink needs the stored secret. That is why a failed exit code stops the
// test.
TEST_F(LinkCmdTest, LinkWithoutBrowserPrintsTheURLAndRendersTheStatus) {
  Ran r = Run({"link", "--no-browser", "--json"});
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  // Searching backwards from position 0 makes this a prefix test: the error stream must open with
  // the prompt. The prompt goes there so that the output stream can be decoded as one JSON
  // document.
  EXPECT_EQ(r.err.rfind("[i] Approve the Vendra link in your browser:\n    " + oauth_.issuer, 0),
            0u)
      << r.err;
  EXPECT_EQ(browserOpens_, 0);
  auto doc = json::Decode(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ(doc->GetString("kind"), "skills.link.status");
  EXPECT_EQ(doc->Get("data")->GetString("state"), "linked");
  EXPECT_EQ(doc->Get("data")->GetString("subject"), "acct-1");
  EXPECT_TRUE(vault_->Value(std::string(vendrasource::kLinkSecret)).has_value());

  Ran status = Run({"link", "status"});
  ASSERT_EQ(status.exit, 0) << status.message;
  EXPECT_EQ(status.out.rfind("Vendra is linked to " + vendrasource::AccountHost() +
                                 " account acct-1 (" + oauth_.issuer + ")\n  scope: ",
                             0),
            0u)
      << status.out;

  Ran unlink = Run({"unlink"});
  ASSERT_EQ(unlink.exit, 0) << unlink.message;
  EXPECT_EQ(unlink.out, "Vendra unlinked and the grant revoked at " + vendrasource::AccountHost() +
                            "; VENDRA_TOKEN is used when set\n");
  EXPECT_FALSE(vault_->Value(std::string(vendrasource::kLinkSecret)).has_value());
}

TEST_F(LinkCmdTest, ABrowserThatFailsToOpenLeavesTheSignInWaiting) {
  // The failure only adds a warning. The sign-in is still approved through the printed URL, so the
  // run ends with exit 0.
  browserErr_ = Error::New("no display");
  Ran r = Run({"link"});
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  EXPECT_EQ(browserOpens_, 1);
  EXPECT_NE(r.err.find("[!] could not open a browser (no display); open the URL above\n"),
            std::string::npos)
      << r.err;
}

TEST_F(LinkCmdTest, StatusReadsOnlyTheRecord) {
  // An open would now both fail and be counted, so the status runs below can succeed only from the
  // record on disk.
  vaultErr_ = Error::New("the vault must not be opened");
  Ran none = Run({"link", "status"});
  ASSERT_EQ(none.exit, 0) << none.message;
  EXPECT_EQ(none.out,
            "Vendra is not linked to an " + vendrasource::AccountHost() +
                " account; VENDRA_TOKEN is used when set\n  run `zv skills link` to link it\n");
  Ran js = Run({"link", "status", "--json"});
  auto doc = json::Decode(js.out);
  ASSERT_TRUE(doc.ok()) << js.out;
  EXPECT_EQ(doc->Get("data")->GetString("state"), "not_linked");
  EXPECT_EQ(doc->Get("data")->GetString("next"), "zv skills link");

  // The subject holds an escape and a bell character and the reason a line break. The text output
  // must spell them as <U+001B>, <U+0007> and <U+000A>, so that stored text cannot steer the
  // terminal or add a line of its own.
  WriteRecord("revoked", "acct\x1b]0;x\x07", "refresh\nrefused");
  Ran revoked = Run({"link", "status"});
  ASSERT_EQ(revoked.exit, 0) << revoked.message;
  EXPECT_EQ(revoked.out,
            "The Vendra link to " + vendrasource::AccountHost() +
                " account acct<U+001B>]0;x<U+0007> is revoked (refresh<U+000A>refused)\n"
                "  run `zv skills link` to link again, or `zv skills unlink` to use VENDRA_TOKEN "
                "instead\n");
  Ran rjs = Run({"link", "status", "--json"});
  doc = json::Decode(rjs.out);
  ASSERT_TRUE(doc.ok()) << rjs.out;
  EXPECT_EQ(doc->Get("data")->GetString("next"), "zv skills link");
  EXPECT_EQ(vaultOpens_, 0);
  EXPECT_TRUE(oauth_.requests().empty());

  // An unreadable record must be reported as an error, not passed off as "not linked".
  zv::testing::WriteFile(home_.zolvane_home() + "/state/vendra-link.json", "{not json");
  Ran broken = Run({"link", "status"});
  EXPECT_EQ(broken.exit, 1);
}

TEST_F(LinkCmdTest, UnlinkWithNothingLinkedDoesNothing) {
  Ran r = Run({"unlink"});
  ASSERT_EQ(r.exit, 0) << r.message;
  EXPECT_EQ(r.out, "Vendra was not linked; nothing to remove\n");
  // Without a vault at all there is nothing to remove either.
  vaultErr_ =
      Error::New("skills: no secrets vault exists; store the Vendra link with zv secrets first");
  Ran noVault = Run({"unlink", "--json"});
  ASSERT_EQ(noVault.exit, 0) << noVault.message;
  auto doc = json::Decode(noVault.out);
  ASSERT_TRUE(doc.ok()) << noVault.out;
  EXPECT_EQ(doc->GetString("kind"), "skills.unlink");
  EXPECT_FALSE(doc->Get("data")->Get("removed")->as_bool());
  // With a record, a vault that cannot open is a failure.
  WriteRecord("linked", "acct-1", "");
  // The record says there is a link, so the vault is needed to remove its secret, and vaultErr_ is
  // still set from above. The run fails before it sends anything to the authorization server.
  Ran failed = Run({"unlink"});
  EXPECT_EQ(failed.exit, 1);
  EXPECT_TRUE(oauth_.requests().empty());
}

TEST_F(LinkCmdTest, RegistryRequestsUseTheLinkWhileOneExists) {
  auto fallback = std::make_shared<vendrasource::StaticToken>("zv_key");
  vendrasource::LinkConfig cfg;
  cfg.Home = home_.zolvane_home();
  // Unlike the linker in WriteRecord, this one gets the vault, because it has to store and read
  // the credential.
  cfg.Vault = vault_;
  auto linker = vendrasource::NewLinker(cfg);
  skilltransition::VendraTokenChain chain(fallback,
                         std::make_shared<vendrasource::LinkedTokenSource>(linker, fallback));
  chain.BindHost(vendrasource::DefaultHost());
  const ctx::Context bg = ctx::Context::Background();
  EXPECT_EQ(*chain.Token(bg), "zv_key") << "no link yet";
  // The record is written by another linker over the same home, and this chain has already
  // answered once with the fallback. It must notice the new link on the next call instead of
  // keeping its first answer.
  WriteRecord("linked", "acct-1", "");
  const std::string access = vendrasource::linkfixture::AccessFor(oauth_.issuer);
  ASSERT_FALSE(linker->WriteCredential(bg, {"rt-1", access, 4000000000LL}));
  EXPECT_EQ(*chain.Token(bg), access);
  EXPECT_EQ(*chain.OwnerToken(bg), "zv_key") << "the owner routes prefer the API key";
  chain.BindHost("registry.elsewhere.test");
  EXPECT_EQ(*chain.Token(bg), "zv_key") << "the link serves the default host only";
  EXPECT_EQ(chain.Host(), "registry.elsewhere.test");
}

}  // namespace
}  // namespace zv::skillscmd

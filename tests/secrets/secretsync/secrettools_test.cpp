/*
 * Sends tool calls to RelaySecretTools as a remote client's relay would and checks the answers.
 * The fixture joins the tools to the seeded store, to a syncer over the fixture's engine and to a
 * stub for approvals. Listing, searching and describing are checked against local entries, set and
 * delete against the vault's accepted writes, and requests against the outcome the stub picks by
 * name. Call reduces each answer to one object, holding either the result or just the error code.
 */
#include "secrets/secretsync/secrettools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/projectregistry/projectregistry.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/profile.h"
#include "secrets/secrets/resolver.h"
#include "secrets/secretsync/sealed_fixture.h"

namespace zv::secretsync {
namespace {

// Stands in for the approval service: three special names bring a fixed refusal, and other names
// are granted.
class GrantAll : public RelayApprovals {
 public:
  std::vector<std::string> projects;
  Error Request(const ctx::Context&, const secrets::ResolveRequest& req) override {
    // Recorded before the name is looked at, so refused requests are listed too, in call order.
    projects.push_back(req.Project);
    if (req.Ref == "WAITING") return secrets::ErrAwaitingApproval();
    if (req.Ref == "BLOCKED") return secrets::ErrBlocked();
    if (req.Ref == "NOBODY") return secrets::ErrRefNotFound();
    return {};
  }
  Result<std::string> Resolve(const ctx::Context&, const secrets::ResolveRequest&) override {
    return std::string("v");
  }
  Error RecordExecNotStarted(const ctx::Context&, const secrets::ResolveRequest&) override {
    return {};
  }
};

class SecretTools : public sealedfix::SealedSync {
 protected:
  void SetUp() override {
    sealedfix::SealedSync::SetUp();
    syncer_ = std::make_unique<EngineSyncer>(*e_);
    // The tools take plain pointers to the store, the syncer and the approvals. They own none of
    // these, so all three must outlive them; tools_ is the last member and is destroyed first.
    tools_.store = v_->store.get();
    tools_.sync = syncer_.get();
    tools_.approvals = &approvals_;
    tools_.account = e_->cfg.Account;
    tools_.deviceID = e_->cfg.DeviceID;
    // The lookup finds no project at all. A request that still succeeds with a project must have
    // had its name accepted without this lookup, as "default" is.
    tools_.projects = [](const ctx::Context&, const std::string& name) -> Result<std::string> {
      return Errorf("{}: {}", projectregistry::ErrProjectNotFound(), name);
    };
  }
  // The result, or "code: <code>".
  zvv1::Object Call(const std::string& tool, zvv1::Object args) {
    RelayToolAnswer a = tools_.Handle(bg_, RelayToolCall{tool, std::move(args), "agent-1", v_->vaultID});
    // A code takes precedence, so a test that expects a result and gets an error sees an object
    // without the members it asks for.
    if (!a.code.empty()) return zvv1::Object{{"code", a.code}};
    return a.result.value_or(zvv1::Object{});
  }
  static std::vector<std::string> Names(const zvv1::Object& r) {
    std::vector<std::string> out;
    for (const zvv1::Value& it : r.at("items").as_array()) out.push_back(it.as_object().at("name").as_string());
    return out;
  }

  GrantAll approvals_;
  std::unique_ptr<EngineSyncer> syncer_;
  RelaySecretTools tools_;
};

TEST_F(SecretTools, NamesAndAnUnknownTool) {
  EXPECT_EQ(tools_.Names().size(), 9u);
  RelaySecretTools bare;
  EXPECT_EQ(bare.Names().size(), 7u) << "no input tools without an account and device";
  EXPECT_EQ(Call("format", {}).at("code").as_string(), "unsupported");
}

TEST_F(SecretTools, ListPagesByPositionInNameOrder) {
  for (int i = 0; i < 120; ++i) {
    char name[8];
    // Zero padding makes name order equal to number order: K000 to K119, where unpadded names
    // would put K10 before K2.
    std::snprintf(name, sizeof name, "K%03d", i);
    Set(name, "v");
  }
  zvv1::Object first = Call("list", {});
  EXPECT_EQ(Names(first).size(), 50u);
  EXPECT_EQ(Names(first).front(), "K000");
  // The cursor is the decimal position of the next item. The 120 names come as 50, 50 and 20, with
  // cursors 50 and 100, and the last page has no cursor.
  EXPECT_EQ(first.at("next_cursor").as_string(), "50");
  zvv1::Object second = Call("list", {{"cursor", "50"}});
  EXPECT_EQ(Names(second).front(), "K050");
  EXPECT_EQ(second.at("next_cursor").as_string(), "100");
  zvv1::Object third = Call("list", {{"cursor", "100"}});
  EXPECT_EQ(Names(third).size(), 20u);
  EXPECT_EQ(third.count("next_cursor"), 0u);
  // A position past the end is a valid cursor with nothing behind it, unlike the malformed ones
  // below. Those are refused even where a lenient parser would read a number, as with "01" or
  // "+1".
  EXPECT_TRUE(Names(Call("list", {{"cursor", "500"}})).empty());
  for (const char* bad : {"01", "+1", "-1", "1.0", " 1"}) {
    EXPECT_EQ(Call("list", {{"cursor", bad}}).at("code").as_string(), "invalid_args") << bad;
  }
}

TEST_F(SecretTools, SearchLooksInTheChosenFields) {
  Set("DB_URL", "v");
  Set("PROD_KEY", "v");
  Set("TAGGED", "v");
  Set("OTHER", "v");
  secrets::ProfilePatch env;
  env.SetText(secrets::ProfileMember::kEnvironment, "production");
  ASSERT_TRUE(v_->store->Annotate(bg_, "DB_URL", "cli", env).ok());
  secrets::ProfilePatch tags;
  tags.SetList(secrets::ProfileMember::kTags, {"prod-only"});
  ASSERT_TRUE(v_->store->Annotate(bg_, "TAGGED", "cli", tags).ok());
  // Each hit comes from a different field: DB_URL from its environment, PROD_KEY from its name and
  // TAGGED from its tag. Case is ignored, and the hits come in name order.
  EXPECT_EQ(Names(Call("search", {{"query", "Prod"}})),
            (std::vector<std::string>{"DB_URL", "PROD_KEY", "TAGGED"}));
  EXPECT_EQ(Names(Call("search", {{"query", "Prod"}, {"fields", zvv1::Array{zvv1::Value("tags")}}})),
            std::vector<std::string>{"TAGGED"});
  // The limit cuts the ordered hits, so DB_URL, the first by name, is the one that remains.
  EXPECT_EQ(Names(Call("search", {{"query", "prod"}, {"limit", 1}})), std::vector<std::string>{"DB_URL"});
  zvv1::Object described = Call("describe", {{"name", "DB_URL"}});
  EXPECT_EQ(described.at("profile").as_object().at("environment").as_object().at("value").as_string(),
            "production");
  EXPECT_EQ(Call("describe", {{"name", "NONE"}}).at("code").as_string(), "not_found");
}

TEST_F(SecretTools, WritesGoThroughTheCheckAndOneCycle) {
  const std::string id = RemoteCreate("SYNCED", "s1");
  ASSERT_FALSE(Cycle());
  // The value it already holds: answered without a write or a cycle.
  const int64_t puts = v_->vault->AcceptedPuts();
  zvv1::Object same = Call("set", {{"name", "SYNCED"}, {"value", "s1"}});
  EXPECT_EQ(same.at("status").as_string(), "written");
  EXPECT_EQ(same.at("revision").as_int(), 1);
  EXPECT_EQ(v_->vault->AcceptedPuts(), puts);
  zvv1::Object written = Call("set", {{"name", "SYNCED"}, {"value", "s2"}});
  ASSERT_EQ(written.count("status"), 1u) << (written.count("code") ? written.at("code").as_string() : "");
  EXPECT_EQ(written.at("status").as_string(), "written");
  EXPECT_EQ(written.at("revision").as_int(), 2);
  // The count was taken before the unchanged write, so one more in total means that only the
  // changed value reached the vault.
  EXPECT_EQ(v_->vault->AcceptedPuts(), puts + 1);
  zvv1::Object created = Call("set", {{"name", "NEW"}, {"value", "n"}});
  EXPECT_EQ(created.at("revision").as_int(), 1);
  // A local edit waiting to be pushed.
  Set("SYNCED", "local");
  // Setting s3 now would overwrite an edit the vault has not seen, so the tool answers with a
  // conflict.
  EXPECT_EQ(Call("set", {{"name", "SYNCED"}, {"value", "s3"}}).at("code").as_string(), "conflict");
  // Deleting an unknown name is an ordinary result with a status, whereas describing one gives an
  // error code.
  EXPECT_EQ(Call("delete", {{"name", "NOBODY"}}).at("status").as_string(), "not_found");
  EXPECT_EQ(Call("delete", {{"name", "NEW"}}).at("status").as_string(), "deleted");
  EXPECT_FALSE(Value("NEW"));
  e_->cfg.DeviceID = v_->reader.Record.DeviceID;
  EXPECT_EQ(Call("set", {{"name", "OTHER"}, {"value", "x"}}).at("code").as_string(), "denied");
  (void)id;
}

TEST_F(SecretTools, RequestsFileAReleaseUnderAStableID) {
  zvv1::Object a = Call("request", {{"name", "KEY"}, {"purpose", "deploy"}, {"project", "  default "}});
  EXPECT_EQ(a.at("status").as_string(), "granted");
  EXPECT_EQ(a.at("request_id").as_string().size(), 32u);
  // Leaving out the project gives the same id as "  default ", so the name is trimmed and a
  // missing project counts as the default. The purpose is part of the id, as the next check shows.
  EXPECT_EQ(Call("request", {{"name", "KEY"}, {"purpose", "deploy"}}).at("request_id"), a.at("request_id"));
  EXPECT_NE(Call("request", {{"name", "KEY"}, {"purpose", "other"}}).at("request_id"), a.at("request_id"));
  EXPECT_EQ(approvals_.projects.front(), "default");
  // Waiting and blocked requests come back as a status in the result. A name that does not exist
  // and an unknown project come back as error codes.
  EXPECT_EQ(Call("request", {{"name", "WAITING"}, {"purpose", "p"}}).at("status").as_string(), "pending");
  EXPECT_EQ(Call("request", {{"name", "BLOCKED"}, {"purpose", "p"}}).at("status").as_string(), "denied");
  EXPECT_EQ(Call("request", {{"name", "NOBODY"}, {"purpose", "p"}}).at("code").as_string(), "not_found");
  EXPECT_EQ(Call("request", {{"name", "KEY"}, {"purpose", "p"}, {"project", "nowhere"}}).at("code").as_string(),
            "invalid_args");
}

}  // namespace
}  // namespace zv::secretsync

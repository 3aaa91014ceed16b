#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grants.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/statefile.h"
#include "support/child.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha256:" + std::string(64, 'b');
const std::string kH = "sha256:" + std::string(64, 'c');

ctx::Context Bg() { return ctx::Context::Background(); }
Time Now() { return std::chrono::system_clock::now(); }

struct Fixture {
  TempDir tmp;
  std::string path = tmp.Join("secrets/grants.json");
  GrantsStore store = GrantsStore::Open(path).value();
  GrantScope Scope(std::string fp = kA, std::string purpose = "deploy", std::string project = "default") {
    return GrantScope{"GITHUB_TOKEN", project, fp, purpose, {}};
  }
  void Allow(GrantScope s, int64_t uses = 0, std::vector<std::string> hosts = {}) {
    Grant g;
    g.Scope = std::move(s);
    g.State = "allow";
    g.UsesRemaining = uses;
    g.AllowedHosts = std::move(hosts);
    ASSERT_FALSE(store.Record(Bg(), g));
  }
  void Block(GrantScope s) {
    Grant g;
    g.Scope = std::move(s);
    g.State = "block";
    ASSERT_FALSE(store.Record(Bg(), g));
  }
  Decision Consume(const GrantScope& s, std::string host = "") {
    auto r = store.ConsumeMatching(Bg(), host, nullptr, s);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->decision : Decision::kAsk;
  }
  json::Value File() { return json::Decode(testing::ReadFile(path)).value(); }
  // Writes a document as a build that writes it would: sealed, as the next
  // generation of the file.
  void WriteSealed(const std::string& text) {
    json::Value sealed = SealStateDocument(tmp.Join("secrets"), json::Decode(text).value(), "grants.json").value();
    testing::WriteFile(path, EncodeStateFile(sealed));
    ASSERT_FALSE(NoteSealedWrite(tmp.Join("secrets"), "grants.json", sealed));
  }
  std::string Version() { return File().Get("schemaVersion")->number_text(); }
};

TEST(Grants, ABlockWinsInAnyOrder) {
  for (bool block_first : {true, false}) {
    Fixture f;
    if (block_first) f.Block(f.Scope());
    f.Allow(f.Scope());
    if (!block_first) f.Block(f.Scope());
    EXPECT_EQ(f.store.Check(Bg(), f.Scope()).value(), Decision::kBlock);
    EXPECT_EQ(f.Consume(f.Scope()), Decision::kBlock);
  }
}

TEST(Grants, OrdinaryBlockCoversExecButAllowsDoNotWiden) {
  Fixture f;
  GrantScope exec = f.Scope();
  exec.Exec = {"TOKEN", "/opt/tool", kH};
  f.Allow(f.Scope());
  EXPECT_EQ(f.store.Check(Bg(), exec).value(), Decision::kAsk);
  f.Block(f.Scope());
  EXPECT_EQ(f.store.Check(Bg(), exec).value(), Decision::kBlock);
}

TEST(Grants, OnceIsSpentOnlyWhenNothingUnlimitedAnswers) {
  Fixture f;
  f.Allow(f.Scope(), 1);
  f.Allow(f.Scope());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Consume(f.Scope()), Decision::kAllow);
  auto rows = f.store.List(Bg()).value();
  ASSERT_EQ(rows.size(), 2u);  // the once row is still there
  EXPECT_TRUE(rows[0].UsesRemaining == 1 || rows[1].UsesRemaining == 1);

  Fixture g;
  g.Allow(g.Scope(), 3);
  EXPECT_EQ(g.Version(), "2");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g.store.Check(Bg(), g.Scope()).value(), Decision::kAllow);
    EXPECT_EQ(g.Consume(g.Scope()), Decision::kAllow);
  }
  EXPECT_EQ(g.Consume(g.Scope()), Decision::kAsk);
  EXPECT_TRUE(g.store.List(Bg()).value().empty());
  EXPECT_EQ(g.Version(), "1");
}

TEST(Grants, AnAllowOnceIsSpentByOneProcessOnly) {
  Fixture f;
  f.Allow(f.Scope(), 1);
  std::vector<pid_t> kids;
  for (int i = 0; i < 6; ++i)
    kids.push_back(testing::ForkChild([&] {
      auto r = f.store.ConsumeMatching(Bg(), "", nullptr, f.Scope());
      if (!r.ok()) return 2;
      return r->decision == Decision::kAllow ? 0 : 1;
    }));
  int allowed = 0;
  for (pid_t k : kids) {
    testing::ChildStatus st = testing::WaitChild(k);
    ASSERT_TRUE(st.exited);
    ASSERT_NE(st.exit_code, 2);
    if (st.exit_code == 0) ++allowed;
  }
  EXPECT_EQ(allowed, 1);
  EXPECT_TRUE(f.store.List(Bg()).value().empty());
}

TEST(Grants, HostLists) {
  Fixture f;
  f.Allow(f.Scope(), 0, {"api.github.com"});
  EXPECT_EQ(f.Version(), "3");
  EXPECT_EQ(f.Consume(f.Scope(), "evil.example"), Decision::kHostBlocked);
  EXPECT_EQ(f.Consume(f.Scope(), ""), Decision::kHostBlocked);
  EXPECT_EQ(f.Consume(f.Scope(), "API.GitHub.com"), Decision::kAllow);
  // A later allow without hosts inherits the live restriction.
  f.Allow(f.Scope(), 1);
  auto rows = f.store.List(Bg()).value();
  ASSERT_EQ(rows.size(), 2u);
  for (const Grant& g : rows) EXPECT_EQ(g.AllowedHosts, std::vector<std::string>{"api.github.com"});
  EXPECT_EQ(f.Consume(f.Scope(), "elsewhere.example"), Decision::kHostBlocked);
}

void Git(const std::string& dir, const std::string& args) {
  std::string cmd = "git -C '" + dir + "' -c user.email=t@example.invalid -c user.name=t " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(Grants, RepositorySlotCoversEveryWorktree) {
  testing::ScopedHome home;
  Fixture f;
  std::string main = f.tmp.Join("repo"), other = f.tmp.Join("repo-wt");
  std::filesystem::create_directories(main);
  Git(main, "init -q");
  Git(main, "commit -q --allow-empty -m init");
  Git(main, "worktree add -q '" + other + "'");
  std::string slot = RepoProjectSlot(main).value();
  ASSERT_EQ(RepoProjectSlot(other).value(), slot);

  f.Allow(f.Scope(kA, "deploy", slot), 1);
  f.Allow(f.Scope(kA, "deploy", main), 1);
  // The plain row is spent first; then the repository-wide one answers the
  // other worktree, flagged as such.
  auto first = f.store.ConsumeMatching(Bg(), "", nullptr, f.Scope(kA, "deploy", main)).value();
  EXPECT_EQ(first.decision, Decision::kAllow);
  EXPECT_FALSE(first.repo_wide);
  auto second = f.store.ConsumeMatching(Bg(), "", nullptr, f.Scope(kA, "deploy", other)).value();
  EXPECT_EQ(second.decision, Decision::kAllow);
  EXPECT_TRUE(second.repo_wide);
  EXPECT_TRUE(f.store.List(Bg()).value().empty());

  // The explanation names another worktree of the same repository.
  f.Allow(f.Scope(kA, "deploy", main));
  auto m = f.store.NearestAllowMismatch(Bg(), {}, Now(), f.Scope(kA, "deploy", other)).value();
  ASSERT_EQ(m.Fields, std::vector<std::string>{"project"});
  EXPECT_NE(m.Details[0].find("\u2014 another worktree of this repository"), std::string::npos) << m.Details[0];
}

TEST(Grants, RekeyReportsItsConflicts) {
  Fixture f;
  f.Allow(f.Scope(kA, "deploy"), 0, {"a.example"});
  f.Allow(f.Scope(kB, "deploy"), 0, {"b.example"});
  f.Allow(f.Scope(kA, "ci"));
  f.Allow(f.Scope(kA, "lint"));
  f.Allow(f.Scope(kB, "lint"));
  auto r = f.store.Rekey(Bg(), kA, "  " + kB + " ").value();
  EXPECT_EQ(r.Moved, 1);
  EXPECT_EQ(r.Merged, 1);
  EXPECT_EQ(r.Conflicted, 1);
  EXPECT_EQ(f.store.Check(Bg(), f.Scope(kA, "deploy")).value(), Decision::kAllow);  // stayed
  EXPECT_EQ(f.store.Check(Bg(), f.Scope(kB, "ci")).value(), Decision::kAllow);
  EXPECT_EQ(f.store.Check(Bg(), f.Scope(kA, "ci")).value(), Decision::kAsk);
  auto same = f.store.Rekey(Bg(), kB, kB).value();
  EXPECT_EQ(same.Moved + same.Merged + same.Conflicted, 0);
}

TEST(Grants, FileVersionsAndDuplicates) {
  Fixture f;
  EXPECT_EQ(f.store.Check(Bg(), f.Scope()).value(), Decision::kAsk);
  EXPECT_EQ(f.store.Revoke(Bg(), f.Scope()).value(), 0);
  EXPECT_EQ(f.Version(), "1");
  EXPECT_TRUE(f.File().Get("grants")->is_array());

  GrantScope exec = f.Scope();
  exec.Exec = {"TOKEN", "/opt/tool", kH};
  f.Allow(exec);
  EXPECT_EQ(f.Version(), "4");
  EXPECT_EQ(f.store.Revoke(Bg(), exec).value(), 1);
  EXPECT_EQ(f.Version(), "1");

  f.WriteSealed(R"({"schemaVersion":5,"grants":[]})");
  for (Error e : {f.store.List(Bg()).error(), f.store.Check(Bg(), f.Scope()).error(),
                  f.store.Record(Bg(), Grant{f.Scope(), "", "allow"})})
    EXPECT_NE(e.Message().find("has schemaVersion 5, newer than this build understands (4)"), std::string::npos)
        << e.Message();
  testing::WriteFile(f.path, "{not json");
  EXPECT_TRUE(errors::Is(f.store.List(Bg()).error(), ErrGrantsCorrupt()));

  // Two rows of one key: the one that lasts longer, in the first one's place.
  std::string later = "2099-01-01T00:00:00Z", sooner = "2098-01-01T00:00:00Z";
  auto row = [&](std::string purpose, std::string expires) {
    return R"({"ref":"GITHUB_TOKEN","project":"default","fingerprint":")" + kA + R"(","purpose":")" + purpose +
           R"(","state":"allow","createdAt":"2026-01-01T00:00:00Z","expiresAt":")" + expires + R"("})";
  };
  f.WriteSealed(R"({"grants":[)" + row("deploy", sooner) + "," + row("other", later) + "," +
                                 row("deploy", later) + "]}");
  auto rows = f.store.List(Bg()).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Scope.Purpose, "deploy");
  EXPECT_EQ(*rows[0].ExpiresAt, timefmt::ParseRFC3339(later).value());
}

TEST(Grants, ExpiryInstantItselfIsExpired) {
  Time t = Now();
  Grant g;
  g.ExpiresAt = t;
  EXPECT_TRUE(g.Expired(t));
  EXPECT_FALSE(g.Expired(t - 1ns));
  Fixture f;
  Grant soon{f.Scope(), "", "allow", {}, Now() + 1h};
  ASSERT_FALSE(f.store.Record(Bg(), soon));
  f.WriteSealed(std::string(R"({"grants":[{"ref":"GITHUB_TOKEN","project":"default","fingerprint":")") +
                                 kA + R"(","purpose":"deploy","state":"allow","createdAt":"2020-01-01T00:00:00Z",)" +
                                 R"("expiresAt":"2020-01-02T00:00:00Z"}]})");
  EXPECT_EQ(f.store.Check(Bg(), f.Scope()).value(), Decision::kAsk);
  EXPECT_TRUE(f.File().Get("grants")->as_array().empty());  // compacted by the read
}

TEST(Grants, Validation) {
  Fixture f;
  Time t = Now();
  struct Case {
    Grant g;
    std::string error;
  } cases[] = {
      {{f.Scope(), "", "ask"}, "secrets: invalid grant: state \"ask\" is not \"allow\" or \"block\""},
      {{f.Scope(), "", "allow", {}, {}, "", -1},
       "secrets: invalid grant: usesRemaining is -1; a grant answers a whole number of times or an unlimited number"},
      {{f.Scope(), "", "block", {}, {}, "", 1},
       "secrets: invalid grant: usesRemaining 1 on a \"block\" grant; a block is not spent by being enforced"},
      {{GrantScope{" GITHUB_TOKEN", "default", kA, "", {}}, "", "allow"},
       "secrets: invalid grant: ref has surrounding whitespace"},
      {{GrantScope{"GITHUB_TOKEN", " ", kA, "", {}}, "", "allow"},
       "secrets: invalid grant: project is empty (use \"default\" for a non-project directory)"},
      {{f.Scope(), "", "allow", t, t}, "secrets: invalid grant: expiry "},
      {{f.Scope(), "", "block", {}, {}, "", 0, {"a.example"}},
       "secrets: invalid grant: allowedHosts on a \"block\" grant; a block already refuses every destination"},
      {{f.Scope(), "", "allow", {}, {}, "", 0, {"A.example"}},
       "secrets: invalid grant: allowedHosts entry \"A.example\" is not normalized (expected \"a.example\")"},
  };
  for (const Case& c : cases) {
    Error e = f.store.Record(Bg(), c.g);
    ASSERT_TRUE(e) << c.error;
    EXPECT_TRUE(errors::Is(e, ErrInvalidGrant())) << e.Message();
    EXPECT_EQ(e.Message().substr(0, c.error.size()), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(f.path));  // nothing was written
}

TEST(GrantMismatches, NearestAllowAndItsFields) {
  Fixture f;
  EXPECT_TRUE(f.store.NearestAllowMismatch(Bg(), {}, Now(), f.Scope()).value().IsZero());

  f.Allow(f.Scope(kB, "other"));   // agent and purpose
  f.Allow(f.Scope(kA, "deploy\n"));  // purpose only: nearest
  auto m = f.store.NearestAllowMismatch(Bg(), {}, Now(), f.Scope()).value();
  ASSERT_EQ(m.Fields, std::vector<std::string>{"purpose"});
  EXPECT_EQ(m.Details[0], "purpose (grant \"deploy\\n\", this call \"deploy\")");

  GrantScope exec = f.Scope(kA, "deploy\n");
  exec.Exec = {"TOKEN", "/opt/tool", kH};
  auto s = f.store.NearestAllowMismatch(Bg(), {}, Now(), exec).value();
  EXPECT_EQ(s.Fields, std::vector<std::string>{"scope"});
  EXPECT_EQ(s.Details[0], "scope (grant ordinary, this call exec)");

  Error refusal = Errorf("{}", Error::New("secrets: no grant covers this caller"));
  Error wrapped = NewNearMissError(refusal, m);
  EXPECT_EQ(wrapped.Message(),
            "secrets: no grant covers this caller: the nearest allow on this secret differs in purpose (grant "
            "\"deploy\\n\", this call \"deploy\")");
  ASSERT_NE(AsNearMissError(wrapped), nullptr);
  EXPECT_EQ(NewNearMissError(refusal, GrantMismatch{}).Message(), refusal.Message());

  GrantMismatch both{{"agent", "exec program", "policy fresh allow-once"}, {"", "", ""}};
  EXPECT_EQ(both.AuditContext(), "mismatch:agent,exec-program,policy-fresh-allow-once");
}

TEST(GrantMismatches, PolicyRefusalWinsTies) {
  Fixture f;
  Time now = Now();
  f.Allow(f.Scope(kB));  // differs only in agent
  Grant old;
  old.Scope = f.Scope();
  old.State = "allow";
  old.UsesRemaining = 1;
  old.CreatedAt = now - 11min;
  ASSERT_FALSE(f.store.Record(Bg(), old));
  PolicyLimits fresh{true, 86400, true};
  auto m = f.store.NearestAllowMismatch(Bg(), fresh, now, f.Scope()).value();
  ASSERT_EQ(m.Fields, std::vector<std::string>{"policy fresh allow-once"});
  EXPECT_EQ(m.Details[0],
            "policy fresh allow-once (a synced policy accepts an allow-once only within 10m0s of its approval, and "
            "this one is older)");
  PolicyLimits short_ttl{true, 60, false};
  auto t = f.store.NearestAllowMismatch(Bg(), short_ttl, now, f.Scope()).value();
  EXPECT_EQ(t.Details[0],
            "policy max ttl (a synced policy caps how long an allow answers, and this allow is older than that)");
}

// A grants file edited by hand (an expiry moved, a row added, the seal
// dropped) is refused whole, by every reader and writer, and stays as it is.
TEST(Grants, AFileChangedOutsideZvIsRefused) {
  auto edit_first_row = [](const std::string& member, json::Value to) {
    return [member, to](json::Value& doc) {
      doc.as_object().Find("grants")->as_array()[0].as_object().Set(member, to);
    };
  };
  struct Case {
    std::string name;
    std::function<void(json::Value&)> edit;
    std::string why;
  } cases[] = {
      {"expiry moved", edit_first_row("expiresAt", json::Value("2099-01-01T00:00:00Z")),
       "was changed outside zv: its integrity seal does not match"},
      {"uses raised", edit_first_row("usesRemaining", json::Value(99)),
       "was changed outside zv: its integrity seal does not match"},
      {"row added",
       [](json::Value& doc) {
         json::Value row = doc.as_object().Find("grants")->as_array()[0];
         row.as_object().Set("fingerprint", kB);
         doc.as_object().Find("grants")->as_array().push_back(row);
       },
       "was changed outside zv: its integrity seal does not match"},
      {"seal dropped", [](json::Value& doc) { doc.as_object().Erase("integrity"); },
       "carries no integrity seal and was changed after this home began sealing its state"},
      {"seal replaced", [](json::Value& doc) { doc.as_object().Set("integrity", "sha256:00"); },
       "carries an integrity member zv did not write"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Grant g{f.Scope(), "", "allow", {}, Now() + 1h};
    g.UsesRemaining = 2;
    ASSERT_FALSE(f.store.Record(Bg(), g));
    EXPECT_EQ(f.store.Check(Bg(), f.Scope()).value(), Decision::kAllow) << c.name;
    json::Value doc = f.File();
    ASSERT_NE(doc.Get("integrity"), nullptr) << "zv seals what it writes";
    c.edit(doc);
    std::string edited = EncodeStateFile(doc);
    testing::WriteFile(f.path, edited);
    GrantScope other = f.Scope(kB);
    for (Error e : {f.store.Check(Bg(), f.Scope()).error(), f.store.Check(Bg(), other).error(),
                    f.store.List(Bg()).error(), f.store.Record(Bg(), Grant{f.Scope(kH), "", "allow"})}) {
      EXPECT_TRUE(errors::Is(e, ErrStateTampered())) << c.name << ": " << e.Message();
      EXPECT_NE(e.Message().find(f.path + " (the grants) " + c.why), std::string::npos) << c.name << ": "
                                                                                         << e.Message();
    }
    auto consumed = f.store.ConsumeMatching(Bg(), "", nullptr, f.Scope());
    EXPECT_TRUE(errors::Is(consumed.error(), ErrStateTampered())) << c.name;
    EXPECT_EQ(testing::ReadFile(f.path), edited) << c.name << ": the file is left as it was";
  }
}

// A home whose key is of the earlier form (32 raw bytes, no record beside
// it) opens when every sealed file beside it carries that key's seal: a
// file the earlier build sealed has no generation and is read, and an
// unsealed one beside the key is refused. The next write records a
// generation, after which no old copy is taken back.
TEST(Grants, AHomeOfTheEarlierKeyFormOpensAndIsThenKeptCurrent) {
  Fixture f;
  std::string secrets = f.tmp.Join("secrets");
  std::string row = R"({"ref":"GITHUB_TOKEN","project":"default","fingerprint":")" + kA +
                    R"(","purpose":"deploy","state":"allow","createdAt":"2026-01-01T00:00:00Z"})";
  std::string before_seal = R"({"schemaVersion":1,"grants":[)" + row + "]}";
  testing::WriteFile(StateKeyPath(secrets), std::string(32, 'k'));
  ASSERT_EQ(::chmod(StateKeyPath(secrets).c_str(), 0600), 0);
  // What the earlier build wrote: sealed under the raw key, no generation.
  json::Value earlier = SealStateDocument(secrets, json::Decode(before_seal).value()).value();
  ASSERT_EQ(earlier.Get("generation"), nullptr);

  testing::WriteFile(f.path, before_seal);
  Error unsealed = f.store.Check(Bg(), f.Scope()).error();
  EXPECT_TRUE(errors::Is(unsealed, ErrStateTampered())) << unsealed.Message();
  EXPECT_NE(unsealed.Message().find("is of the earlier form and did not seal " + f.path + " (it carries no seal)"),
            std::string::npos)
      << unsealed.Message();

  testing::WriteFile(f.path, EncodeStateFile(earlier));
  EXPECT_EQ(f.store.Check(Bg(), f.Scope()).value(), Decision::kAllow);
  EXPECT_EQ(testing::ReadFile(StateKeyPath(secrets)), std::string(32, 'k')) << "reading changes nothing";

  ASSERT_FALSE(f.store.Record(Bg(), Grant{f.Scope(kB), "", "allow"}));
  int64_t gen = 0;
  ASSERT_TRUE(f.File().Get("generation")->GetInt64(&gen));
  EXPECT_EQ(gen, 1);
  json::Value record = json::Decode(testing::ReadFile(StateKeyPath(secrets))).value();
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "6b";  // 'k'
  EXPECT_EQ(record.GetString("key"), hex) << "the key is kept";
  EXPECT_EQ(record.Get("generations")->Get("grants.json")->number_text(), "1");
  EXPECT_EQ(f.store.Check(Bg(), f.Scope(kB)).value(), Decision::kAllow) << "the same key, in the record form";

  for (const std::string& old : {EncodeStateFile(earlier), before_seal}) {
    testing::WriteFile(f.path, old);
    Error e = f.store.Check(Bg(), f.Scope()).error();
    EXPECT_TRUE(errors::Is(e, ErrStateTampered())) << e.Message();
  }
}

// A seal key replaced by 32 bytes of the agent's (the earlier key form,
// which carries no record) must not make its planted grants file valid,
// with or without a seal of that key's own: a key that did not seal the
// files beside it is refused like a deleted one, and nothing is written.
TEST(Grants, AReplacedSealKeyIsRefusedLikeADeletedOne) {
  struct Case {
    const char* name;
    bool planted;  // an unsealed grants file with the agent's grant, else the real sealed one
  };
  for (const Case& c : {Case{"planted unsealed grants", true}, Case{"the real sealed grants", false}}) {
    Fixture f;
    std::string secrets = f.tmp.Join("secrets");
    f.Allow(f.Scope());
    if (c.planted) {
      std::string row = R"({"ref":"GITHUB_TOKEN","project":"default","fingerprint":")" + kB +
                        R"(","purpose":"deploy","state":"allow","createdAt":"2026-01-01T00:00:00Z"})";
      testing::WriteFile(f.path, R"({"schemaVersion":1,"grants":[)" + row + "]}");
    }
    std::string replaced(32, '\0');
    for (size_t i = 0; i < replaced.size(); ++i) replaced[i] = static_cast<char>(0x5a ^ (i * 37));
    testing::WriteFile(StateKeyPath(secrets), replaced);
    ASSERT_EQ(::chmod(StateKeyPath(secrets).c_str(), 0600), 0);
    std::string grants_before = testing::ReadFile(f.path);
    for (Error e : {f.store.Check(Bg(), f.Scope(kB)).error(), f.store.Check(Bg(), f.Scope()).error(),
                    f.store.Record(Bg(), Grant{f.Scope(kB), "", "allow"})}) {
      EXPECT_TRUE(errors::Is(e, ErrStateTampered())) << c.name << ": " << e.Message();
      EXPECT_NE(e.Message().find("refused like a deleted one"), std::string::npos) << c.name << ": " << e.Message();
    }
    EXPECT_EQ(testing::ReadFile(f.path), grants_before) << c.name;
    EXPECT_EQ(testing::ReadFile(StateKeyPath(secrets)), replaced) << c.name;
  }
}

// Copying back an older sealed copy would undo a revoke: refused, as is
// every reader and writer of it, and the file stays as it was put back.
TEST(Grants, AnOlderSealedCopyIsRefused) {
  Fixture f;
  f.Allow(f.Scope());
  std::string granted = testing::ReadFile(f.path);
  ASSERT_EQ(f.store.Revoke(Bg(), f.Scope()).value(), 1);
  testing::WriteFile(f.path, granted);
  for (Error e : {f.store.Check(Bg(), f.Scope()).error(), f.store.List(Bg()).error(),
                  f.store.Record(Bg(), Grant{f.Scope(kB), "", "allow"})}) {
    EXPECT_TRUE(errors::Is(e, ErrStateTampered())) << e.Message();
    EXPECT_NE(e.Message().find("(the grants) is an older copy: it is generation 1, and zv last sealed generation 2"),
              std::string::npos)
        << e.Message();
  }
  EXPECT_EQ(testing::ReadFile(f.path), granted);
}

// With the seal key deleted, neither a sealed file nor one whose seal was
// taken off (with a grant planted in it) is read, and no new key is made
// beside them: the refusal says how the operator re-seals.
TEST(Grants, ASealKeyGoneIsARefusalNotANewKey) {
  for (bool strip : {false, true}) {
    Fixture f;
    f.Block(f.Scope());
    std::string key = StateKeyPath(f.tmp.Join("secrets"));
    ASSERT_EQ(::unlink(key.c_str()), 0);
    if (strip) {
      json::Value doc = f.File();
      doc.as_object().Erase("integrity");
      doc.as_object().Find("grants")->as_array()[0].as_object().Set("state", json::Value("allow"));
      testing::WriteFile(f.path, EncodeStateFile(doc));
    }
    for (Error e : {f.store.Check(Bg(), f.Scope()).error(), f.store.List(Bg()).error(),
                    f.store.Record(Bg(), Grant{f.Scope(kB), "", "allow"})}) {
      EXPECT_TRUE(errors::Is(e, ErrStateTampered())) << e.Message();
      EXPECT_EQ(e.Message().rfind("the seal key is gone; " + f.path, 0), 0u) << e.Message();
      EXPECT_NE(e.Message().find("to re-seal as the operator"), std::string::npos) << e.Message();
    }
    // Another state file of the home would make a key: refused too.
    GrantsStore other = GrantsStore::Open(f.tmp.Join("secrets/other-grants.json")).value();
    Error made = other.Record(Bg(), Grant{f.Scope(kB), "", "allow"});
    EXPECT_NE(made.Message().find("the seal key is gone; "), std::string::npos) << made.Message();
    EXPECT_FALSE(std::filesystem::exists(key)) << "strip: " << strip;
    // The operator's way back: the file removed, the grant made again.
    ASSERT_EQ(::unlink(f.path.c_str()), 0);
    f.Block(f.Scope());
    EXPECT_EQ(f.store.Check(Bg(), f.Scope()).value(), Decision::kBlock);
  }
}

}  // namespace
}  // namespace zv::secrets

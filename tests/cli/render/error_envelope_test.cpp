/*
 * Checks how an Error becomes the one-line JSON error envelope. ClassifyError, ExitCodeFor and
 * AppendedNotice each read the error and its causes from the outside in, and NewErrorEnvelope
 * combines such answers with optional members and the notices collected so far. ToValue and
 * EncodeCompact then produce the text compared here. The helpers are tested without a fixture, but
 * the envelope tests need one because the notice list is shared by the whole process.
 */
#include "cli/render/error_envelope.h"

#include <gtest/gtest.h>

#include <thread>

#include "render_support.h"

namespace zv::render {
namespace {

using ErrorEnvelopeTest = testsupport::RunStateTest;

// The rows pin the order of precedence. A non-empty code of the error's own wins, then a mapped
// exit code, then words in the message whatever their case, and finally "unknown". So "home
// locked" with exit code 4 and its own code gives lock_held, but "lock busy" with only exit code 4
// gives tool_missing. Exit codes 1 and 10 are not mapped and fall through to the words.
TEST(ClassifyError, Table) {
  // Messages that match several word rules get the code of the earlier rule. "download failed:
  // connection reset" is install_failed rather than network_error, and "tool missing: claude" is
  // not_found rather than tool_missing.
  const struct {
    const char* name;
    // An appended notice is trimmed and its first occurrence after a newline is removed before the
    // words are matched. "kit broke\nnetwork was down" is therefore judged as "kit broke" and
    // gives unknown. With "a\nhttp\nhttp" one http remains, which gives network_error. A notice
    // that follows a colon instead of a newline is not removed.
    Error err;
    // In the last row the outer error offers an empty code, and that ends the search: the cause's
    // "deep" is not used, and the result falls to the words and so to unknown.
    const char* want;
  } cases[] = {
      {"absent", Error(), "unknown"},
      {"no abilities, no words", Error::New("something odd"), "unknown"},
      {"exit 3 with Invalid", Error::New("Invalid kit id").WithExitCode(3), "validation_failed"},
      {"exit 4", Error::New("lock busy").WithExitCode(4), "tool_missing"},
      {"own code wins over exit 4",
       Error::New("home locked").WithExitCode(4).WithJSONCode("lock_held"), "lock_held"},
      {"own code wins over words", Error::New("not found").WithJSONCode("custom"), "custom"},
      {"empty own code falls to words", Error::New("thing does not exist").WithJSONCode(""),
       "not_found"},
      {"empty own code, then exit code", Error::New("x").WithJSONCode("").WithExitCode(7),
       "security_violation"},
      {"exit 2", Error::New("x").WithExitCode(2), "validation_failed"},
      {"exit 5", Error::New("x").WithExitCode(5), "not_found"},
      {"exit 6", Error::New("x").WithExitCode(6), "conflict"},
      {"exit 7", Error::New("x").WithExitCode(7), "security_violation"},
      {"exit 8", Error::New("x").WithExitCode(8), "approval_pending"},
      {"exit 9", Error::New("x").WithExitCode(9), "rate_limited"},
      {"exit 15", Error::New("x").WithExitCode(15), "security_violation"},
      {"exit 1 falls to words", Error::New("dial tcp refused").WithExitCode(1), "network_error"},
      {"exit 10 falls to words", Error::New("x").WithExitCode(10), "unknown"},
      {"connection and download", Error::New("download failed: connection reset"),
       "install_failed"},
      {"missing and tool", Error::New("tool missing: claude"), "not_found"},
      {"index words first", Error::New("invalid: schema is newer than supported"),
       "index_unusable"},
      {"index unavailable", Error::New("Index Unavailable"), "index_unusable"},
      {"bad flag", Error::New("bad flag syntax"), "validation_failed"},
      {"required field", Error::New("Required field kit"), "validation_failed"},
      {"no such", Error::New("open x: no such file"), "not_found"},
      {"drifted", Error::New("settings drifted"), "conflict"},
      {"re-run with force", Error::New("Re-run with --force to replace"), "conflict"},
      {"already exists", Error::New("file already exists"), "conflict"},
      {"unsafe", Error::New("unsafe path"), "security_violation"},
      {"non-loopback", Error::New("refusing non-loopback address"), "security_violation"},
      {"http", Error::New("GET https://x.test: 502"), "network_error"},
      {"timeout", Error::New("read timeout"), "network_error"},
      {"executable", Error::New("no executable claude"), "tool_missing"},
      {"binary", Error::New("binary is not runnable"), "tool_missing"},
      {"notice words do not count",
       Error::New("kit broke\nnetwork was down").WithAppendedNotice("network was down"),
       "unknown"},
      {"notice is trimmed before it is taken out",
       Error::New("kit broke\nnetwork was down").WithAppendedNotice("  network was down \n"),
       "unknown"},
      {"only the first notice occurrence is taken out",
       Error::New("a\nhttp\nhttp").WithAppendedNotice("http"), "network_error"},
      {"notice without newline stays",
       Error::New("kit broke: network was down").WithAppendedNotice("network was down"),
       "network_error"},
      {"abilities through the chain",
       Errorf("kitcmd: {}", Error::New("inner").WithExitCode(6)), "conflict"},
      {"first offering error decides",
       Errorf("outer: {}", Error::New("inner").WithJSONCode("deep")).WithJSONCode(""), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyError(c.err), c.want) << c.name;
}

// The order of the rules is part of the behaviour, since the first match decides. Moving
// network_error ahead of install_failed, for example, would change the code of a failed download
// that mentions a connection.
TEST(ClassifyError, ListOrder) {
  std::vector<std::string> order;
  for (const ClassificationRule& r : ClassificationRules()) order.push_back(r.code);
  EXPECT_EQ(order, (std::vector<std::string>{"index_unusable", "validation_failed", "not_found",
                                             "conflict", "security_violation", "install_failed",
                                             "network_error", "tool_missing"}));
}

// The outermost exit code wins: 3 on the wrapper hides 6 on the cause, a wrapper without one lets
// the 6 through, and a chain with none gives 1.
TEST(ExitCodeFor, FirstInTheChainElseOne) {
  EXPECT_EQ(ExitCodeFor(Error::New("x")), 1);
  EXPECT_EQ(ExitCodeFor(Error::New("x").WithExitCode(4)), 4);
  EXPECT_EQ(ExitCodeFor(Errorf("a: {}", Error::New("b").WithExitCode(6))), 6);
  EXPECT_EQ(ExitCodeFor(Errorf("a: {}", Error::New("b").WithExitCode(6)).WithExitCode(3)), 3);
}

TEST(AppendedNotice, TrimmedFirstOffer) {
  EXPECT_EQ(AppendedNotice(Error()), "");
  EXPECT_EQ(AppendedNotice(Error::New("x")), "");
  // The notice sits on the cause, so this covers both the walk down the chain and the trimming of
  // surrounding blanks and newlines.
  EXPECT_EQ(AppendedNotice(Errorf("a: {}", Error::New("b").WithAppendedNotice("  note\n"))),
            "note");
}

TEST_F(ErrorEnvelopeTest, PlainErrorHasOnlyTheRequiredMembers) {
  EXPECT_EQ(EncodeCompact(NewErrorEnvelope(Error::New("it broke")).ToValue()),
            "{\"schema_version\":1,\"error\":\"it broke\",\"error_code\":\"unknown\","
            "\"exit_code\":1}\n");
}

TEST_F(ErrorEnvelopeTest, EveryMemberInOrder) {
  errors::RecoveryPayload rec;
  // The first snapshot fills every field and the second only the id and verify command. The
  // expected text thus shows that empty roots, empty strings and a false unverified flag are left
  // out one by one.
  rec.snapshots = std::vector<errors::RecoverySnapshot>{
      {"snap-1", {"/a", "/b"}, "zv backups verify snap-1", "zv backups restore snap-1", "/m", true},
      {"snap-2", {}, "zv backups verify snap-2", "", "", false},
  };
  // The appended notice stays in the "error" text and does not appear under "notices", which holds
  // only what AddEnvelopeNotice recorded. The conflict code comes from exit code 6.
  Error err = Error::New("sync failed\nsee the docs")
                  .WithAppendedNotice("see the docs")
                  .WithExitCode(6)
                  .WithAuthCode("session_expired")
                  .WithAuthReason("token too old")
                  .WithSync("rollback_detected", "E42")
                  .WithRecovery(rec)
                  .WithRemediation("log in again", {"zv login", "zv secrets sync now"});
  // This must come before NewErrorEnvelope, which takes the notices as they are when it is called.
  AddEnvelopeNotice("n1", "hello", {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(EncodeCompact(NewErrorEnvelope(err).ToValue()),
            "{\"schema_version\":1,"
            "\"error\":\"sync failed\\nsee the docs\","
            "\"error_code\":\"conflict\","
            "\"exit_code\":6,"
            "\"auth\":{\"code\":\"session_expired\",\"reason\":\"token too old\"},"
            "\"sync\":{\"reason\":\"rollback_detected\",\"server_code\":\"E42\"},"
            "\"recovery\":{\"snapshots\":["
            "{\"id\":\"snap-1\",\"roots\":[\"/a\",\"/b\"],"
            "\"verify_command\":\"zv backups verify snap-1\","
            "\"restore_command\":\"zv backups restore snap-1\","
            "\"manual_data_path\":\"/m\",\"unverified\":true},"
            "{\"id\":\"snap-2\",\"verify_command\":\"zv backups verify snap-2\"}]},"
            "\"remediation\":{\"reason\":\"log in again\","
            "\"steps\":[\"zv login\",\"zv secrets sync now\"]},"
            "\"notices\":[{\"code\":\"n1\",\"message\":\"hello\","
            "\"details\":{\"a\":\"1\",\"b\":\"2\"}}]}\n");
}

// An optional member depends on its leading value, not on every part being filled. The order in
// the output is fixed as well: one case below sets remediation before sync, and sync is still
// written first.
TEST_F(ErrorEnvelopeTest, OmissionRules) {
  // Only a reason: auth with an empty code.
  ErrorEnvelope e = NewErrorEnvelope(Error::New("x").WithAuthReason("expired"));
  // Either half is enough to create auth. An empty code is then written as "", while an empty
  // reason is dropped.
  ASSERT_TRUE(e.Auth);
  EXPECT_EQ(EncodeCompact(e.ToValue()),
            "{\"schema_version\":1,\"error\":\"x\",\"error_code\":\"unknown\",\"exit_code\":1,"
            "\"auth\":{\"code\":\"\",\"reason\":\"expired\"}}\n");
  // Only a code: no reason member.
  EXPECT_EQ(EncodeCompact(NewErrorEnvelope(Error::New("x").WithAuthCode("c")).ToValue()),
            "{\"schema_version\":1,\"error\":\"x\",\"error_code\":\"unknown\",\"exit_code\":1,"
            "\"auth\":{\"code\":\"c\"}}\n");
  // Empty answers leave the members out.
  Error empty = Error::New("x")
                    .WithAuthCode("")
                    .WithAuthReason("")
                    .WithSync("", "E1")
                    .WithRemediation("", {"step"});
  // Sync and remediation hang on their reason, so a server code or a list of steps alone does not
  // bring them into the envelope.
  ErrorEnvelope none = NewErrorEnvelope(empty);
  EXPECT_FALSE(none.Auth);
  EXPECT_FALSE(none.Sync);
  EXPECT_FALSE(none.Remediation);
  EXPECT_EQ(EncodeCompact(none.ToValue()),
            "{\"schema_version\":1,\"error\":\"x\",\"error_code\":\"unknown\",\"exit_code\":1}\n");
  // Remediation without steps; sync without a server code.
  EXPECT_EQ(
      EncodeCompact(
          NewErrorEnvelope(Error::New("x").WithRemediation("why", {}).WithSync("r")).ToValue()),
      "{\"schema_version\":1,\"error\":\"x\",\"error_code\":\"unknown\",\"exit_code\":1,"
      "\"sync\":{\"reason\":\"r\"},\"remediation\":{\"reason\":\"why\"}}\n");
  // A recovery payload without a list writes null.
  EXPECT_EQ(EncodeCompact(NewErrorEnvelope(Error::New("x").WithRecovery({})).ToValue()),
            "{\"schema_version\":1,\"error\":\"x\",\"error_code\":\"unknown\",\"exit_code\":1,"
            "\"recovery\":{\"snapshots\":null}}\n");
}

TEST_F(ErrorEnvelopeTest, AbilitiesAreReadThroughTheChain) {
  Error inner = Error::New("conflict in settings.json")
                    .WithRemediation("the file changed", {"zv kit refresh"})
                    .WithExitCode(6);
  ErrorEnvelope e = NewErrorEnvelope(Errorf("kit install: {}", inner));
  // The text is that of the whole chain, whereas the exit code and remediation come from the
  // cause, as the wrapper offers none.
  EXPECT_EQ(e.Error, "kit install: conflict in settings.json");
  EXPECT_EQ(e.ErrorCode, "conflict");
  EXPECT_EQ(e.ExitCode, 6);
  ASSERT_TRUE(e.Remediation);
  EXPECT_EQ(e.Remediation->Steps, std::vector<std::string>{"zv kit refresh"});
}

TEST_F(ErrorEnvelopeTest, InvalidUTF8InTheMessageIsReplaced) {
  // The space after \xff must stay: a hex escape takes in every hex digit that follows, and the b
  // of "byte" is one.
  std::string out = EncodeCompact(NewErrorEnvelope(Error::New("bad \xff byte")).ToValue());
  EXPECT_EQ(out.find('\xff'), std::string::npos);
  Result<json::Value> back = json::Decode(out);
  ASSERT_TRUE(back.ok()) << out;
  // The stray byte comes back as U+FFFD, which is EF BF BD in UTF-8, and the rest of the message
  // is unchanged.
  EXPECT_EQ(back->GetString("error"), "bad \xEF\xBF\xBD byte");
}

TEST_F(ErrorEnvelopeTest, NoticesFromManyThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The loop counter is captured by value, because the loop goes on changing it while the thread
    // runs.
    threads.emplace_back([i] {
      // Each thread keeps replacing the notice under its own code, so 400 calls leave 8 entries. A
      // thread's calls run in order, so its last message is "49".
      for (int j = 0; j < 50; ++j) AddEnvelopeNotice("t" + std::to_string(i), std::to_string(j));
    });
  }
  for (auto& t : threads) t.join();
  std::vector<EnvelopeNotice> n = CurrentEnvelopeNotices();
  // The order of the entries depends on which thread added its code first, so only their number
  // and messages are checked.
  ASSERT_EQ(n.size(), 8u);
  for (const EnvelopeNotice& x : n) EXPECT_EQ(x.Message, "49");
}

}  // namespace
}  // namespace zv::render

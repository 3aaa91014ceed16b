/*
 * Checks the JSON envelope a command prints for its result, and the run-wide state around it.
 * Notices added with AddEnvelopeNotice gather in one shared list, which WrapJSON and
 * NewErrorEnvelope read when they build an envelope. Two shared markers, result written and error
 * written, then decide whether EnsureJSONErrorEnvelope still has anything to print. Because this
 * state outlives a test, the fixture clears it before and after each one.
 */
#include "cli/render/envelope.h"

#include <gtest/gtest.h>

#include "cli/render/error_envelope.h"
#include "render_support.h"
#include "support/testenv.h"

namespace zv::render {
namespace {

using testsupport::FailingWriter;
using testsupport::StdoutRedirect;

using EnvelopeTest = testsupport::RunStateTest;

TEST_F(EnvelopeTest, MembersInOrderWithoutNotices) {
  // The members are deliberately not in alphabetical order: the expected text has version before
  // commit, so an object that sorted its keys would fail here.
  json::Object data{{"version", "dev"}, {"commit", "none"}};
  EXPECT_EQ(EncodeIndented(WrapJSON("version", data).ToValue()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"kind\": \"version\",\n"
            "  \"data\": {\n"
            "    \"version\": \"dev\",\n"
            "    \"commit\": \"none\"\n"
            "  }\n"
            "}\n");
}

TEST_F(EnvelopeTest, AbsentDataIsNull) {
  // An empty json::Value keeps its place as "data": null, whereas an empty notice list leaves out
  // its member altogether.
  EXPECT_EQ(EncodeIndented(WrapJSON("x.y", json::Value()).ToValue()),
            "{\n  \"schema_version\": 1,\n  \"kind\": \"x.y\",\n  \"data\": null\n}\n");
}

TEST_F(EnvelopeTest, NoHTMLEscapingInEitherForm) {
  json::Value v = WrapJSON("k", "a <b> & c").ToValue();
  EXPECT_NE(EncodeIndented(v).find("\"a <b> & c\""), std::string::npos);
  EXPECT_NE(EncodeCompact(v).find("\"a <b> & c\""), std::string::npos);
  EXPECT_EQ(EncodeCompact(v),
            "{\"schema_version\":1,\"kind\":\"k\",\"data\":\"a <b> & c\"}\n");
}

TEST_F(EnvelopeTest, NoticesSameCodeReplacesInPlace) {
  AddEnvelopeNotice("first", "one");
  AddEnvelopeNotice("second", "two", {{"z", "1"}, {"a", "2"}});
  // The repeated code overwrites the message and details of the first entry and keeps its
  // position, so the list stays at two entries with "first" still ahead of "second".
  AddEnvelopeNotice("first", "uno", {{"k", "v"}});
  std::vector<EnvelopeNotice> n = CurrentEnvelopeNotices();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0], (EnvelopeNotice{"first", "uno", {{"k", "v"}}}));
  EXPECT_EQ(n[1].Code, "second");

  // Details are written sorted by key: "second" was given z before a and comes out as a, then z.
  EXPECT_EQ(EncodeIndented(WrapJSON("k", 1).ToValue()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"kind\": \"k\",\n"
            "  \"data\": 1,\n"
            "  \"notices\": [\n"
            "    {\n"
            "      \"code\": \"first\",\n"
            "      \"message\": \"uno\",\n"
            "      \"details\": {\n"
            "        \"k\": \"v\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"code\": \"second\",\n"
            "      \"message\": \"two\",\n"
            "      \"details\": {\n"
            "        \"a\": \"2\",\n"
            "        \"z\": \"1\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST_F(EnvelopeTest, EmptyDetailsAreOmitted) {
  AddEnvelopeNotice("codex_home_retargeted", "moved");
  EXPECT_EQ(EncodeCompact(WrapJSON("k", nullptr).ToValue()),
            "{\"schema_version\":1,\"kind\":\"k\",\"data\":null,\"notices\":"
            "[{\"code\":\"codex_home_retargeted\",\"message\":\"moved\"}]}\n");
}

TEST_F(EnvelopeTest, NoticeAddedAfterTheEnvelopeIsNotInIt) {
  AddEnvelopeNotice("a", "early");
  // Both envelopes take their notices at this point. The later "b" and the changed "a" don't reach
  // them, so each keeps one notice saying "early", while a fresh WrapJSON sees two.
  JSONEnvelope success = WrapJSON("k", 1);
  ErrorEnvelope failure = NewErrorEnvelope(Error::New("boom"));
  AddEnvelopeNotice("b", "late");
  AddEnvelopeNotice("a", "changed");
  ASSERT_EQ(success.Notices.size(), 1u);
  EXPECT_EQ(success.Notices[0].Message, "early");
  ASSERT_EQ(failure.Notices.size(), 1u);
  EXPECT_EQ(failure.Notices[0].Message, "early");
  EXPECT_EQ(WrapJSON("k", 1).Notices.size(), 2u);
}

TEST_F(EnvelopeTest, ResetEmptiesTheList) {
  AddEnvelopeNotice("a", "x");
  ResetEnvelopeNotices();
  EXPECT_TRUE(CurrentEnvelopeNotices().empty());
  EXPECT_FALSE(WrapJSON("k", 1).ToValue().as_object().Has("notices"));
}

TEST_F(EnvelopeTest, WriteToABufferLeavesTheSuccessMarkerUnset) {
  io::StringWriter buf, err;
  // An Error tests true when it holds a failure, so ASSERT_FALSE on a write means that it
  // succeeded.
  ASSERT_FALSE(WriteJSONEnvelope(buf, "k", json::Object{{"x", 1}}));
  EXPECT_EQ(buf.str(), "{\n  \"schema_version\": 1,\n  \"kind\": \"k\",\n  \"data\": {\n"
                       "    \"x\": 1\n  }\n}\n");
  // Only a result sent to the process's standard output counts as delivered, so a buffer leaves
  // the fallback below free to write.
  EXPECT_FALSE(JSONResultWritten());
  // The run still gets its error envelope.
  EnsureJSONErrorEnvelope(err, Error::New("later failure"));
  EXPECT_EQ(err.str(),
            "{\"schema_version\":1,\"error\":\"later failure\",\"error_code\":\"unknown\","
            "\"exit_code\":1}\n");
  EXPECT_TRUE(JSONErrorWritten());
}

TEST_F(EnvelopeTest, WriteToStandardOutputSetsTheSuccessMarker) {
  zv::testing::TempDir dir;
  {
    // The inner block puts descriptor 1 back before the checks that follow, so their failure
    // messages don't end up in the file.
    StdoutRedirect redirect(dir.Join("out"));
    ASSERT_FALSE(WriteJSONEnvelope(io::Stdout(), "k", 1));
  }
  EXPECT_TRUE(JSONResultWritten());
  EXPECT_EQ(zv::testing::ReadFile(dir.Join("out")),
            "{\n  \"schema_version\": 1,\n  \"kind\": \"k\",\n  \"data\": 1\n}\n");
  // A failed run that already wrote its result gets no second document.
  io::StringWriter err;
  EnsureJSONErrorEnvelope(err, Error::New("boom"));
  EXPECT_EQ(err.str(), "");
}

TEST_F(EnvelopeTest, WriteFailureIsReturnedAndNoMarkerIsSet) {
  Error e;
  {
    // On Linux every write to /dev/full fails for lack of space. The error is kept in a variable
    // outside the block so that it is checked once the real output is back.
    StdoutRedirect redirect("/dev/full");
    e = WriteJSONEnvelope(io::Stdout(), "k", 1);
  }
  ASSERT_TRUE(e);
  EXPECT_FALSE(JSONResultWritten());

  FailingWriter bad;
  // A direct write reports its failure and leaves the marker unset, unlike
  // EnsureJSONErrorEnvelope, which marks regardless.
  EXPECT_TRUE(WriteErrorEnvelope(bad, NewErrorEnvelope(Error::New("x")).ToValue()));
  EXPECT_FALSE(JSONErrorWritten());
}

TEST_F(EnvelopeTest, EnsureErrorEnvelopeNoOps) {
  io::StringWriter err;
  EnsureJSONErrorEnvelope(err, Error());
  EXPECT_EQ(err.str(), "") << "absent error";

  EnsureJSONErrorEnvelope(err, Error::New("quiet").WithSuppressBox());
  EXPECT_EQ(err.str(), "") << "suppressed";
  // Suppression is read through the chain.
  EnsureJSONErrorEnvelope(err, Errorf("outer: {}", Error::New("inner").WithSuppressBox()));
  EXPECT_EQ(err.str(), "") << "suppressed by a cause";

  MarkJSONResultWritten();
  EnsureJSONErrorEnvelope(err, Error::New("boom"));
  EXPECT_EQ(err.str(), "") << "result already written";
  // Without this reset the result marker would still be set and would silence the next call by
  // itself, so the error marker would go untested.
  ResetJSONOutputState();

  MarkJSONErrorWritten();
  EnsureJSONErrorEnvelope(err, Error::New("boom"));
  EXPECT_EQ(err.str(), "") << "envelope already written";
}

TEST_F(EnvelopeTest, EnsureMarksEvenWhenTheWriteFails) {
  FailingWriter bad;
  EnsureJSONErrorEnvelope(bad, Error::New("boom"));
  // One attempt and no retry: the marker is set although nothing got out.
  EXPECT_EQ(bad.attempts, 1);
  EXPECT_TRUE(JSONErrorWritten());
}

TEST_F(EnvelopeTest, WriteErrorEnvelopeKeepsCallerMembers) {
  json::Value doc = NewErrorEnvelope(Error::New("conflict on x").WithExitCode(6)).ToValue();
  // The envelope is turned into a plain JSON value first, so a caller can add members of its own.
  // They follow exit_code in the output.
  doc.as_object().Set("conflicts", json::Array{"a"});
  io::StringWriter err;
  ASSERT_FALSE(WriteErrorEnvelope(err, doc));
  EXPECT_EQ(err.str(),
            "{\"schema_version\":1,\"error\":\"conflict on x\",\"error_code\":\"conflict\","
            "\"exit_code\":6,\"conflicts\":[\"a\"]}\n");
  // The error marker is set for a write to any buffer here, while the result marker needs the
  // process's standard output.
  EXPECT_TRUE(JSONErrorWritten());
  // After an envelope is written the fallback adds nothing.
  io::StringWriter more;
  EnsureJSONErrorEnvelope(more, Error::New("boom"));
  EXPECT_EQ(more.str(), "");
}

TEST_F(EnvelopeTest, ASecondExecutionStartsClean) {
  AddEnvelopeNotice("a", "x");
  MarkJSONResultWritten();
  MarkJSONErrorWritten();
  // The two resets cover different state: this one clears both markers, the next one the notice
  // list. A new run needs both.
  ResetJSONOutputState();
  ResetEnvelopeNotices();
  EXPECT_FALSE(JSONResultWritten());
  EXPECT_FALSE(JSONErrorWritten());
  EXPECT_TRUE(CurrentEnvelopeNotices().empty());
}

TEST_F(EnvelopeTest, ProcessStdoutIdentity) {
  io::StringWriter buf;
  io::FdWriter fd1(1);
  EXPECT_TRUE(IsProcessStdout(io::Stdout()));
  EXPECT_FALSE(IsProcessStdout(buf));
  EXPECT_FALSE(IsProcessStdout(fd1)) << "identity, not the file descriptor";
}

}  // namespace
}  // namespace zv::render

/*
 * Parses relay frames from text, signs hello and result frames, and maps tools to the scopes that
 * allow them. Small helpers write frame text by hand, so that a table can feed ParseRelayFrame
 * both good and broken input. The signing test goes the other way: it fills a RelayFrame, signs
 * it, verifies the detached signature, writes canonical text and parses that back. Parsing checks
 * a signature's form, while verifying it is a separate VerifyDetached call.
 */
#include "secrets/zvv1/relay.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/sign.h"
#include "secrets/zvv1/zvv1_test_util.h"

namespace zv::zvv1 {
namespace {

using testutil::Fill;
using testutil::Outcome;

const std::string kSeed = Fill(32, 9);
const std::string kID1 = B64Encode(Fill(16, 1));
const std::string kID2 = B64Encode(Fill(16, 2));
// Filler of the right length for a signature, enough for tests that only parse.
const std::string kSig = B64Encode(Fill(64, 3));

// Passing an empty sig leaves the member out altogether instead of writing "". The keys must stay
// in sorted order, because the parser refuses text that is not canonical.
std::string hello(const std::string& vaults, const std::string& tools, const std::string& sig = kSig) {
  std::string s = "{\"device_id\":\"" + kID1 + "\"" + (sig.empty() ? "" : ",\"sig\":\"" + sig + "\"") +
                  ",\"tools\":" + tools + ",\"ts\":5,\"type\":\"hello\",\"v\":1,\"vaults\":" + vaults + "}";
  return s;
}
// Both arguments are pasted in as raw JSON, so a row can give a wrong count, a repeat or an
// out-of-range number.
std::string call(const std::string& scopes, const std::string& deadline = "1000") {
  return "{\"args\":{},\"call_id\":\"" + kID1 + "\",\"caller\":{\"client_id\":\"agent\",\"grant_id\":\"g1\",\"scopes\":" +
         scopes + "},\"deadline_ms\":" + deadline + ",\"tool\":\"search\",\"type\":\"call\",\"v\":1,\"vault_id\":\"" +
         kID2 + "\"}";
}
// The body lands between "call_id" and "sig", so its members must sort between those two and among
// themselves, as "error", "ok" and "result" do.
std::string result(const std::string& body) {
  return "{\"call_id\":\"" + kID1 + "\"," + body + ",\"sig\":\"" + kSig + "\",\"type\":\"result\",\"v\":1}";
}

TEST(RelayFrames, EachTypeParsesOrIsRefusedWithItsMessage) {
  // The 17 IDs are all different, filled from 10 up to 26, so the row that uses them fails on the
  // count and not on duplicates.
  const std::string seventeen = [] {
    std::string s = "[";
    for (int i = 0; i < 17; ++i) s += (i ? ",\"" : "\"") + B64Encode(Fill(16, 10 + i)) + "\"";
    return s + "]";
  }();
  struct Case {
    // Some rows show which rule wins or depends on another. Four scopes with a repeat are refused
    // for the count, so the limit of 3 comes before the duplicate check. An "error" member is
    // allowed with "ok" false but is an unknown field with "ok" true.
    std::string text;
    std::string want;  // "ok" or "code message"
  } cases[] = {
      {hello("[\"" + kID2 + "\"]", "[\"search\",\"list\"]"), "ok"},
      {hello("[\"" + kID2 + "\"]", "[\"request_input\",\"input_deliver\"]"), "ok"},
      {hello("[\"" + kID2 + "\"]", "[\"request_input\",\"search\"]"),
       "bad_request hello.tools must list both input tools or neither"},
      {hello("[]", "[\"search\"]"), "bad_request hello.vaults must list 1..16 vaults"},
      {hello(seventeen, "[\"search\"]"), "bad_request hello.vaults must be an array of at most 16 entries"},
      {hello("[\"" + kID2 + "\",\"" + kID2 + "\"]", "[\"search\"]"), "bad_request hello.vaults contains duplicates"},
      {hello("[\"" + kID2 + "\"]", "[]"), "bad_request hello.tools must list at least one tool"},
      {hello("[\"" + kID2 + "\"]", "[\"search\",\"search\"]"), "bad_request hello.tools contains duplicates"},
      {hello("[\"" + kID2 + "\"]", "[\"shell\"]"), "bad_request hello.tools[] has an unsupported value"},
      {hello("[\"" + kID2 + "\"]", "[\"search\"]", ""), "bad_request hello.sig is required"},
      {"{\"exp\":9,\"type\":\"ready\",\"v\":1}", "ok"},
      {"{\"exp\":9,\"extra\":1,\"type\":\"ready\",\"v\":1}", "bad_request relay frame has an unknown field"},
      {"{\"exp\":9,\"type\":\"ready\",\"v\":2}", "unsupported_version relay frame: unsupported version"},
      {"{\"type\":\"bye\",\"v\":1}", "bad_request relay frame.type has an unsupported value"},
      {"{\"proof\":\"p\",\"token\":\"t\",\"type\":\"reauth\",\"v\":1}", "ok"},
      {"{\"proof\":\"p\",\"token\":\"\",\"type\":\"reauth\",\"v\":1}", ""},
      {call("[\"vault-mcp:read\"]"), "ok"},
      {call("[\"vault-mcp:read\"]", "0"), "bad_request call.deadline_ms must be an integer in [1, 9007199254740991]"},
      {call("[\"vault-mcp:read\",\"vault-mcp:read\"]"), "bad_request call.caller.scopes contains duplicates"},
      {call("[\"vault-mcp:read\",\"vault-mcp:write\",\"vault-mcp:use\",\"vault-mcp:read\"]"),
       "bad_request call.caller.scopes must be an array of at most 3 entries"},
      {call("[]"), "bad_request call.caller.scopes must have 1..3 entries"},
      {result("\"ok\":true,\"result\":{\"items\":[]}"), "ok"},
      {result("\"error\":{\"code\":\"denied\"},\"ok\":false"), "ok"},
      {result("\"error\":{\"code\":\"denied\"},\"ok\":true,\"result\":{}"), "bad_request result has an unknown field"},
      {result("\"error\":{\"code\":\"nope\"},\"ok\":false"), "bad_request result.error.code has an unsupported value"},
      {result("\"error\":{\"code\":\"denied\",\"why\":\"x\"},\"ok\":false"), "bad_request result.error has an unknown field"},
      {result("\"ok\":1,\"result\":{}"), "bad_request result.ok must be a boolean"},
      // Written with a space after a colon: not the canonical form.
      {"{\"exp\": 9,\"type\":\"ready\",\"v\":1}", "bad_request cjson: input is not canonical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = Outcome(ParseRelayFrame(c.text, false));
    // An empty want marks the row whose message is compared only by its beginning, up to the name
    // of the refused field.
    if (c.want.empty())
      EXPECT_EQ(got.rfind("bad_request reauth.token", 0), 0u) << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

TEST(RelayFrames, SizeCapAndBinaryMessages) {
  // A canonical ready frame padded to exactly the cap with a long token.
  std::string head = "{\"proof\":\"p\",\"token\":\"";
  std::string tail = "\",\"type\":\"reauth\",\"v\":1}";
  // The filler takes what head and tail leave of the cap, and each 'x' is one byte that needs no
  // escape, so the frame has exactly the cap's size.
  std::string at_cap = head + std::string(kDefaultRelayFrameCap - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(static_cast<int64_t>(at_cap.size()), kDefaultRelayFrameCap);
  EXPECT_EQ(Outcome(ParseRelayFrame(at_cap, false)), "ok");
  // One more filler byte puts the frame at 131073 bytes, just past the inclusive limit.
  std::string over = head + std::string(kDefaultRelayFrameCap + 1 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(Outcome(ParseRelayFrame(over, false)), "bad_request relay frame exceeds 131072 bytes");
  // The third argument replaces the default cap, and the message quotes the cap in force.
  EXPECT_EQ(Outcome(ParseRelayFrame(at_cap, false, 100)), "bad_request relay frame exceeds 100 bytes");
  // The second argument marks a binary message. This text would parse as a ready frame, so the
  // flag alone causes the refusal.
  EXPECT_EQ(Outcome(ParseRelayFrame("{\"exp\":9,\"type\":\"ready\",\"v\":1}", true)),
            "bad_request relay frames must be text frames");
}

TEST(RelayFrames, SignedHelloAndResultVerifyAndReadBack) {
  RelayFrame h;
  h.Type = "hello";
  h.DeviceID = kID1;
  h.Vaults = {kID2};
  h.Tools = {"list", "search"};
  h.TS = 1700000000000;
  // The signed frame comes back as the result, so the signature is read from there and not from h.
  auto signed_hello = SignHello(h, kSeed);
  ASSERT_TRUE(signed_hello.ok()) << signed_hello.error().Message();
  auto pub = SignPublicKey(kSeed);
  ASSERT_TRUE(pub.ok());
  // The signature covers the context and the frame without its "sig".
  RelayFrame unsigned_copy = *signed_hello;
  // JSONValue must yield the value that was signed, so the signature has to be cleared before
  // verifying.
  unsigned_copy.Sig.clear();
  EXPECT_TRUE(VerifyDetached(kCtxRelay, unsigned_copy.JSONValue(), signed_hello->Sig, *pub));
  // The same key, value and signature fail under the result context, which keeps a hello signature
  // from standing in for one on a result.
  EXPECT_FALSE(VerifyDetached(kCtxRelayResult, unsigned_copy.JSONValue(), signed_hello->Sig, *pub));
  // Its canonical text parses back to the same frame; the tools keep their order.
  auto text = CJSON(signed_hello->JSONValue());
  ASSERT_TRUE(text.ok());
  // The parser accepts only canonical text, which is what CJSON writes, so the two can be chained
  // directly.
  auto back = ParseRelayFrame(*text, false);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Tools, (std::vector<std::string>{"list", "search"}));
  EXPECT_EQ(back->Sig, signed_hello->Sig);

  RelayFrame r;
  r.Type = "result";
  r.CallID = kID1;
  // A failed result carries an error code in place of a result object.
  r.OK = false;
  r.ErrorCode = "pending_approval";
  auto signed_result = SignResult(r, kSeed);
  ASSERT_TRUE(signed_result.ok()) << signed_result.error().Message();
  RelayFrame ru = *signed_result;
  ru.Sig.clear();
  // Results are signed under kCtxRelayResult, with "sig" left out in the same way.
  EXPECT_TRUE(VerifyDetached(kCtxRelayResult, ru.JSONValue(), signed_result->Sig, *pub));

  // The wrong signer for the type signs nothing; a frame the parser would
  // refuse is not returned signed.
  EXPECT_EQ(Outcome(SignHello(r, kSeed)), "bad_request frame is not a hello frame");
  RelayFrame bad = h;
  // One input tool without its partner breaks the both-or-neither rule, and SignHello answers with
  // the same message as the parser.
  bad.Tools = {"request_input"};
  EXPECT_EQ(Outcome(SignHello(bad, kSeed)), "bad_request hello.tools must list both input tools or neither");
}

TEST(RelayFrames, CallersCoverTheToolsTheirScopesAllow) {
  // Covers looks for the scope a tool needs among the caller's scopes. One scope does not imply
  // another: read allows search, but neither run nor set.
  RelayCaller reader;
  reader.Scopes = {"vault-mcp:read"};
  EXPECT_TRUE(reader.Covers("search"));
  EXPECT_FALSE(reader.Covers("run"));
  EXPECT_FALSE(reader.Covers("set"));
  RelayCaller all;
  all.Scopes = {"vault-mcp:read", "vault-mcp:write", "vault-mcp:use"};
  // Walking kRelayTools means that a tool added there without one of these three scopes fails
  // here.
  for (std::string_view t : kRelayTools) EXPECT_TRUE(all.Covers(t)) << t;
  // A name that is no relay tool stays refused even for a caller with all three scopes.
  EXPECT_FALSE(all.Covers("shell"));
  EXPECT_EQ(ToolScope("input_deliver"), "vault-mcp:write");
  EXPECT_EQ(ToolScope("request"), "vault-mcp:use");
  // An unknown tool maps to an empty scope, not to an error, so callers must treat "" as no match.
  EXPECT_EQ(ToolScope("nothing"), "");
}

}  // namespace
}  // namespace zv::zvv1

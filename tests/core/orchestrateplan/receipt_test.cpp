/*
 * Runs receipt texts through DecodeReceipt and checks the typed refusal or the values that come
 * out. A refusal carries a reason, a field path and a message, and repeats the reason in the
 * remediation that callers are shown. Accepted receipts are checked for keeping absent fields
 * apart from zero ones, also when written back as JSON. The last test ties a decoded receipt to an
 * attempt id, which reports a mismatch through the same error type.
 */
#include "core/orchestrateplan/receipt.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::orchestrateplan {
namespace {

// One receipt text with the refusal it should give. A nonempty reason with an empty message means
// that the message is not compared, as for broken JSON.
struct Case {
  std::string text;
  std::string reason;  // empty: decodes and validates
  // A path into the receipt, such as usage.tokens or artifacts[1].k. It is empty when the fault
  // concerns the text as a whole.
  std::string field;
  std::string message;
};

// The two members a receipt cannot do without, written without braces. A case wraps them in braces
// and appends its own member after a comma, so that the member under test is the sole reason for a
// refusal.
const std::string kOK = R"("success":true,"settled":true)";

TEST(DecodeReceipt, RefusalsNameReasonFieldAndMessage) {
  const Case cases[] = {
      {"\xEF\xBB\xBF  \n", "receipt_malformed", "", "receipt must be a JSON object"},
      {" null ", "receipt_malformed", "", "receipt must be a JSON object"},
      {"[1]", "receipt_malformed", "", "receipt must be a JSON object"},
      {"\"x\"", "receipt_malformed", "", "receipt must be a JSON object"},
      {"12", "receipt_malformed", "", "receipt must be a JSON object"},
      {"true", "receipt_malformed", "", "receipt must be a JSON object"},
      {"{" + kOK + "}{" + kOK + "}", "receipt_malformed", "",
       "receipt must contain exactly one JSON object"},
      {"{" + kOK + "} x", "receipt_malformed", "", "receipt must contain exactly one JSON object"},
      {R"({"Success":true,"settled":true})", "receipt_unknown_field", "Success",
       "receipt field \"Success\" is not recognized"},
      {"{" + kOK + R"(,"usage":{"tokens":1}})", "receipt_unknown_field", "usage.tokens",
       "receipt field \"usage.tokens\" is not recognized"},
      {"{" + kOK + R"(,"artifacts":[{"path":"a"},{"k":1}]})", "receipt_unknown_field",
       "artifacts[1].k", "receipt field \"artifacts[1].k\" is not recognized"},
      {R"({"success":true,"success":true,"settled":true})", "receipt_duplicate_field", "success",
       "receipt field \"success\" appears more than once"},
      {"{" + kOK + R"(,"artifacts":[{"path":"a","path":"a"}]})", "receipt_duplicate_field",
       "artifacts[0].path", "receipt field \"artifacts[0].path\" appears more than once"},
      {"{" + kOK + R"(,"artifacts":[{"path":"a"},{"path":"b"}]})", "", "", ""},
      {"{" + kOK + R"(,"interventions":1.5})", "receipt_field_type", "interventions",
       "receipt field \"interventions\" must be an integer within range, got 1.5"},
      {"{" + kOK + R"(,"interventions":1e3})", "receipt_field_type", "interventions",
       "receipt field \"interventions\" must be an integer within range, got 1e3"},
      {"{" + kOK + R"(,"interventions":1.0})", "receipt_field_type", "interventions",
       "receipt field \"interventions\" must be an integer within range, got 1.0"},
      {"{" + kOK + R"(,"interventions":-1})", "receipt_field_value", "interventions",
       "receipt field \"interventions\" must not be negative"},
      {"{" + kOK + R"(,"usage":{"cost_usd":1e400}})", "receipt_field_type", "usage.cost_usd",
       "receipt field \"usage.cost_usd\" must be a number within range, got 1e400"},
      {"{" + kOK + R"(,"usage":{"cost_usd":-0.01}})", "receipt_field_value", "usage.cost_usd",
       "receipt field \"usage.cost_usd\" must not be negative"},
      {"{" + kOK + R"(,"usage":{"input_tokens":9223372036854775808}})", "receipt_field_type",
       "usage.input_tokens",
       "receipt field \"usage.input_tokens\" must be an integer within range, got 9223372036854775808"},
      {"{" + kOK + R"(,"attempt_id":7})", "receipt_field_type", "attempt_id",
       "receipt field \"attempt_id\" must be a string, got number"},
      {R"({"success":"true","settled":true})", "receipt_success_not_boolean", "success",
       "receipt field \"success\" must be a JSON boolean, got string"},
      {R"({"success":null,"settled":true})", "receipt_success_missing", "success",
       "receipt field \"success\" is required and must be true or false"},
      {R"({"settled":true})", "receipt_success_missing", "success",
       "receipt field \"success\" is required and must be true or false"},
      {R"({"success":false})", "receipt_field_value", "settled",
       "receipt field \"settled\" must be true to attest settled execution"},
      {"{" + kOK + R"(,"observed":{"runtime":"pi"}})", "receipt_field_value", "observed",
       "receipt field \"observed\": observed identity requires an evidence source"},
      {"{" + kOK + R"(,"observed":{"source":"a\nb"}})", "receipt_field_value", "observed",
       "receipt field \"observed\": invalid observed identity"},
      {"{" + kOK + R"(,"observed":[]})", "receipt_field_type", "observed",
       "receipt field \"observed\" must be an object, got array"},
      {"{" + kOK + R"(,"artifacts":[{"path":3}]})", "receipt_field_type", "artifacts.path",
       "receipt field \"artifacts.path\" must be a string, got number"},
      {"{" + kOK + R"(,"arbiter_verdict":"maybe"})", "receipt_field_value", "arbiter_verdict",
       "receipt field \"arbiter_verdict\" must be \"pass\", \"fail\" or \"blocked\""},
      {"{" + kOK + ",\"error_class\":\"" + std::string(256, 'e') + "\"}", "", "", ""},
      {"{" + kOK + ",\"error_class\":\"" + std::string(257, 'e') + "\"}", "receipt_field_value",
       "error_class",
       "receipt field \"error_class\" must be at most 256 bytes without control characters or "
       "line breaks"},
      {"{" + kOK + R"(,"error_class":"a\tb"})", "receipt_field_value", "error_class",
       "receipt field \"error_class\" must be at most 256 bytes without control characters or "
       "line breaks"},
      {"{" + kOK + R"(,"error_class":"a\u2028b"})", "receipt_field_value", "error_class",
       "receipt field \"error_class\" must be at most 256 bytes without control characters or "
       "line breaks"},
      {"{\"success\":", "receipt_malformed", "", ""},
  };
  for (const auto& c : cases) {
    DecodedReceipt d = DecodeReceipt(c.text);
    // An accepted text has no reason, field or remediation to look at, so the remaining checks are
    // skipped.
    if (c.reason.empty()) {
      EXPECT_FALSE(d.Err) << c.text << ": " << d.Err.Message();
      continue;
    }
    ASSERT_TRUE(d.Err) << c.text;
    // Looks up the typed error inside the general one. The result is a pointer that is null when
    // the error is of another kind, so it is asserted before the fields are read.
    const ReceiptError* re = errors::As<ReceiptError>(d.Err);
    ASSERT_NE(re, nullptr) << c.text;
    EXPECT_EQ(re->Reason, c.reason) << c.text;
    EXPECT_EQ(re->Field, c.field) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(d.Err.Message(), c.message) << c.text;
    }
    // The error envelope carries the reason under remediation.
    const auto& rem = d.Err.Own().remediation;
    // The remediation is optional, and its list of steps could be empty, so presence and size are
    // asserted before the code reaches into them.
    ASSERT_TRUE(rem.has_value()) << c.text;
    EXPECT_EQ(rem->reason, c.reason);
    ASSERT_EQ(rem->steps.size(), 1u);
    EXPECT_EQ(rem->steps[0], kReceiptHelpStep);
  }
  // Only the start of this message is fixed here, because what follows the prefix is the JSON
  // parser's own wording. That is why the table row for the same text leaves its message empty.
  DecodedReceipt broken = DecodeReceipt("{\"success\":");
  EXPECT_TRUE(broken.Err.Message().starts_with("receipt is not valid JSON: json: "))
      << broken.Err.Message();
}

TEST(DecodeReceipt, KeepsValuesAsGiven) {
  // The keys come in a different order from the table's cases, and success is false. A receipt
  // that reports a failed run is still valid as long as it is settled.
  DecodedReceipt d = DecodeReceipt(
      R"({"observed":{"model":"m","source":"log"},"interventions":0,"usage":{"output_tokens":5},)"
      R"("success":false,"settled":true,"error_class":"transient","artifacts":[{"path":"out/a","sha256":"ab"}]})");
  ASSERT_FALSE(d.Err) << d.Err.Message();
  const Receipt& r = d.Value;
  ASSERT_TRUE(r.Observed.has_value());
  EXPECT_EQ(r.Observed->Model, "m");
  ASSERT_TRUE(r.Interventions.has_value());  // absent differs from 0
  EXPECT_EQ(*r.Interventions, 0);
  ASSERT_TRUE(r.Use.has_value());
  // A usage object with one count leaves the other absent; it is not filled in as 0.
  EXPECT_FALSE(r.Use->InputTokens.has_value());
  EXPECT_EQ(r.Use->OutputTokens, 5);
  EXPECT_EQ(r.Success, false);
  ASSERT_EQ(r.Artifacts.size(), 1u);
  // The short digest comes back unchanged, so decoding does not insist on the full length of a
  // SHA-256 value.
  EXPECT_EQ(r.Artifacts[0].SHA256, "ab");
  // Fields that the receipt did not give are left out when written back. The same holds for usage
  // below, where a zero in place of the missing input count would claim a measurement that was not
  // made.
  EXPECT_EQ(json::Compact(ObservationJSON(*r.Observed)), R"({"model":"m","source":"log"})");
  EXPECT_EQ(json::Compact(UsageJSON(*r.Use)), R"({"output_tokens":5})");
}

TEST(BindReceiptAttempt, FillsMatchesOrRefuses) {
  Receipt r;
  // The receipt names no attempt yet, so binding fills in the given id in the returned receipt.
  auto bound = BindReceiptAttempt("abc", r);
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound->AttemptID, "abc");
  // A receipt that already names the attempt passes when the two ids are equal.
  r.AttemptID = "abc";
  EXPECT_TRUE(BindReceiptAttempt("abc", r).ok());
  // A different id is refused and not overwritten, so a receipt from one attempt cannot be booked
  // on another.
  auto bad = BindReceiptAttempt("xyz", r);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "receipt field \"attempt_id\" does not match --attempt");
  // The mismatch is a ReceiptError like those from decoding, so callers can read reason and field
  // in one way for both steps.
  const ReceiptError* re = errors::As<ReceiptError>(bad.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Reason, "receipt_attempt_mismatch");
  EXPECT_EQ(re->Field, "attempt_id");
}

}  // namespace
}  // namespace zv::orchestrateplan

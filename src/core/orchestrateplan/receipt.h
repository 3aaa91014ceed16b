// Attempt receipts: the strict JSON document an agent leaves when a
// dispatched attempt of a plan job has finished.
//
// A receipt says whether the attempt succeeded, that its execution settled,
// which outputs it produced with their digests, and optionally what ran it,
// what it cost and how an arbiter judged it. The decoder is stricter than a
// plain JSON read: member names match exactly, unknown and repeated members
// are refused, numbers must fit their member's width, and exactly one object
// is allowed. It walks base/json's value (read keeping repeated keys and
// number literals as written), so there is one tokenizer only. Every refusal
// is a ReceiptError with a stable reason code and the member path at fault,
// and carries remediation naming that reason, so an agent can repair its
// receipt without guessing. Acceptance runs ValidateReceipt again before it
// trusts a receipt it is handed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/orchestrateplan/plandoc.h"

namespace zv::orchestrateplan {

struct Observation {
  std::string Runtime;
  std::string Provider;
  std::string Model;
  std::string ModelFamily;
  std::string Source;
  bool operator==(const Observation&) const = default;
};

struct Usage {
  std::optional<int64_t> InputTokens;
  std::optional<int64_t> OutputTokens;
  std::optional<double> CostUSD;
  bool operator==(const Usage&) const = default;
};

struct Receipt {
  std::optional<Observation> Observed;
  std::string ArbiterVerdict;
  std::optional<int64_t> Interventions;
  std::optional<Usage> Use;  // JSON member "usage"
  std::string AttemptID;
  std::optional<bool> Success;
  bool Settled = false;
  std::string ErrorClass;
  std::vector<Artifact> Artifacts;
};

// The payload of every receipt refusal (errors::As<ReceiptError>).
struct ReceiptError {
  std::string Reason;
  std::string Field;
};

inline constexpr std::string_view kReceiptHelpStep =
    "See `zv orchestrate accept --help` for the receipt fields, types and required keys.";

// Decodes one receipt; every failure is a ReceiptError. A receipt whose
// values fail ValidateReceipt is returned beside that error.
struct DecodedReceipt {
  Receipt Value;
  Error Err;
};
DecodedReceipt DecodeReceipt(std::string_view bytes);

// Binds a receipt to the attempt named on the command line.
Result<Receipt> BindReceiptAttempt(std::string_view attempt_id, const Receipt& receipt);

// The first value fault of a receipt, as a ReceiptError.
Error ValidateReceipt(const Receipt& receipt);

// The observed identity's rule (a plain error).
Error ValidateObservation(const Observation& o);

// Whether text is at most 256 bytes without control characters, U+2028 or
// U+2029 (invalid UTF-8 passes).
bool ValidLabel(std::string_view text);

// The records as written into the plan state: empty descriptive members and
// absent numbers left out, "source" always written.
json::Value ObservationJSON(const Observation& o);
json::Value UsageJSON(const Usage& u);
Observation ObservationFromJSON(const json::Value& v);
Usage UsageFromJSON(const json::Value& v);

}  // namespace zv::orchestrateplan

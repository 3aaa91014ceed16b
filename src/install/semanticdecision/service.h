// The semantic decision service: an opt-in typed judgement asked of a
// configured model provider, in shadow beside a consumer's own decision.
//
// Decide never fails. It checks the configuration and the consumer's switch,
// prepares the request (bounds, redaction), builds the provider from the
// credential, lists its models, picks one, asks, and validates the answers
// strictly. Every refusal or provider failure is a Result with one short
// reason word (a DecisionResult), so the consumer keeps its own (legacy) decision; no text a
// provider sent ever reaches a Result. The provenance shows how far a call
// got. Provider clients report failures as ProviderError values, whose
// message is always one of the nine safe reason words.
//
// The Service holds only its settings and two functions and never changes,
// so Decide may run from several tasks at once; each call builds its own
// provider and runs under one time limit derived from the caller's context.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/semanticdecision/request.h"

namespace zv::semanticdecision {

struct Config {
  bool Enabled = false;
  std::string Provider;
  std::string Model;
  std::string BaseURL;  // read by the provider registry, not by Decide
  std::chrono::milliseconds Timeout{0};  // zero means 5 seconds
  // Absent when the configuration names no consumers; present, the
  // complete allow-list.
  std::optional<std::map<std::string, bool>> Consumers;
};

struct ProviderResult {
  std::string Model;
  semanticdecision::Answers Answers;
  std::optional<semanticdecision::Usage> Usage;
};

// What every provider client offers.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<ProviderResult> Decide(const ctx::Context& ctx, const std::string& model,
                                        const Request& request) = 0;
  virtual Result<std::vector<std::string>> Models(const ctx::Context& ctx) = 0;
};

using CredentialFunc = std::function<std::string()>;
using ProviderFactory = std::function<std::unique_ptr<Provider>(const std::string& credential)>;

// A provider client's typed failure: a reason word, and whether the
// provider refused the request itself (an unknown model, a refused
// payload) rather than failing to answer.
struct ProviderError {
  std::string Reason;
  bool Rejected = false;
};
// The error whose message is SafeReason of itself.
Error MakeProviderError(std::string reason, bool rejected = false);
// The ProviderError in err's chain, or nullptr.
const ProviderError* ProviderErrorOf(const Error& err);

// The nine words SafeReason gives.
const std::vector<std::string>& SafeReasons();
// One safe reason word for a provider call's error; an ended context (when
// given) replaces the error with its own end.
std::string SafeReason(const ctx::Context* ctx, const Error& err);

struct Provenance {
  std::string RequestDigest;
  int QuestionCount = 0;
  bool ProviderAttempted = false;
  std::string Provider;
  std::string RequestedModel;
  std::string ResolvedModel;
  int64_t LatencyMS = 0;
  std::optional<semanticdecision::Usage> Usage;
};

inline constexpr std::string_view kStatusDisabled = "disabled";
inline constexpr std::string_view kStatusUnavailable = "unavailable";
inline constexpr std::string_view kStatusCompleted = "completed";

// The outcome of one decision (named so beside zv::Result).
struct DecisionResult {
  std::string Status;
  semanticdecision::Answers Answers;
  std::string FallbackReason;
  semanticdecision::Provenance Provenance;
};

json::Value ProvenanceJSON(const Provenance& p);
json::Value ResultJSON(const DecisionResult& r);

// Whether the consumer table enables the consumer under these switches.
bool ConsumerEnabled(std::string_view consumer, const std::optional<std::map<std::string, bool>>& consumers);

// Listed exactly, or not listed while its family's "-latest" alias is.
struct Availability {
  bool Listed = false;
  bool Aliased = false;
};
Availability ModelAvailability(const std::vector<std::string>& models, std::string_view model);

class Service {
 public:
  Service(Config config, CredentialFunc credential, ProviderFactory factory);

  DecisionResult Decide(const ctx::Context& ctx, const Request& request) const;
  const Config& Settings() const { return config_; }

 private:
  Config config_;
  CredentialFunc credential_;
  ProviderFactory factory_;
};

}  // namespace zv::semanticdecision

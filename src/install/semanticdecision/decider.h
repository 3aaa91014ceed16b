// What the shadow evaluators ask decisions of, and how a recorded decision
// is read back.
//
// An evaluator takes a Decider: one call from a context and a request to a
// DecisionResult. The live decider is a Service; the offline benchmarks
// hand in deciders that replay recorded results. An empty Decider means
// "none": the evaluator then reports the missing decider as its own reason.
//
// ReadResult is the strict reader of a recorded result (the JSON form
// ResultJSON writes): members a record does not define are refused, and a
// wrong type names its path. Recorded corpora and earlier reports are read
// with it, so a result read back compares equal to the one written.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "install/semanticdecision/service.h"

namespace zv::semanticdecision {

using Decider = std::function<DecisionResult(const ctx::Context& ctx, const Request& request)>;

// The one deadline of an evaluator run: the timeout when it lies between
// 1 ns and 30 s inclusive, else 5 s.
std::chrono::nanoseconds RunTimeout(std::chrono::nanoseconds timeout);

// A decider over a service that outlives it.
Decider ServiceDecider(const Service& service);

Error ReadAnswer(const json::Value& v, const std::string& path, Answer* out);
Error ReadUsage(const json::Value& v, const std::string& path, Usage* out);
Error ReadProvenance(const json::Value& v, const std::string& path, Provenance* out);
Error ReadResult(const json::Value& v, const std::string& path, DecisionResult* out);

// A text made fit to send: every secret, in the order given, becomes
// "[redacted]", white space goes from both ends, and the diagnostics
// redactor masks token shapes, e-mail addresses and local paths.
std::string ScrubText(std::string_view text, const std::vector<std::string>& secrets);

// The lower-case hexadecimal SHA-256 of the compact JSON form of v (map
// keys as built, "<", ">", "&", U+2028 and U+2029 escaped).
std::string DigestOfJSON(const json::Value& v);

}  // namespace zv::semanticdecision

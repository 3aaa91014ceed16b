// The facts of the analytics index: the closed vocabulary, the checks and
// normalisation of facts, checkpoints and root manifests, and the
// generations they are published in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::analyticsstore {

using Time = std::chrono::system_clock::time_point;

// One keyed aggregate value.
struct Fact {
  std::string Kind, Metric, Dimension, Bucket, Runtime, Status;
  std::string Identity;     // 32 bytes
  std::string ProjectHMAC;  // empty or 32 bytes
  std::string SourceHMAC;   // empty or 32 bytes
  std::string Skill, Kit, Source, DateBucket, DurationBucket;
  int64_t Value = 0;
  Time Occurred{};
  bool operator==(const Fact&) const = default;
};

struct Checkpoint {
  std::string Identity, Manifest;  // 32 bytes each
  int64_t ParserVersion = 0;
  int64_t ByteSize = 0;
  Time ModifiedAt{};
  bool operator==(const Checkpoint&) const = default;
};

struct RootManifest {
  std::string Kind;                // a root kind
  std::string Identity, Manifest;  // 32 bytes each
  std::string State;               // a root state
  bool operator==(const RootManifest&) const = default;
};

// What the rule "each agent response counts once, in the earliest session
// that holds it" needs of one transcript to be applied again without
// reading the file: its session's first timestamp as written, a 64-bit
// hash of each response it counted, and what of those it gave up to an
// earlier transcript when its facts were derived (their number and the sum
// of their hashes), so that a refresh can tell whether that still holds.
struct SourceResponses {
  std::string Identity;  // the source's checkpoint identity, 32 bytes
  std::string StartedAt;
  std::vector<uint64_t> Keys;
  uint64_t LostCount = 0;
  uint64_t LostSum = 0;
  bool operator==(const SourceResponses&) const = default;
};

// One run of facts (a source's) as the checks leave them, normalised in
// order up to the first refusal, which it keeps: checked where the facts
// were made (an ingest does it on the pool as it derives them), and taken
// by a publish without being checked again, its refusal in its place in
// the facts' order.
class CheckedFacts {
 public:
  CheckedFacts() = default;
  // The facts in order. Formerly `facts()`.
  const std::vector<Fact>& List() const { return facts_; }
  const Error& Refusal() const { return refusal_; }

 private:
  friend CheckedFacts CheckFacts(std::vector<Fact> facts);
  std::vector<Fact> facts_;
  Error refusal_;
};
CheckedFacts CheckFacts(std::vector<Fact> facts);

struct Generation {
  std::string SourceConfigDigest;  // 32 bytes
  Time PublishedAt{};
  bool Complete = false;
  std::vector<Fact> Facts;  // at most 250,000, with those of FactRuns
  // More facts, in runs that follow Facts in their order: an ingest hands
  // over each source's list as it was derived and checked instead of
  // moving every fact into one list first (a fact is large, and that list
  // was a good part of publishing).
  std::vector<CheckedFacts> FactRuns;
  std::vector<Checkpoint> Checkpoints;
  std::vector<RootManifest> RootManifests;  // at least one, no kind twice
  std::vector<SourceResponses> Responses;   // sources with a checkpoint only
};

// The form SourceResponses are kept in beside the generation they belong to.
std::string EncodeSourceResponses(int64_t generation, const std::vector<SourceResponses>& r);
// False when the bytes are not of that generation or not whole.
bool DecodeSourceResponses(std::string_view bytes, int64_t generation,
                           std::vector<SourceResponses>* out);

struct GenerationInfo {
  std::string SourceConfigDigest;
  Time PublishedAt{};
  bool Complete = false;
};

struct ModelLanes {
  std::string Model;
  int64_t Input = 0, Output = 0, CacheWrite = 0, CacheRead = 0;
  bool operator==(const ModelLanes&) const = default;
};

struct UsageFact {
  std::string Source;  // 32 bytes
  std::string Metric, Dimension, Bucket, Runtime;
  int64_t Value = 0;
  bool operator==(const UsageFact&) const = default;
};

// A UsageFact as a row gives it, valid during the call it is passed to.
struct UsageFactView {
  std::string_view Source, Metric, Dimension, Bucket, Runtime;
  int64_t Value = 0;
};

inline constexpr size_t kMaxFacts = 250000;

// "analyticsstore: no current generation"
const Error& ErrNoCurrentGeneration();

// The facts of g, those of its runs included.
size_t FactCount(const Generation& g);

// The checks; each failure wraps ErrInvalidFact with the word of the field.
Result<Fact> NormalizeFact(Fact f);
Error NormalizeFactInPlace(Fact& f);
Error ValidateCheckpoint(const Checkpoint& c);
Error ValidateRootManifest(const RootManifest& m);
Error ValidateGeneration(const Generation& g);
// The same, leaving the facts of g normalised.
Error NormalizeGeneration(Generation& g);

int64_t UnixNano(Time t);
Time FromUnixNano(int64_t ns);

}  // namespace zv::analyticsstore

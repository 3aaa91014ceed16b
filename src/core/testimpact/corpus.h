// The benchmark corpus: synthetic fixtures on which group selection is
// measured. A fixture is a small workspace given as files, the changes the
// selector is told about, a manifest, the policy verdict handed to the
// selector and an independent failure oracle (the groups known to fail and
// with which exit codes).
//
// The fixture digest names a fixture everywhere (trial revisions, the
// synthetic request's head and fingerprint, replay records), so its
// encoding is fixed to the byte: members in record order, members that may
// be left out omitted when empty, map keys in byte order, lists and maps
// that were absent written as null and present empty ones as [] or {},
// and the HTML characters, U+2028 and U+2029 escaped. The reader therefore
// keeps "absent" apart from "empty" wherever the encoding tells them apart.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/testimpact/manifest.h"
#include "core/testimpact/request.h"
#include "state/policy/evaluate.h"

namespace zv::testimpact {

inline constexpr size_t kCorpusMax = 8388608;

// The policy verdict of a fixture, with the lists whose absence the
// encoding writes as null.
struct FixturePolicy {
  policy::Decision Decision;
  bool MatchesAbsent = false;
  // Per conflict: its rules and kinds lists were absent.
  std::vector<std::pair<bool, bool>> ConflictListsAbsent;
};

struct BenchmarkFixture {
  std::string ID;
  std::optional<std::map<std::string, std::string>> Files;
  std::optional<std::vector<Change>> Changes;
  testimpact::Manifest Manifest;
  FixturePolicy Policy;
  std::optional<std::vector<std::string>> ExpectedFailures;
  std::map<std::string, int64_t> ExpectedExitCodes;
};

struct Corpus {
  int64_t SchemaVersion = 0;
  int64_t Trials = 0;
  std::vector<BenchmarkFixture> Fixtures;
};

// One corpus document (at most 8 MiB), every record read strictly (maps
// take any key); "benchmark corpus must contain one JSON document" when
// anything but white space follows it.
Result<Corpus> ParseCorpus(std::string_view data);

// The first fixture rule broken.
Error ValidateBenchmarkFixture(const BenchmarkFixture& f);

json::Value FixturePolicyJSON(const FixturePolicy& p);
json::Value BenchmarkFixtureJSON(const BenchmarkFixture& f);
std::string FixtureDigest(const BenchmarkFixture& f);
// The digest of the files map alone, and of the policy verdict alone.
std::string FixtureSourceDigest(const BenchmarkFixture& f);
std::string FixturePolicyDigest(const BenchmarkFixture& f);

// The synthetic request a fixture is planned under: head and fingerprint
// are the fixture digest, the changes and manifest digest the fixture's.
Request FixtureRequest(const BenchmarkFixture& f);

}  // namespace zv::testimpact

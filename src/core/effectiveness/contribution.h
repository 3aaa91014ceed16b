// The voluntary monthly contribution: a coarse aggregate of one closed UTC
// month, frozen locally on its first preview and later sent, byte for
// byte, to an approved HTTPS endpoint under the separate sharing consent.
//
// The aggregate names only approved artifacts (the catalog carried in the
// program, never read from disk), a closed list of runtimes, model
// families and coarse buckets, with task counts rounded down to tens and
// cells of fewer than 20 tasks suppressed: no task, session, execution or
// project id and no free text leaves the machine. A frozen month keeps its
// digest and payload forever; sending repeats the same Idempotency-Key
// until the endpoint acknowledges that digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/effectivenessmodel/records.h"

namespace zv::effectiveness {

struct ContributionPreview {
  std::string Month, Digest, Payload;
  int64_t Suppressed = 0;
  std::string Status;  // "preview", "insufficient-cohort", "pending" or "submitted"
};

struct ContributionReceipt {
  std::string Month, Digest, Status;
  int64_t SubmittedAt = 0;
};

json::Value ToJSON(const ContributionPreview& p);
json::Value ToJSON(const ContributionReceipt& r);

// The catalog carried in the program: a JSON array of {entity, id,
// revision}.
std::string_view EmbeddedApprovedCatalog();

// The start of a month that may be contributed at now: "YYYY-MM" exactly,
// and the next month already begun.
Result<std::chrono::system_clock::time_point> ClosedMonth(std::string_view month,
                                                          std::chrono::system_clock::time_point now);

// A fresh aggregate of the month over the snapshot with the catalog.
Result<ContributionPreview> AggregateContribution(std::string_view month,
                                                  std::chrono::system_clock::time_point now,
                                                  const effectivenessmodel::Snapshot& snapshot,
                                                  std::string_view catalog);

}  // namespace zv::effectiveness

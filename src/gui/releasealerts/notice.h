// The notices of the release alerts: one short notification per secret
// released to an agent, a summary for the rest of a busy poll, and the
// cleaning of agent-supplied text before it reaches the desktop.
//
// Secret names, agent labels and projects come from agents and the ledger,
// so every one is cleaned first: invalid UTF-8, control and format
// characters, variation selectors and invisible fillers become spaces, runs
// of white space one space, and the text is cut to a fixed length with an
// ellipsis, so a label cannot forge a second line or hide behind
// zero-width characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/operationalstore/store.h"

namespace zv::releasealerts {

struct Notice {
  std::string Title, Body;
  bool operator==(const Notice&) const = default;
};

inline constexpr int kRefChars = 128;
inline constexpr int kAgentChars = 160;
inline constexpr int kProjectChars = 64;

// The cleaned text, at most max code points (0 or less: 160), an
// over-long one ending in "…".
std::string AgentText(std::string_view text, int max);

Notice NoticeFromEvent(const operationalstore::SecretsAuditEvent& e);
// "<count>[+] more secret(s) released".
Notice SummaryNotice(int64_t count, bool more);
// Shown once per run of cut reads.
Notice OverflowNotice();

}  // namespace zv::releasealerts

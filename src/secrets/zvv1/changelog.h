// The change log's position reader: a sequence number and the head at it.
// Position 0 is the empty log, whose head is the empty text; every other
// head is 32 bytes of base64url. Membership fences are read with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

struct LogPosition {
  int64_t Seq = 0;
  std::string Head;
};

Result<LogPosition> ParseLogPosition(const Value& seq, const Value& head, std::string_view seq_path,
                                     std::string_view head_path);

}  // namespace zv::zvv1

#include <map>
#include <vector>

#include "secrets/zvv1/items.h"
#include "secrets/zvv1/membership.h"

namespace zv::zvv1 {

inline constexpr size_t kMaxLogEntries = 100000;

// The head at a position: SHA-256 of "zvv1/log-head\n" and the canonical
// {conflict_id, log_seq, prev, record}; conflict_id empty for none.
Result<std::string> NextLogHead(std::string_view prev, int64_t seq, std::string_view conflict_id,
                                std::string_view record_digest);

struct ChangeLogPage {
  int64_t EndSeq = 0;
  std::string EndHead;
  std::vector<SignedRecord> Records;
};

// Verifies a page of entries after (from_seq, from_head) against the head
// chain, the signed fences of the membership history and the heads this
// device kept; complete: the page is the whole rest of the log.
Result<ChangeLogPage> VerifyChangeLog(const Array& entries, const Value& from_seq, const Value& from_head,
                                      bool complete, const std::map<int64_t, std::string>& kept_heads,
                                      const MembershipState& state);
// One record at a log position: the key of its author's enrolment for its
// epoch, its removal fences and its roles at that position.
Result<SignedRecord> VerifyLoggedRecord(const Value& record, int64_t position, const MembershipState& state);

}  // namespace zv::zvv1

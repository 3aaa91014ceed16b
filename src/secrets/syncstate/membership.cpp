// This device's copy of the vault's membership: the event chain, the
// replayed state, every device incarnation with its removal fence, pending
// enrolments and local device labels. Stored history only grows: writing a
// stored record again must repeat it exactly.
#include <utf8proc.h>

#include <fmt/format.h>

#include <array>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "secrets/syncstate/errors.h"
#include "secrets/syncstate/internal.h"
#include "secrets/syncstate/store.h"

namespace zv::syncstate {

namespace {

// Reads and writes the membership tables through Tx, each write starting with WriteCheck and a
// check of its arguments. Event seqs run from 0 without gaps, and each device is a series of
// incarnations, of which just the newest may be open. Repeating a stored event, addition or
// removal succeeds, while one that contradicts the stored record is refused. Membership state,
// pending enrolments and labels are instead overwritten in place. The helpers ahead of the Tx
// methods serve two checks: the member names in an enrolment's JSON and the characters of a label.
constexpr size_t kLabelMax = 64;

// Member-name tokens that mark private key material.
constexpr std::array<std::string_view, 5> kPrivateKeyTokens = {"secret", "private", "priv", "seed",
                                                               "sk"};

// Tests the Unicode general category, so capitals of other scripts count too. Titlecase letters
// (Lt) are not included; they pass IsLetter only.
bool IsUpper(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_LU;
}
bool IsLower(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_LL;
}
bool IsDigit(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}
// Takes in letters without case (Lm, Lo) as well. KeyTokens adds them to the current word, and a
// capital right after one starts no new word.
bool IsLetter(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    char32_t cp = 0xFFFD;
    size_t n = strutil::DecodeRune(s, &cp);
    // A decode that consumes nothing would keep the loop from ending, so one byte is skipped and
    // stands as U+FFFD.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(cp);
    s.remove_prefix(n);
  }
  return out;
}

// The lower-cased words of a member name: split at separators and at the
// case changes of camelCase and of acronyms ("XMLSeed" is "xml", "seed").
std::vector<std::string> KeyTokens(std::string_view name) {
  std::vector<char32_t> cps = CodePoints(name);
  std::vector<std::string> tokens;
  std::string cur;
  // Closes the current word. Empty words are dropped, so a run of separators such as "__" yields
  // no empty token. The clear is needed because a moved-from string has unspecified content.
  auto end = [&] {
    if (!cur.empty()) tokens.push_back(std::move(cur));
    cur.clear();
  };
  // Lower-cases one code point at a time, so that tokens can be compared directly with the
  // lower-case kPrivateKeyTokens.
  auto add = [&](char32_t c) {
    strutil::AppendRune(&cur,
                        static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  };
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (IsUpper(c)) {
      bool split = false;
      // A non-empty cur means the previous code point was added to it, since a separator would
      // have emptied it, so prev belongs to the same word.
      if (!cur.empty() && i > 0) {
        char32_t prev = cps[i - 1];
        bool next_lower = i + 1 < cps.size() && IsLower(cps[i + 1]);
        // A capital opens a word after a lower-case letter or digit ("signSeed" is "sign", "seed";
        // "key2Priv" is "key2", "priv"). After another capital it does so only if a lower-case
        // letter follows: in "XMLSeed" the M and L stay in "xml", and the S, followed by e, starts
        // "seed".
        split = IsLower(prev) || IsDigit(prev) || (IsUpper(prev) && next_lower);
      }
      if (split) end();
      add(c);
    } else if (IsLetter(c) || IsDigit(c)) {
      add(c);
    } else {
      end();
    }
  }
  end();
  return tokens;
}

// Compares whole tokens, not substrings: "sign_sk" matches through its token "sk", while "task"
// and "secretary" are single tokens that equal none of the listed words.
bool IsPrivateKeyName(std::string_view name) {
  for (const std::string& t : KeyTokens(name))
    for (std::string_view p : kPrivateKeyTokens)
      if (t == p) return true;
  return false;
}

// Only member names count; values are never taken for key material.
bool HasPrivateKeyField(const json::Value& v) {
  // Walks nested objects and arrays to any depth, so {"keys": [{"seed": ""}]} is caught two levels
  // down, even though the value is empty.
  if (v.is_object()) {
    for (const auto& [name, member] : v.as_object()) {
      if (IsPrivateKeyName(name) || HasPrivateKeyField(member)) return true;
    }
  } else if (v.is_array()) {
    for (const json::Value& e : v.as_array())
      if (HasPrivateKeyField(e)) return true;
  }
  return false;
}

// The limit counts bytes, so 32 two-byte letters fill it. UTF-8 is checked before decoding,
// because CodePoints would turn bad bytes into U+FFFD, which passes the loop. The loop refuses the
// C0 controls, DEL and the C1 controls. An empty label is valid; SetDeviceLabel uses it to clear
// one.
bool ValidLabel(std::string_view label) {
  if (label.size() > kLabelMax || !strutil::ValidUTF8(label)) return false;
  for (char32_t c : CodePoints(label))
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
  return true;
}

// Expects the columns seq, hash, event_json in that order, as both event queries select them.
MembershipEvent ScanEvent(const sqlitedb::Stmt& st) {
  return MembershipEvent{st.Int(0), st.Text(1), st.Text(2)};
}

}  // namespace

// Looks for a stored event at seq before asking whether seq is next, so that a replay of old
// events passes. With 0 to 4 stored, seq 2 succeeds under its stored hash and is a rollback error
// under another, seq 5 is inserted, and seq 6 is refused. A replay is compared by hash alone, not
// by its JSON.
Error Tx::AppendMembershipEvent(const ctx::Context& ctx, int64_t seq, std::string_view hash,
                                std::string_view event_json) {
  ZV_TRY_STATUS(WriteCheck());
  if (seq < 0 || ValidateDigest(hash) || event_json.empty())
    return InvalidInput("malformed membership event");
  ZV_ASSIGN_OR_RETURN(std::optional<sqlitedb::Stmt> stored,
                      QueryRow(ctx, conn_, "SELECT hash FROM membership_events WHERE seq = ?",
                               {seq}, "syncstate: read membership chain"));
  if (stored) {
    if (stored->Text(0) == hash) return {};
    return RollbackErr("membership event forks the stored chain");
  }
  ZV_ASSIGN_OR_RETURN(std::optional<MembershipEvent> head, MembershipHead(ctx));
  int64_t next = head ? head->Seq + 1 : 0;
  if (seq != next)
    return Errorf("{}: membership event seq {} is not the next seq {}", ErrInvalidInput(), seq,
                  next);
  if (Error e = exec(ctx, "INSERT INTO membership_events (seq, hash, event_json) VALUES (?, ?, ?)",
                     {seq, hash, event_json}))
    return InsertErr("membership event", e);
  return {};
}

// An empty chain is an empty optional, not an error; AppendMembershipEvent then expects seq 0.
Result<std::optional<MembershipEvent>> Tx::MembershipHead(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(
      std::optional<sqlitedb::Stmt> row,
      QueryRow(ctx, conn_,
               "SELECT seq, hash, event_json FROM membership_events ORDER BY seq DESC LIMIT 1", {},
               "syncstate: read membership head"));
  if (!row) return std::optional<MembershipEvent>();
  return std::optional<MembershipEvent>(ScanEvent(*row));
}

// The bound is inclusive: 0 returns the whole chain in order, and a value past the head returns an
// empty vector.
Result<std::vector<MembershipEvent>> Tx::MembershipEvents(const ctx::Context& ctx,
                                                          int64_t first_seq) {
  std::vector<MembershipEvent> out;
  ZV_TRY_STATUS(QueryEach(
      ctx, conn_, "SELECT seq, hash, event_json FROM membership_events WHERE seq >= ? ORDER BY seq",
      {first_seq}, "syncstate: read membership chain", [&](const sqlitedb::Stmt& r) {
        out.push_back(ScanEvent(r));
        return Error();
      }));
  return out;
}

// The table holds a single row, fixed at id 1, which each call replaces. The text is neither
// parsed nor compared with the event chain here, so keeping the two in step is up to the caller.
Error Tx::PutMembershipState(const ctx::Context& ctx, std::string_view state_json) {
  ZV_TRY_STATUS(WriteCheck());
  if (state_json.empty()) return InvalidInput("empty membership state");
  if (Error e = exec(ctx,
                     "INSERT INTO membership_state (id, state_json) VALUES (1, ?) ON CONFLICT (id) "
                     "DO UPDATE SET state_json = excluded.state_json",
                     {state_json}))
    return Errorf("syncstate: write membership state: {}", e);
  return {};
}

Result<std::optional<std::string>> Tx::MembershipState(const ctx::Context& ctx) {
  return SingleText(ctx, "SELECT state_json FROM membership_state WHERE id = 1", {});
}

Error Tx::PutDeviceAdded(const ctx::Context& ctx, const DeviceHistoryRow& row) {
  ZV_TRY_STATUS(WriteCheck());
  // The removal fields must be zero, since a removal is recorded through MarkDeviceRemoved.
  if (ValidateId(row.DeviceID) || row.SignPub.empty() || row.AddedSeq < 0 || row.RemovedSeq != 0 ||
      row.FenceLogSeq != 0)
    return InvalidInput("malformed device history row");
  ZV_ASSIGN_OR_RETURN(std::vector<DeviceHistoryRow> history, DeviceHistory(ctx, row.DeviceID));
  // An incarnation is identified by its AddedSeq. Repeating one is accepted even after it was
  // removed, because RemovedSeq and the fence are left out of the comparison.
  for (const DeviceHistoryRow& h : history) {
    if (h.AddedSeq != row.AddedSeq) continue;
    if (h.SignPub == row.SignPub && h.AddedByRecovery == row.AddedByRecovery) return {};
    return RollbackErr("device history differs from the stored record");
  }
  if (!history.empty()) {
    const DeviceHistoryRow& last = history.back();
    // History is sorted by added_seq, so back() is the newest incarnation, and it must have closed
    // strictly before the new one starts. After an addition at 3 and a removal at 7, re-adding at
    // 9 is accepted and at 7 is a rollback error; without the removal, both are.
    if (last.RemovedSeq == 0 || last.RemovedSeq >= row.AddedSeq)
      return RollbackErr("device is re-added before its previous removal");
  }
  if (Error e = exec(ctx,
                     "INSERT INTO device_history (device_id, sign_pub, added_seq, "
                     "added_by_recovery) VALUES (?, ?, ?, ?)",
                     {row.DeviceID, row.SignPub, row.AddedSeq, row.AddedByRecovery ? 1 : 0}))
    return InsertErr("device history", e);
  return {};
}

// Records a removal in two tables: the fence position on the device_history row and the log head
// in removal_log_heads. Each half is compared if stored and written if not, so a repeated call
// with the same arguments changes nothing.
Error Tx::MarkDeviceRemoved(const ctx::Context& ctx, std::string_view device_id,
                            int64_t removed_seq, int64_t fence_log_seq,
                            std::string_view fence_log_head) {
  ZV_TRY_STATUS(WriteCheck());
  // A removed_seq of 0 cannot be allowed, because DeviceHistory returns 0 for an incarnation that
  // is still open.
  if (removed_seq <= 0 || fence_log_seq < 0)
    return InvalidInput("removal seq or fence out of range");
  // Position and head come together or not at all: 0 with an empty head and 5 with a digest pass,
  // while 5 with an empty head and 0 with a digest are refused.
  if ((fence_log_seq == 0) != fence_log_head.empty() ||
      (!fence_log_head.empty() && ValidateDigest(fence_log_head)))
    return InvalidInput("removal fence head does not match its position");
  ZV_ASSIGN_OR_RETURN(std::vector<DeviceHistoryRow> history, DeviceHistory(ctx, device_id));
  const DeviceHistoryRow* recorded = nullptr;
  // The pointer refers into history, so the vector must not be changed while recorded is in use.
  for (const DeviceHistoryRow& h : history)
    if (h.RemovedSeq == removed_seq) recorded = &h;
  if (recorded != nullptr) {
    if (recorded->FenceLogSeq != fence_log_seq)
      return RollbackErr("device removal fence differs from the stored record");
  } else {
    // No incarnation was closed at this seq, so the newest one has to be open. A second removal of
    // a closed incarnation at another seq ends here.
    if (history.empty() || history.back().RemovedSeq != 0)
      return InvalidInput("device has no open incarnation to remove");
    const DeviceHistoryRow& open = history.back();
    if (open.AddedSeq >= removed_seq) return InvalidInput("removal precedes the device's addition");
    // Position 0 leaves the argument unset; DeviceHistory maps an absent fence back to 0, so the
    // comparison above still holds on a replay.
    sqlitedb::Arg fence;
    if (fence_log_seq != 0) fence = fence_log_seq;
    ZV_TRY_STATUS(ExecOne(ctx,
                          "UPDATE device_history SET removed_seq = ?, fence_log_seq = ? WHERE "
                          "device_id = ? AND added_seq = ?",
                          {removed_seq, fence, device_id, open.AddedSeq}));
  }
  // Runs after a fresh update and after a replay alike, so a removal whose row is marked but whose
  // head is not yet stored gets it now. A removal at position 0 stores its empty head too.
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> head, RemovalLogHead(ctx, device_id, removed_seq));
  if (head) {
    if (*head != fence_log_head)
      return RollbackErr("device removal log head differs from the stored record");
    return {};
  }
  if (Error e = exec(ctx,
                     "INSERT INTO removal_log_heads (device_id, removed_seq, log_head) VALUES (?, "
                     "?, ?)",
                     {device_id, removed_seq, fence_log_head}))
    return InsertErr("removal log head", e);
  return {};
}

Result<std::optional<std::string>> Tx::RemovalLogHead(const ctx::Context& ctx,
                                                      std::string_view device_id,
                                                      int64_t removed_seq) {
  return SingleText(
      ctx, "SELECT log_head FROM removal_log_heads WHERE device_id = ? AND removed_seq = ?",
      {device_id, removed_seq});
}

// NULL removal columns are returned as 0, which callers read as still open. The order by added_seq
// matters: PutDeviceAdded and MarkDeviceRemoved take the last element as the newest incarnation.
Result<std::vector<DeviceHistoryRow>> Tx::DeviceHistory(const ctx::Context& ctx,
                                                        std::string_view device_id) {
  std::vector<DeviceHistoryRow> out;
  ZV_TRY_STATUS(
      QueryEach(ctx, conn_,
                "SELECT device_id, sign_pub, added_seq, added_by_recovery, removed_seq, "
                "fence_log_seq FROM device_history WHERE device_id = ? ORDER BY added_seq",
                {device_id}, "syncstate: read device history", [&](const sqlitedb::Stmt& r) {
                  out.push_back(DeviceHistoryRow{r.Text(0), r.Text(1), r.Int(2), r.Int(3) != 0,
                                                 r.OptInt(4).value_or(0), r.OptInt(5).value_or(0)});
                  return Error();
                }));
  return out;
}

// A device is current while it has an incarnation without a removed_seq; closed ones do not count.
Result<std::vector<std::string>> Tx::CurrentDeviceIDs(const ctx::Context& ctx) {
  auto ids = QueryStrings(ctx, conn_,
                          "SELECT DISTINCT device_id FROM device_history WHERE removed_seq IS NULL "
                          "ORDER BY device_id",
                          {});
  if (!ids.ok()) return Errorf("syncstate: list current devices: {}", ids.error());
  return ids;
}

// Keeps one enrolment for each role, and a new one replaces the old. The expiry only has to be
// positive, as there is no clock here; PendingEnrollment compares it with the current time.
Error Tx::PutPendingEnroll(const ctx::Context& ctx, std::string_view role,
                           std::string_view json_text, int64_t expires_at_ms) {
  ZV_TRY_STATUS(WriteCheck());
  if ((role != "joiner" && role != "approver") || json_text.empty() || expires_at_ms <= 0)
    return InvalidInput("malformed pending enrollment");
  auto doc = json::Decode(json_text);
  if (!doc.ok()) return InvalidInput("pending enrollment is not JSON");
  if (!doc->is_object()) return InvalidInput("pending enrollment must be a JSON object");
  // Scans the decoded document before anything is written, so a refused enrolment leaves the
  // stored one untouched. The error does not say which member matched.
  if (HasPrivateKeyField(*doc))
    return InvalidInput("pending enrollment must not hold private key material");
  if (Error e = exec(ctx,
                     "INSERT INTO pending_enroll (role, json, expires_at_ms) VALUES (?, ?, ?) ON "
                     "CONFLICT (role) DO UPDATE SET json = excluded.json, expires_at_ms = "
                     "excluded.expires_at_ms",
                     {role, json_text, expires_at_ms}))
    return Errorf("syncstate: write pending enrollment: {}", e);
  return {};
}

// An enrolment is live only while its expiry lies strictly after now_ms: one expiring at 1000 is
// returned at 999 and no longer at 1000. An expired row looks the same as none.
Result<std::optional<PendingEnroll>> Tx::PendingEnrollment(const ctx::Context& ctx,
                                                           std::string_view role, int64_t now_ms) {
  ZV_ASSIGN_OR_RETURN(
      std::optional<sqlitedb::Stmt> row,
      QueryRow(
          ctx, conn_,
          "SELECT json, expires_at_ms FROM pending_enroll WHERE role = ? AND expires_at_ms > ?",
          {role, now_ms}, "syncstate: read pending enrollment"));
  if (!row) return std::optional<PendingEnroll>();
  return std::optional<PendingEnroll>(PendingEnroll{std::string(role), row->Text(0), row->Int(1)});
}

// Removes the role's row whether or not it has expired, and sweeps out expired rows of the other
// role as well. The <= is the exact complement of the > in PendingEnrollment, so the sweep takes
// no row that could still be read.
Error Tx::DeletePendingEnroll(const ctx::Context& ctx, std::string_view role, int64_t now_ms) {
  ZV_TRY_STATUS(WriteCheck());
  if (Error e = exec(ctx, "DELETE FROM pending_enroll WHERE role = ? OR expires_at_ms <= ?",
                     {role, now_ms}))
    return Errorf("syncstate: delete pending enrollment: {}", e);
  return {};
}

// An empty label deletes the row instead of storing an empty string, so a device without a label
// is simply absent from DeviceLabels.
Error Tx::SetDeviceLabel(const ctx::Context& ctx, std::string_view device_id,
                         std::string_view label) {
  ZV_TRY_STATUS(WriteCheck());
  if (ValidateId(device_id) || !ValidLabel(label)) return InvalidInput("malformed device label");
  if (label.empty()) {
    if (Error e = exec(ctx, "DELETE FROM device_labels WHERE device_id = ?", {device_id}))
      return Errorf("syncstate: delete device label: {}", e);
    return {};
  }
  if (Error e = exec(ctx,
                     "INSERT INTO device_labels (device_id, label) VALUES (?, ?) ON CONFLICT "
                     "(device_id) DO UPDATE SET label = excluded.label",
                     {device_id, label}))
    return Errorf("syncstate: write device label: {}", e);
  return {};
}

// The query needs no ORDER BY, since the map sorts by device id.
Result<std::map<std::string, std::string>> Tx::DeviceLabels(const ctx::Context& ctx) {
  std::map<std::string, std::string> out;
  ZV_TRY_STATUS(QueryEach(ctx, conn_, "SELECT device_id, label FROM device_labels", {},
                          "syncstate: read device labels", [&](const sqlitedb::Stmt& r) {
                            out[r.Text(0)] = r.Text(1);
                            return Error();
                          }));
  return out;
}

}  // namespace zv::syncstate

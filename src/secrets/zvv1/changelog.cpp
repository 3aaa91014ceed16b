/*
 * Checks a page of a vault's change log against a membership state and returns its records with
 * the position they end at. VerifyChangeLog walks the entries in order; each passes through
 * VerifyLoggedRecord for authorship, then NextLogHead for the chain head that the next entry
 * builds on. The recomputed heads are compared with the fences in the membership state and the
 * heads the caller kept, and a difference comes back as kRollback. Nothing is stored between
 * calls.
 */
#include "secrets/zvv1/changelog.h"

#include "secrets/zvv1/readers.h"

namespace zv::zvv1 {

Result<LogPosition> ParseLogPosition(const Value& seq, const Value& head, std::string_view seq_path,
                                     std::string_view head_path) {
  LogPosition pos;
  ZV_ASSIGN_OR_RETURN(pos.Seq, AsInt(seq, seq_path, 0, kMaxSafeInt));
  if (pos.Seq != 0) {
    ZV_ASSIGN_OR_RETURN(pos.Head, AsB64(head, head_path, 32));
    return pos;
  }
  if (!head.is_string() || !head.as_string().empty()) return BadRequestf("{} must be \"\" at position 0", head_path);
  return pos;
}

}  // namespace zv::zvv1

#include "secrets/zvv1/sign.h"

namespace zv::zvv1 {
namespace {

struct Fence {
  int64_t Seq;
  std::string Head;
};

// The term of one enrolment of a record's author.
struct AuthorTerm {
  std::string SignPub;
  std::string Kind;
  std::string Role;
  // Points into the MembershipState the term was selected from, so that state must outlive the
  // term.
  std::vector<const RoleChange*> Changes;
};

// Picks the enrolment by key epoch, since one id may have been removed and enrolled again. The
// first removal whose KeyEpoch is at least the record's ends the term: with removals at epochs 2
// and 5, a record of epoch 3 belongs to the term ended at 5, and one of epoch 6 to the current
// enrolment. This relies on s.Removals listing an author's removals in ascending order.
std::optional<AuthorTerm> SelectAuthorTerm(const MembershipState& s, std::string_view author, int64_t epoch,
                                           bool& has_removals) {
  std::vector<const DeviceRemoval*> removals;
  for (const DeviceRemoval& r : s.Removals)
    if (r.DeviceID == author) removals.push_back(&r);
  has_removals = !removals.empty();
  const DeviceRemoval* ending = nullptr;
  const DeviceRemoval* previous = nullptr;
  for (size_t i = 0; i < removals.size(); ++i) {
    if (removals[i]->KeyEpoch >= epoch) {
      ending = removals[i];
      previous = i > 0 ? removals[i - 1] : nullptr;
      break;
    }
  }
  if (!ending && !removals.empty()) previous = removals.back();
  AuthorTerm t;
  for (const RoleChange& c : s.RoleChanges) {
    if (c.DeviceID != author) continue;
    // Keeps only changes strictly between the two removals; roles of another enrolment would
    // otherwise leak into this term.
    if (previous && c.ChangedSeq <= previous->RemovedSeq) continue;
    if (ending && c.ChangedSeq >= ending->RemovedSeq) continue;
    t.Changes.push_back(&c);
  }
  if (ending) {
    t.SignPub = ending->SignPub;
    t.Kind = ending->Kind;
    t.Role = ending->Role;
    return t;
  }
  const DeviceRecord* d = s.FindDevice(author);
  if (!d) return std::nullopt;
  t.SignPub = d->SignPub;
  t.Kind = d->Kind;
  t.Role = d->Role;
  return t;
}

// Every role the author may have held at position l.
std::vector<std::string> RolesAt(const AuthorTerm& t, int64_t l) {
  // A change without a fence could fall anywhere between its fenced neighbours, so all candidate
  // roles are returned. Take changes fenced at 10, unfenced, and fenced at 20: position 15 gives i
  // = 2 and k = 0, hence the PrevRole of the second and third. Position 10 gives the first one's
  // PrevRole alone, because a fence position still falls under the old role.
  const auto& ch = t.Changes;
  auto fenced = [](const RoleChange* c) { return c->Fenced(); };
  std::optional<size_t> i;
  for (size_t k = 0; k < ch.size(); ++k)
    if (fenced(ch[k]) && *ch[k]->LogFence >= l) {
      i = k;
      break;
    }
  size_t top = i ? *i : ch.size();  // one past the last change walked from
  std::optional<size_t> k;
  for (size_t j = top; j-- > 0;)
    if (fenced(ch[j])) {
      k = j;
      break;
    }
  std::vector<std::string> roles;
  size_t from = k ? *k + 1 : 0;
  size_t to = i ? *i + 1 : ch.size();
  for (size_t j = from; j < to; ++j) roles.push_back(ch[j]->PrevRole);
  if (!i) roles.push_back(t.Role);
  return roles;
}

}  // namespace

Result<std::string> NextLogHead(std::string_view prev, int64_t seq, std::string_view conflict_id,
                                std::string_view record_digest) {
  Object o{{"conflict_id", conflict_id.empty() ? Value() : Value(conflict_id)},
           {"log_seq", seq},
           {"prev", prev},
           {"record", record_digest}};
  ZV_ASSIGN_OR_RETURN(Bytes enc, CJSON(Value(std::move(o))));
  return SHA256B64("zvv1/log-head\n" + enc);
}

Result<SignedRecord> VerifyLoggedRecord(const Value& record, int64_t position, const MembershipState& state) {
  ZV_ASSIGN_OR_RETURN(SignedRecord r, ParseRecord(record));
  if (r.VaultID != state.VaultID) return BadRequest("record belongs to another vault");
  ZV_TRY_STATUS(AsInt(Value(position), "log_seq", 1, kMaxSafeInt).error());
  // Must come before the term lookup, which would assign an epoch beyond the state to the author's
  // current enrolment.
  if (r.KeyEpoch > state.KeyEpoch) return NewErr(kForbidden, "record key epoch is newer than the verified membership");
  bool has_removals = false;
  std::optional<AuthorTerm> term = SelectAuthorTerm(state, r.Author, r.KeyEpoch, has_removals);
  if (!term) {
    if (has_removals) return NewErr(kForbidden, "record key epoch is newer than its removed author could hold");
    return NewErr(kForbidden, "record author was never a member device");
  }
  ZV_TRY_STATUS(VerifyObject(kCtxRecord, record, term->SignPub));
  // The fence is the last position open to the removed enrolment: with LogFence 40 a record at 40
  // passes and one at 41 is refused. Removals of an epoch below the record's belong to an earlier
  // enrolment and do not count.
  for (const DeviceRemoval& rm : state.Removals)
    if (rm.DeviceID == r.Author && rm.KeyEpoch >= r.KeyEpoch && rm.LogFence < position)
      return NewErr(kForbidden, "record by a removed author is ordered after its removal fence");
  // One possible writing role is enough, but only for a human device. An unknown role name refuses
  // the record even when an earlier candidate allowed it, hence the reset before the break.
  bool may_write = false;
  for (const std::string& role : RolesAt(*term, position)) {
    if (role != "owner" && role != "editor" && role != "reader") {
      may_write = false;
      break;
    }
    may_write = may_write || (term->Kind == "human" && (role == "owner" || role == "editor"));
  }
  if (!may_write) return NewErr(kForbidden, "record author could not write at this log position");
  return r;
}

Result<ChangeLogPage> VerifyChangeLog(const Array& entries, const Value& from_seq, const Value& from_head,
                                      bool complete, const std::map<int64_t, std::string>& kept_heads,
                                      const MembershipState& state) {
  ZV_ASSIGN_OR_RETURN(LogPosition start, ParseLogPosition(from_seq, from_head, "from.log_seq", "from.log_head"));
  if (entries.size() > kMaxLogEntries) return BadRequestf("entries must be an array of at most {} entries", kMaxLogEntries);
  std::vector<Fence> fences;
  for (const DeviceRemoval& r : state.Removals) fences.push_back({r.LogFence, r.LogHead});
  for (const RoleChange& c : state.RoleChanges)
    if (c.Fenced()) fences.push_back({*c.LogFence, *c.LogHead});
  auto check_position = [&](int64_t p, const std::string& h) -> Status {
    for (const Fence& f : fences)
      if (f.Seq == p && f.Head != h) return NewErr(kRollback, "change log differs from the log a signed fence bound");
    auto it = kept_heads.find(p);
    if (it != kept_heads.end() && it->second != h)
      return NewErr(kRollback, "change log differs from a head this client kept");
    return {};
  };
  ZV_TRY_STATUS(check_position(start.Seq, start.Head));
  // The page holds no positions below its start, so a fence there can be checked only through a
  // head the caller kept. Fences at or after the start are left to check_position.
  for (const Fence& f : fences) {
    if (f.Seq == 0 || f.Seq >= start.Seq) continue;
    auto it = kept_heads.find(f.Seq);
    if (it == kept_heads.end())
      return BadRequest("a signed fence lies below from; pass the head kept at that position");
    if (it->second != f.Head) return NewErr(kRollback, "change log differs from the log a signed fence bound");
  }
  ChangeLogPage page;
  page.EndSeq = start.Seq;
  page.EndHead = start.Head;
  page.Records.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string path = fmt::format("entries[{}]", i);
    ZV_ASSIGN_OR_RETURN(Object o, AsObject(entries[i], path));
    ZV_TRY_STATUS(ExactKeys(o, {"log_seq", "conflict_id", "record"}, path));
    ZV_ASSIGN_OR_RETURN(int64_t seq, AsInt(Field(o, "log_seq"), Sub(path, "log_seq"), 1, kMaxSafeInt));
    std::string conflict;
    if (!Field(o, "conflict_id").is_null()) {
      ZV_ASSIGN_OR_RETURN(conflict, AsB64(Field(o, "conflict_id"), Sub(path, "conflict_id"), 16));
    }
    // EndSeq begins as the start position, so this also ties down the first entry: after position
    // 7 it must carry 8.
    if (seq != page.EndSeq + 1) return NewErr(kRollback, "change log is not contiguous");
    ZV_ASSIGN_OR_RETURN(SignedRecord rec, VerifyLoggedRecord(Field(o, "record"), seq, state));
    ZV_ASSIGN_OR_RETURN(std::string digest, RecordDigest(rec));
    ZV_ASSIGN_OR_RETURN(std::string head, NextLogHead(page.EndHead, seq, conflict, digest));
    ZV_TRY_STATUS(check_position(seq, head));
    page.Records.push_back(std::move(rec));
    page.EndSeq = seq;
    page.EndHead = std::move(head);
  }
  // A partial page may stop short of a fence or kept head, as later pages can still reach it; a
  // complete one may not.
  if (complete) {
    for (const Fence& f : fences)
      if (page.EndSeq < f.Seq) return NewErr(kRollback, "change log is behind a signed fence");
    for (const auto& [p, h] : kept_heads)
      if (page.EndSeq < p) return NewErr(kRollback, "change log is behind a head this client kept");
  }
  return page;
}

}  // namespace zv::zvv1

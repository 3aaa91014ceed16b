// State digests by change-log position, the checkpoint this device has
// witnessed and the latest checkpoint of every other device: each moves only
// forward along one history.
#include <fmt/format.h>

#include "base/errors/error.h"
#include "secrets/syncstate/errors.h"
#include "secrets/syncstate/internal.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/itemstate.h"

namespace zv::syncstate {

namespace {

// One error for text that is not JSON and for JSON that is not a checkpoint; the parser's reason
// is dropped.
Error CorruptCheckpoint() { return Error::New("syncstate: stored checkpoint is corrupt"); }

// The stored form: canonical JSON of a signed checkpoint that the protocol's
// own parser accepts.
Result<std::string> EncodeCheckpoint(const zvv1::Checkpoint& cp) {
  if (cp.Sig.empty()) return Errorf("{}: checkpoint must be signed", ErrInvalidInput());
  zvv1::Value v = cp.JSONValue();
  // Parsing the value back before it is stored ensures that DecodeCheckpoint's parser has accepted
  // it. A row that failed there would also block later writes, which read the stored checkpoint
  // first.
  if (!zvv1::ParseCheckpoint(v).ok()) return Errorf("{}: malformed checkpoint", ErrInvalidInput());
  auto text = zvv1::CJSONString(v);
  if (!text.ok()) return Errorf("{}: malformed checkpoint", ErrInvalidInput());
  return text;
}

Result<zvv1::Checkpoint> DecodeCheckpoint(std::string_view text) {
  auto v = zvv1::CJSONParse(text);
  if (!v.ok()) return CorruptCheckpoint();
  auto cp = zvv1::ParseCheckpoint(*v);
  if (!cp.ok()) return CorruptCheckpoint();
  return cp;
}

Error CheckCheckpointRollback(const zvv1::Checkpoint& stored, const zvv1::Checkpoint& next) {
  // Checked before the rollback rule because positions in two vaults' histories cannot be
  // compared. A mismatch is the caller's mistake, so it reads as invalid input and not as a
  // rollback.
  if (stored.VaultID != next.VaultID)
    return Errorf("{}: checkpoint belongs to another vault", ErrInvalidInput());
  // The protocol's own rule; its reason stays out of the message.
  if (zvv1::CheckRollback(stored.View(), next.View()))
    return Errorf("{}: checkpoint is behind or forks from the stored one", ErrRollback());
  return {};
}

}  // namespace

Error Tx::PutStateDigest(const ctx::Context& ctx, int64_t log_seq, std::string_view digest) {
  ZV_TRY_STATUS(WriteCheck());
  // Positions start at 1. ValidateDigest returns an error, so a true value here means the digest
  // is malformed.
  if (log_seq < 1 || ValidateDigest(digest))
    return Errorf("{}: malformed state digest", ErrInvalidInput());
  // A position's digest is written once. With digest A recorded at position 7, putting A again
  // succeeds without a write, while putting B is refused as a rollback, since two digests for one
  // position mean two histories.
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> stored, StateDigestAt(ctx, log_seq));
  if (stored) {
    if (*stored == digest) return {};
    return Errorf("{}: state digest at log_seq {} differs from the recorded one", ErrRollback(),
                  log_seq);
  }
  if (Error e = exec(ctx, "INSERT INTO state_digests (log_seq, state_digest) VALUES (?, ?)",
                     {log_seq, digest}))
    return InsertErr("state digest", e);
  return {};
}

Result<std::optional<std::string>> Tx::StateDigestAt(const ctx::Context& ctx, int64_t log_seq) {
  return SingleText(ctx, "SELECT state_digest FROM state_digests WHERE log_seq = ?", {log_seq});
}

Result<std::string> Tx::ComputeStateDigest(const ctx::Context& ctx) {
  // The digest covers the rows ItemStates gives, ordered by item id, so a stored item with an
  // unknown quarantine code makes this fail too.
  ZV_ASSIGN_OR_RETURN(std::vector<zvv1::StateRow> rows, ItemStates(ctx));
  auto digest = zvv1::ComputeStateDigest(rows);
  if (!digest.ok()) return Errorf("syncstate: compute state digest: {}", digest.error());
  return digest;
}

// Deletes the digests below the lowest position among the witnessed checkpoint and those of the
// given peers, and returns how many went. With the witnessed checkpoint at 40 and peers at 25 and
// 33 the floor is 25: positions up to 24 go, and 25 itself stays.
Result<int64_t> Tx::PruneStateDigests(const ctx::Context& ctx,
                                      const std::vector<std::string>& peers) {
  ZV_TRY_STATUS(WriteCheck());
  ZV_ASSIGN_OR_RETURN(std::optional<zvv1::Checkpoint> witnessed, WitnessedCheckpoint(ctx));
  // Without a witnessed checkpoint there is no upper bound for the floor, so nothing is deleted.
  if (!witnessed) return int64_t{0};
  int64_t floor = witnessed->LogSeq;
  for (const std::string& peer : peers) {
    ZV_ASSIGN_OR_RETURN(std::optional<PeerCheckpointRow> row, PeerCheckpoint(ctx, peer));
    // A peer with no stored checkpoint does not hold the floor back.
    if (row && row->Checkpoint.LogSeq < floor) floor = row->Checkpoint.LogSeq;
  }
  if (Error e = exec(ctx, "DELETE FROM state_digests WHERE log_seq < ?", {floor}))
    return Errorf("syncstate: prune state digests: {}", e);
  // Read straight after the DELETE, because another write on this connection would replace the
  // count.
  return conn_.Changes();
}

Error Tx::SetWitnessedCheckpoint(const ctx::Context& ctx, const zvv1::Checkpoint& cp) {
  ZV_TRY_STATUS(WriteCheck());
  ZV_ASSIGN_OR_RETURN(std::string text, EncodeCheckpoint(cp));
  // The stored checkpoint is decoded before the write, so a corrupt one fails the call and is not
  // silently replaced.
  ZV_ASSIGN_OR_RETURN(std::optional<zvv1::Checkpoint> stored, WitnessedCheckpoint(ctx));
  if (stored) ZV_TRY_STATUS(CheckCheckpointRollback(*stored, cp));
  // The fixed id 1 keeps the table to a single row, which later checkpoints overwrite.
  if (Error e = exec(ctx,
                     "INSERT INTO witnessed_checkpoint (id, checkpoint_json) VALUES (1, ?) ON "
                     "CONFLICT (id) DO UPDATE SET checkpoint_json = excluded.checkpoint_json",
                     {text}))
    return Errorf("syncstate: write witnessed checkpoint: {}", e);
  return {};
}

Result<std::optional<zvv1::Checkpoint>> Tx::WitnessedCheckpoint(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(
      std::optional<std::string> text,
      SingleText(ctx, "SELECT checkpoint_json FROM witnessed_checkpoint WHERE id = 1", {}));
  // No row means that nothing was witnessed yet, which is not an error; a row that does not decode
  // is one.
  if (!text) return std::optional<zvv1::Checkpoint>();
  ZV_ASSIGN_OR_RETURN(zvv1::Checkpoint cp, DecodeCheckpoint(*text));
  return std::optional<zvv1::Checkpoint>(std::move(cp));
}

Error Tx::PutPeerCheckpoint(const ctx::Context& ctx, int64_t received_at_ms,
                            const zvv1::Checkpoint& cp) {
  ZV_TRY_STATUS(WriteCheck());
  ZV_ASSIGN_OR_RETURN(std::string text, EncodeCheckpoint(cp));
  if (received_at_ms <= 0)
    return Errorf("{}: peer checkpoint needs a receive time", ErrInvalidInput());
  // The row is keyed by the checkpoint's own author, so each author's history is checked only
  // against itself. The receive time is not compared with the stored one and is simply replaced.
  ZV_ASSIGN_OR_RETURN(std::optional<PeerCheckpointRow> stored, PeerCheckpoint(ctx, cp.Author));
  if (stored) ZV_TRY_STATUS(CheckCheckpointRollback(stored->Checkpoint, cp));
  if (Error e =
          exec(ctx,
               "INSERT INTO peer_checkpoints (author, checkpoint_json, received_at_ms) VALUES "
               "(?, ?, ?) ON CONFLICT (author) DO UPDATE SET checkpoint_json = "
               "excluded.checkpoint_json, received_at_ms = excluded.received_at_ms",
               {cp.Author, text, received_at_ms}))
    return Errorf("syncstate: write peer checkpoint: {}", e);
  return {};
}

Result<std::optional<PeerCheckpointRow>> Tx::PeerCheckpoint(const ctx::Context& ctx,
                                                            std::string_view author) {
  ZV_ASSIGN_OR_RETURN(
      std::optional<sqlitedb::Stmt> row,
      QueryRow(ctx, conn_,
               "SELECT checkpoint_json, received_at_ms FROM peer_checkpoints WHERE author = ?",
               {author}, "syncstate: read peer checkpoint"));
  if (!row) return std::optional<PeerCheckpointRow>();
  ZV_ASSIGN_OR_RETURN(zvv1::Checkpoint cp, DecodeCheckpoint(row->Text(0)));
  return std::optional<PeerCheckpointRow>(PeerCheckpointRow{std::move(cp), row->Int(1)});
}

Result<std::vector<PeerCheckpointRow>> Tx::PeerCheckpoints(const ctx::Context& ctx) {
  std::vector<PeerCheckpointRow> out;
  // One checkpoint that does not decode fails the whole list, so a caller never takes a partial
  // list for the full one.
  ZV_TRY_STATUS(QueryEach(
      ctx, conn_, "SELECT checkpoint_json, received_at_ms FROM peer_checkpoints ORDER BY author",
      {}, "syncstate: list peer checkpoints", [&](const sqlitedb::Stmt& r) -> Error {
        ZV_ASSIGN_OR_RETURN(zvv1::Checkpoint cp, DecodeCheckpoint(r.Text(0)));
        out.push_back(PeerCheckpointRow{std::move(cp), r.Int(1)});
        return {};
      }));
  return out;
}

// Deleting an author without a row succeeds. Afterwards the author's next checkpoint has no stored
// one to be checked against, and the author no longer holds back PruneStateDigests.
Error Tx::DeletePeerCheckpoint(const ctx::Context& ctx, std::string_view author) {
  ZV_TRY_STATUS(WriteCheck());
  if (Error e = exec(ctx, "DELETE FROM peer_checkpoints WHERE author = ?", {author}))
    return Errorf("syncstate: delete peer checkpoint: {}", e);
  return {};
}

}  // namespace zv::syncstate

// Checkpoints: a device's signed statement of how far it verified a vault,
// and the rollback check of a fresh state against the witnessed one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

struct CheckpointView {
  std::string VaultID;
  int64_t MembershipSeq = 0;
  std::string MembershipHead;
  int64_t LogSeq = 0;
  std::string StateDigest;
  int64_t KeyEpoch = 0;
};

struct Checkpoint : Valuer {
  std::string VaultID;
  int64_t MembershipSeq = 0;
  std::string MembershipHead;
  int64_t LogSeq = 0;
  std::string StateDigest;
  int64_t KeyEpoch = 0;
  int64_t TS = 0;
  std::string Author;
  std::string Sig;  // empty: unsigned
  Value JSONValue() const override;
  CheckpointView View() const;
};

Result<Checkpoint> SignCheckpoint(std::string_view seed, const Checkpoint& c);
Result<Checkpoint> ParseCheckpoint(const Value& v);
Result<Checkpoint> VerifyCheckpoint(const Value& v, const MembershipState& state);
// w: the witnessed view, c: the current one.
Status CheckRollback(const CheckpointView& w, const CheckpointView& c);

}  // namespace zv::zvv1

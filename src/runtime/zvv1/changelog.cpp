/*
 * Reads the sequence first because it decides the head's form: 0 accepts only an empty string,
 * while 1 to kMaxSafeInt needs base64 of 32 bytes.
 */
#include "runtime/zvv1/changelog.h"

#include "runtime/zvv1/readers.h"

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

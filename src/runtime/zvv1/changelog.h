// The change log's position reader: a sequence number and the head at it.
// Position 0 is the empty log, whose head is the empty text; every other
// head is 32 bytes of base64url. Membership fences are read with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "runtime/zvv1/value.h"

namespace zv::zvv1 {

struct LogPosition {
  int64_t Seq = 0;
  std::string Head;
};

Result<LogPosition> ParseLogPosition(const Value& seq, const Value& head, std::string_view seq_path,
                                     std::string_view head_path);

}  // namespace zv::zvv1

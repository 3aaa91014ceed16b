// The decoding of Cursor's stream-json output: assistant text deltas (lines
// with "timestamp_ms" and without "model_call_id") become "stdout" events;
// a successful result line ends the stream, and its text is sent only when
// no delta was.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/procx/supervise.h"

namespace zv::cursor {

class StreamDecoder : public procx::LineDecoder {
 public:
  void Decode(std::string_view line, std::vector<procx::AgentEvent>& out,
              procx::DecodeState& st) override;
  // No error and no successful result: "ended without a terminal result".
  void Finish(procx::DecodeState& st) override;

 private:
  bool emitted_ = false;
  bool saw_result_ = false;
};

}  // namespace zv::cursor

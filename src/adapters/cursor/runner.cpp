/*
 * Runs the Cursor agent for one prompt and turns its line-by-line JSON output into events. Stream
 * resolves the program, builds the command and hands the agent runner a supervise spec that holds
 * a fresh StreamDecoder. Decode takes one output line at a time, and Finish judges the whole once
 * the output is over. Two flags carry state between lines: one records that text was sent, the
 * other that a successful result came.
 */
#include "adapters/cursor/runner.h"

#include <fmt/format.h>

#include "adapters/cursor/binary.h"
#include "adapters/cursor/installable.h"
#include "adapters/framework/agentrun.h"
#include "base/json/json.h"
#include "platform/procx/procx.h"

namespace zv::cursor {

namespace {

constexpr const char* kMalformed = "cursor: malformed stream-json output";
constexpr const char* kBadResult = "cursor: invalid terminal stream-json result";

bool TextOrNull(const json::Value* v) { return v == nullptr || v->is_null() || v->is_string(); }
std::string Text(const json::Value* v) { return v != nullptr && v->is_string() ? v->as_string() : ""; }

// The members the decoder reads, each of the type it expects (null counting
// as absent for texts, the flag and the message); false when one is not.
bool WellTyped(const json::Value& line) {
  using framework::FoldMember;
  for (const char* k : {"type", "subtype", "result"})
    if (!TextOrNull(FoldMember(line, k))) return false;
  if (const json::Value* e = FoldMember(line, "is_error"); e && !e->is_null() && !e->is_bool())
    return false;
  const json::Value* msg = FoldMember(line, "message");
  if (msg == nullptr || msg->is_null()) return true;
  if (!msg->is_object()) return false;
  const json::Value* content = FoldMember(*msg, "content");
  if (content == nullptr || content->is_null()) return true;
  if (!content->is_array()) return false;
  for (const json::Value& part : content->as_array()) {
    // A null part passes the check because Decode skips every part that is not an object.
    if (part.is_null()) continue;
    if (!part.is_object() || !TextOrNull(FoldMember(part, "type")) ||
        !TextOrNull(FoldMember(part, "text")))
      return false;
  }
  return true;
}

}  // namespace

void StreamDecoder::Decode(std::string_view line, std::vector<procx::AgentEvent>& out,
                           procx::DecodeState& st) {
  using framework::FoldMember;
  Result<json::Value> v = json::Decode(line);
  // Bad JSON, a top-level value of the wrong kind and a wrongly typed member all give the same
  // protocol error, and no event is sent for the line.
  if (!v.ok() || !(v->is_object() || v->is_null()) || !WellTyped(*v)) {
    st.Protocol(kMalformed);
    return;
  }
  if (v->is_null()) return;
  const std::string type = Text(FoldMember(*v, "type"));
  if (type == "assistant") {
    // Only the presence of the two members counts here; their values are not looked at.
    if (FoldMember(*v, "timestamp_ms") == nullptr || FoldMember(*v, "model_call_id") != nullptr)
      return;
    const json::Value* msg = FoldMember(*v, "message");
    const json::Value* content = msg != nullptr ? FoldMember(*msg, "content") : nullptr;
    if (content == nullptr) return;
    for (const json::Value& part : content->as_array()) {
      if (!part.is_object() || Text(FoldMember(part, "type")) != "text") continue;
      std::string text = Text(FoldMember(part, "text"));
      // Skipping empty text also leaves emitted_ false, so a line of empty deltas does not
      // suppress the result's own text later.
      if (text.empty()) continue;
      out.push_back({"stdout", "stdout", std::move(text), 0});
      emitted_ = true;
    }
    return;
  }
  if (type != "result") return;
  const json::Value* result = FoldMember(*v, "result");
  const json::Value* is_error = FoldMember(*v, "is_error");
  const std::string subtype = Text(FoldMember(*v, "subtype"));
  // The result must be a string, though an empty one will do. An absent or null is_error counts as
  // false, and an absent, null or empty subtype counts as success.
  const bool ok = result != nullptr && result->is_string() &&
                  !(is_error != nullptr && is_error->is_bool() && is_error->as_bool()) &&
                  (subtype.empty() || subtype == "success");
  if (!ok) {
    st.Protocol(kBadResult);
    return;
  }
  saw_result_ = true;
  // After the deltas "Hel" and "lo" a result of "Hello" adds nothing; with no delta before it,
  // "Hello" is sent here once.
  if (!emitted_ && !result->as_string().empty()) {
    out.push_back({"stdout", "stdout", result->as_string(), 0});
    emitted_ = true;
  }
}

void StreamDecoder::Finish(procx::DecodeState& st) {
  // An error recorded earlier stands: a refused result line leaves saw_result_ false too, and its
  // message tells more than the missing result would.
  if (st.protocol_err.empty() && !saw_result_)
    st.Protocol("cursor: stream-json output ended without a terminal result");
}

Result<framework::EventReceiver> Adapter::Stream(const ctx::Context& ctx,
                                                 const framework::InvokeRequest& req) {
  ZV_ASSIGN_OR_RETURN(std::string program, ResolveBinary());
  ZV_ASSIGN_OR_RETURN(
      procx::RunSpec command,
      NewCommandContext(program,
                        ArgsOr({"-p", "--output-format", "stream-json", "--stream-partial-output"})));
  // Shared by the PATH lookup below and the supervisor, so both kinds of start failure are worded
  // alike and name the resolved launcher.
  auto classify = framework::StartFailure(framework::StartWording::kQuoted, ErrBackendMissing(),
                                          "cursor", program);
  procx::SuperviseSpec spec;
  spec.program = command.program;
  // The PowerShell host of a launcher is a bare name: found on PATH here,
  // and a failure to find it is a start failure of the launcher.
  if (spec.program.find('/') == std::string::npos) {
    Result<std::string> found = procx::LookPath(spec.program);
    if (!found.ok())
      return classify(Error::Wrapping(found.error().Message(), {procx::ErrProgramMissing()}));
    spec.program = *found;
  }
  spec.args = std::move(command.args);
  spec.stdin_text = req.Prompt;
  if (!req.ExtraEnv.empty())
    spec.env = framework::EnvironmentWith(framework::DropLoaderEntries(req.ExtraEnv));
  spec.prefix = "cursor";
  spec.stdout_label = "stream-json";
  // The decoder's flags are not reset anywhere, so each run needs its own.
  spec.decoder = std::make_shared<StreamDecoder>();
  spec.drain = procx::DrainStyle::kTwoGraces;
  spec.classify_start = classify;
  return framework::StartAgentRun(ctx, std::move(spec));
}

}  // namespace zv::cursor

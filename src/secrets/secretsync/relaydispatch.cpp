/*
 * Answers relay calls: each is audited, checked, handled and replied to with a signed result
 * frame. Dispatch gives a call its own thread while slots are free, and RunCall there opens the
 * audit row, lets HandleCall decide the outcome, closes the row and replies. Results are searched
 * for stored secret values before they leave. The running count and thread list share one mutex,
 * and Wait must finish before whatever the send callback uses is destroyed.
 */
#include "secrets/secretsync/relaydispatch.h"

#include <algorithm>

#include "base/errors/error.h"
#include "secrets/secretsync/errors.h"
#include "secrets/secretsync/relaysupport.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/relay_tools.h"

namespace zv::secretsync {

// Reports changes only: the same reason with the same count is silent, while a new count is
// reported again. The callback runs under the lock, which keeps reports in order, so it must not
// call set itself.
void RelayRefusals::set(const std::string& reason, bool active, int64_t unchecked) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = active_.find(reason);
  if (active) {
    if (it != active_.end() && it->second == unchecked) return;
    active_[reason] = unchecked;
  } else {
    if (it == active_.end()) return;
    active_.erase(it);
    unchecked = 0;
  }
  if (on_) on_(RelayRefusal{reason, active, unchecked});
}

namespace {

// In bytes. HoldsValue does not look up shorter strings singly; GuardResult still searches them as
// part of the whole text.
constexpr size_t kShortestChecked = 8;

Error StoredValueInResult() { return Error::New("relay: result contains a stored secret value"); }

// Tools refused while the guard could not cover all stored values; other tools still run then.
const std::array<std::string_view, 4> kGuardedTools = {"run", "describe", "list", "search"};

bool Guarded(std::string_view tool) {
  return std::find(kGuardedTools.begin(), kGuardedTools.end(), tool) != kGuardedTools.end();
}

}  // namespace

// Walks objects and arrays to any depth and checks member names as well as values. Numbers,
// booleans and null hold nothing.
bool HoldsValue(const secrets::ValueGuard* guard, const zvv1::Value& v) {
  if (guard == nullptr) return false;
  if (v.is_string()) {
    return v.as_string().size() >= kShortestChecked && guard->Holds(v.as_string());
  }
  if (v.is_object()) {
    for (const auto& [k, member] : v.as_object()) {
      if (HoldsValue(guard, zvv1::Value(k)) || HoldsValue(guard, member)) return true;
    }
    return false;
  }
  if (v.is_array()) {
    for (const zvv1::Value& el : v.as_array()) {
      if (HoldsValue(guard, el)) return true;
    }
  }
  return false;
}

Error GuardResult(const secrets::ValueGuard* guard, std::string_view tool,
                  const zvv1::Object& result) {
  const zvv1::Value doc(result);
  ZV_TRY_STATUS(zvv1::ValidateToolResult(tool, &doc));
  ZV_ASSIGN_OR_RETURN(std::string canonical, zvv1::CJSONString(doc));
  // The whole text is searched first, then each string by itself, because JSON escapes quotes and
  // line breaks and a value containing them looks different in the encoded text.
  if (guard != nullptr && guard->Holds(canonical)) return StoredValueInResult();
  if (HoldsValue(guard, doc)) return StoredValueInResult();
  return {};
}

// The caller's deadline can only shorten the limit: "run" with 30000 gets 30 s, with 300000 it
// keeps 120 s, and with 0 or less it keeps the base.
std::chrono::milliseconds CallLimit(std::string_view tool, int64_t deadline_ms) {
  const std::chrono::milliseconds base = tool == "run" ? std::chrono::seconds(120)
                                                       : std::chrono::seconds(60);
  if (deadline_ms > 0 && std::chrono::milliseconds(deadline_ms) < base) {
    return std::chrono::milliseconds(deadline_ms);
  }
  return base;
}

Result<std::string> EncodeRelayFrame(int64_t limit, const zvv1::RelayFrame& frame) {
  auto doc = zvv1::CJSONString(frame.JSONValue());
  if (!doc.ok()) return Errorf("relay: encode {} frame: {}", frame.Type, doc.error());
  const int64_t cap = limit > 0 ? limit : zvv1::kDefaultRelayFrameCap;
  if (static_cast<int64_t>(doc->size()) > cap) {
    return Error::New("relay: frame exceeds relay_frame_max_bytes");
  }
  return std::move(doc).value();
}

// The names are taken once; HandleCall refuses tools outside this list as "unsupported".
RelayDispatcher::RelayDispatcher(RelayDispatchConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.handler != nullptr) offered_ = cfg_.handler->Names();
}

RelayDispatcher::~RelayDispatcher() { Wait(); }

void RelayDispatcher::Wait() {
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return running_ == 0; });
    // Taking the list out under the lock means a second Wait, such as the destructor's, finds
    // nothing to join twice.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

Result<RelayAuditFinisher> RelayDispatcher::start(const zvv1::RelayFrame& call) {
  // The audit row is completed even for a call that timed out.
  const ctx::Context keep = ctx::WithoutCancel(ctx::Context::Background());
  auto fin = cfg_.audit(keep, call.CallID, call.Tool, call.Caller.ClientID);
  // Success withdraws the refusal and a full queue raises it; other errors leave it as it was.
  if (cfg_.refusals != nullptr) {
    if (fin.ok()) {
      cfg_.refusals->set("audit_queue_full", false, 0);
    } else if (errors::Is(fin.error(), ErrRelayAuditFull())) {
      cfg_.refusals->set("audit_queue_full", true, 0);
    }
  }
  return fin;
}

// The checks run before the handler, so a refused call has no effect. The code goes to the caller
// and the outcome to the audit row; they differ for an incomplete guard, where the caller sees
// just "denied".
RelayHandled RelayDispatcher::HandleCall(const ctx::Context& ctx, const zvv1::RelayFrame& call) {
  auto word = [](std::string w) { return RelayHandled{std::nullopt, w, w}; };
  if (call.VaultID != cfg_.vaultID) return word("denied");
  if (std::find(offered_.begin(), offered_.end(), call.Tool) == offered_.end()) {
    return word("unsupported");
  }
  if (!call.Caller.Covers(call.Tool)) return word("denied");
  const zvv1::Value args(call.Args);
  if (zvv1::ValidateToolArgs(call.Tool, &args)) return word("invalid_args");
  auto guard = cfg_.values ? cfg_.values(ctx) : Result<std::optional<secrets::ValueGuard>>(std::nullopt);
  if (!guard.ok()) return word("internal");
  const secrets::ValueGuard* g = *guard ? &**guard : nullptr;
  const int64_t unchecked = g != nullptr ? static_cast<int64_t>(g->Incomplete()) : 0;
  if (cfg_.refusals != nullptr) cfg_.refusals->set("guard_incomplete", unchecked > 0, unchecked);
  if (unchecked > 0 && Guarded(call.Tool)) return {std::nullopt, "denied", "guard_incomplete"};
  RelayToolAnswer answer;
  try {
    answer = cfg_.handler->Handle(ctx, RelayToolCall{call.Tool, call.Args, call.Caller.ClientID,
                                                     call.VaultID});
  } catch (...) {
    // A fault in one tool answers that call only; the session goes on.
    return word("internal");
  }
  if (!answer.code.empty()) return word(answer.code);
  const zvv1::Object result = answer.result.value_or(zvv1::Object{});
  // The tool has already run by now; an invalid result or one holding a secret is dropped and
  // answered as "internal".
  if (GuardResult(g, call.Tool, result)) return word("internal");
  return {result, "", "ok"};
}

std::optional<std::string> RelayDispatcher::EncodeResult(const std::string& call_id,
                                                         const std::optional<zvv1::Object>& result,
                                                         const std::string& code) {
  auto build = [&](const std::optional<zvv1::Object>& r,
                   const std::string& c) -> std::optional<std::string> {
    zvv1::RelayFrame f;
    f.Type = "result";
    f.CallID = call_id;
    f.OK = c.empty();
    if (f.OK) {
      f.Result = r.value_or(zvv1::Object{});
    } else {
      f.ErrorCode = c;
    }
    auto signedFrame = zvv1::SignResult(std::move(f), cfg_.signSeed);
    if (!signedFrame.ok()) return std::nullopt;
    auto doc = EncodeRelayFrame(cfg_.maxFrameBytes, *signedFrame);
    if (!doc.ok()) return std::nullopt;
    return std::move(doc).value();
  };
  // A result that cannot be encoded, for instance because it exceeds the frame limit, is replaced
  // by an "internal" error. If that fails too, nothing is sent.
  if (auto doc = build(result, code)) return doc;
  return build(std::nullopt, "internal");
}

void RelayDispatcher::Reply(const ctx::Context& ctx, const zvv1::RelayFrame& call,
                            const std::optional<zvv1::Object>& result, const std::string& code) {
  // Past its time limit, or with the session over, a call is not answered.
  if (ctx.Done()) return;
  if (auto doc = EncodeResult(call.CallID, result, code)) (void)cfg_.send(*doc);
}

void RelayDispatcher::RunCall(const ctx::Context& session, zvv1::RelayFrame call) {
  // The time limit includes opening the audit row. Without a row the call is not handled.
  ctx::Cancellable limited = ctx::WithTimeout(session, CallLimit(call.Tool, call.DeadlineMs));
  auto fin = start(call);
  if (!fin.ok()) {
    Reply(limited.ctx, call, std::nullopt,
          errors::Is(fin.error(), ErrRelayCallAccepted()) ? "denied" : "internal");
  } else {
    // The row is closed before the reply, and also when the limit has passed and no reply will
    // follow.
    RelayHandled h = HandleCall(limited.ctx, call);
    (void)(*fin)(h.outcome);
    Reply(limited.ctx, call, h.result, h.code);
  }
  limited.cancel();
}

void RelayDispatcher::Dispatch(const ctx::Context& session, const zvv1::RelayFrame& call) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (running_ < kSlots) {
      // Counted before the thread starts, so Wait cannot miss it. The thread gets its own copy of
      // the call, since the reader's frame does not outlive the loop pass.
      ++running_;
      threads_.emplace_back([this, session, call] {
        RunCall(session, call);
        std::lock_guard<std::mutex> done(mu_);
        --running_;
        cv_.notify_all();
      });
      return;
    }
  }
  // Over capacity: audited and answered here, never handled.
  auto fin = start(call);
  // This path runs on the caller's thread, so the read loop waits for the audit and the reply.
  if (fin.ok()) (void)(*fin)("internal");
  Reply(session, call, std::nullopt, "internal");
}

}  // namespace zv::secretsync

/*
 * Builds and writes the JSON documents and keeps the process-wide state behind them: a notice list
 * under a mutex and two atomic markers. WrapJSON copies the notices when it builds an envelope, so
 * a notice added afterwards misses that document. The write functions set their marker after a
 * successful write, and EnsureJSONErrorEnvelope consults both markers before it adds an error
 * document.
 */
#include "cli/render/envelope.h"

#include <atomic>
#include <mutex>

#include "cli/render/error_envelope.h"
#include "cli/render/renderer.h"

namespace zv::render {

namespace {

// One instance per process: the notices of the current run, and whether a
// JSON result or error document has been written. Everything here is
// constant-initialised or built on first use, so no initialiser runs at start-up.
std::mutex g_notices_mu;
// Formerly `notices`.
std::vector<EnvelopeNotice>& ProcessNotices() {  // guarded by g_notices_mu
  // Callers lock g_notices_mu before asking for the reference and hold it while they use it.
  static std::vector<EnvelopeNotice> n;
  return n;
}
std::atomic<bool> g_result_written{false};
std::atomic<bool> g_error_written{false};

}  // namespace

json::Value EnvelopeNotice::ToValue() const {
  json::Object o;
  o.Set("code", Code);
  o.Set("message", Message);
  if (!Details.empty()) {
    json::Object d;
    for (const auto& [k, v] : Details) d.Set(k, v);
    o.Set("details", std::move(d));
  }
  return o;
}

json::Value NoticesValue(const std::vector<EnvelopeNotice>& notices) {
  json::Array a;
  a.reserve(notices.size());
  for (const EnvelopeNotice& n : notices) a.push_back(n.ToValue());
  return a;
}

json::Value JSONEnvelope::ToValue() const {
  json::Object o;
  o.Set("schema_version", SchemaVersion);
  o.Set("kind", Kind);
  o.Set("data", Data);
  if (!Notices.empty()) o.Set("notices", NoticesValue(Notices));
  return o;
}

JSONEnvelope WrapJSON(std::string_view kind, json::Value data) {
  JSONEnvelope e;
  e.Kind = std::string(kind);
  e.Data = std::move(data);
  e.Notices = CurrentEnvelopeNotices();
  return e;
}

std::string EncodeIndented(const json::Value& v) {
  json::EncodeOptions o;
  o.indent = "  ";
  o.escape_html = false;
  o.trailing_newline = true;
  return json::Encode(v, o);
}

std::string EncodeCompact(const json::Value& v) {
  json::EncodeOptions o;
  o.escape_html = false;
  o.trailing_newline = true;
  return json::Encode(v, o);
}

zv::Error WriteJSONEnvelope(io::Writer& w, std::string_view kind, json::Value data) {
  JSONEnvelope env = WrapJSON(kind, std::move(data));
  if (zv::Error err = w.Write(EncodeIndented(env.ToValue()))) return err;
  // A document sent to another writer leaves the marker unset, so an error envelope can still
  // follow.
  if (IsProcessStdout(w)) MarkJSONResultWritten();
  return {};
}

void MarkJSONResultWritten() { g_result_written.store(true); }
void MarkJSONErrorWritten() { g_error_written.store(true); }
bool JSONResultWritten() { return g_result_written.load(); }
bool JSONErrorWritten() { return g_error_written.load(); }

void ResetJSONOutputState() {
  g_error_written.store(false);
  g_result_written.store(false);
}

void AddEnvelopeNotice(std::string code, std::string message,
                       std::map<std::string, std::string> details) {
  std::lock_guard<std::mutex> lock(g_notices_mu);
  auto& all = ProcessNotices();
  // Adding codes A, B and then A again leaves the order A, B, with A carrying the newer message.
  // Its old details are replaced, not merged.
  for (EnvelopeNotice& n : all) {
    if (n.Code == code) {
      n.Message = std::move(message);
      n.Details = std::move(details);
      return;
    }
  }
  all.push_back(EnvelopeNotice{std::move(code), std::move(message), std::move(details)});
}

void ResetEnvelopeNotices() {
  std::lock_guard<std::mutex> lock(g_notices_mu);
  ProcessNotices().clear();
}

std::vector<EnvelopeNotice> CurrentEnvelopeNotices() {
  std::lock_guard<std::mutex> lock(g_notices_mu);
  // The copy is made while the lock is held, so the caller can walk through it while other threads
  // add notices.
  return ProcessNotices();
}

void EnsureJSONErrorEnvelope(io::Writer& w, const zv::Error& err) {
  if (!err) return;
  if (JSONErrorWritten() || JSONResultWritten()) return;
  if (errors::SuppressErrorBox(err)) return;
  // The JSON renderer sends errors to its second writer, so w goes there and the result side is
  // discarded. Its Error also sets the error marker, which makes a later call of this function
  // return early.
  std::unique_ptr<Renderer> r = NewForTest(ModeJSON, io::Discard(), w);
  r->Error(err);
}

zv::Error WriteErrorEnvelope(io::Writer& w, const json::Value& doc) {
  // Returning before the marker is set leaves EnsureJSONErrorEnvelope free to try again after a
  // failed write.
  if (zv::Error err = w.Write(EncodeCompact(doc))) return err;
  MarkJSONErrorWritten();
  return {};
}

// The process's standard output, against which written documents are
// compared to decide whether the result reached it.
bool IsProcessStdout(const io::Writer& w) { return &w == &io::Stdout(); }

}  // namespace zv::render

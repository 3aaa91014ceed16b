// The JSON documents of a command run: the success envelope, the notices
// both envelopes carry, and the two process-wide markers that keep a run to
// exactly one JSON document.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/renderer.h"

namespace zv::render {

struct EnvelopeNotice {
  std::string Code;     // stable identifier; at most one notice per code
  std::string Message;  // text for people
  std::map<std::string, std::string> Details;  // omitted when empty; sorted keys

  json::Value ToValue() const;
  bool operator==(const EnvelopeNotice&) const = default;
};

// The notices member of either envelope.
json::Value NoticesValue(const std::vector<EnvelopeNotice>& notices);

// {schema_version, kind, data, notices}: data is always written (null when
// absent); notices are omitted when there are none.
struct JSONEnvelope {
  int SchemaVersion = 1;
  std::string Kind;  // dotted command id such as "features.list"
  json::Value Data;
  std::vector<EnvelopeNotice> Notices;

  json::Value ToValue() const;
};

// The envelope of a payload with a copy of the current notices.
JSONEnvelope WrapJSON(std::string_view kind, json::Value data);

// A result whose three forms are given: the success envelope of kind over
// data, and the plain and pretty texts from their functions.
class FormsView final : public ViewModel {
 public:
  FormsView(std::string kind, json::Value data, std::function<std::string(const term::Theme&)> pretty,
            std::function<std::string()> plain)
      : kind_(std::move(kind)), data_(std::move(data)), pretty_(std::move(pretty)),
        plain_(std::move(plain)) {}
  Result<json::Value> ToJSON() const override { return WrapJSON(kind_, data_).ToValue(); }
  Error ToPlain(io::Writer& out) const override { return out.Write(plain_()); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    return out.Write(pretty_(theme));
  }

 private:
  std::string kind_;
  json::Value data_;
  std::function<std::string(const term::Theme&)> pretty_;
  std::function<std::string()> plain_;
};

// Writes the envelope in indented form; on the process's standard output it
// also marks the result as written. Write failures are returned and leave
// the marker alone.
zv::Error WriteJSONEnvelope(io::Writer& w, std::string_view kind, json::Value data);

// The two JSON document forms, both without HTML escaping and with one
// newline after the document.
std::string EncodeIndented(const json::Value& v);  // two-space indent
std::string EncodeCompact(const json::Value& v);   // one line

// The writer is the process's standard output (identity with io::Stdout()).
bool IsProcessStdout(const io::Writer& w);

// Sets the success marker, for a command that writes its own JSON result.
void MarkJSONResultWritten();
// Clears the error marker, then the success marker.
void ResetJSONOutputState();
bool JSONResultWritten();
bool JSONErrorWritten();
// Sets the error marker (the JSON renderer's Error and WriteErrorEnvelope).
void MarkJSONErrorWritten();

// Records a notice for the rest of the run; a notice with the same code is
// replaced in place, keeping its position. Thread-safe.
void AddEnvelopeNotice(std::string code, std::string message,
                       std::map<std::string, std::string> details = {});
void ResetEnvelopeNotices();
// A copy of the notice list (empty when there are none).
std::vector<EnvelopeNotice> CurrentEnvelopeNotices();

// Writes the error envelope of a failed run unless one is already written,
// a result document already went to standard output, or the error asks to
// suppress the error box. Never fails; the error marker is set even when the
// write failed.
void EnsureJSONErrorEnvelope(io::Writer& w, const zv::Error& err);

// Writes a caller-built error document (an ErrorEnvelope's value, possibly
// with further members) in compact form and sets the error marker. A write
// failure is returned and leaves the marker alone.
zv::Error WriteErrorEnvelope(io::Writer& w, const json::Value& doc);

}  // namespace zv::render

/*
 * Reads the schedule word from config.yaml and reduces it to off, daily or weekly. LoadSchedule
 * and ConfiguredSchedule both walk the document through ScheduleValueOf and hand the text to
 * ParseSchedule. The first skips parsing when the file does not mention the key; the second parses
 * in full and also tells whether a schedule was named.
 */
#include "state/autoupdate/schedule.h"

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/config/config.h"

namespace zv::autoupdate {

const Error& ErrInvalidSchedule() {
  static const Error e = Error::Sentinel("invalid auto-update schedule");
  return e;
}

ParsedSchedule ParseSchedule(std::string_view value) {
  const std::string trimmed(strutil::TrimSpace(value));
  const std::string word = strutil::ToLower(trimmed);
  ParsedSchedule out;
  if (word.empty() || word == "off") return out;
  if (word == "daily" || word == "weekly") {
    out.Value = word;
    return out;
  }
  // Value stays "off", so a caller that overlooks Err still runs nothing. " Hourly " gives "off"
  // and an error quoting "Hourly".
  out.Err = Errorf("{} {}: use daily, weekly, or off", ErrInvalidSchedule(), strutil::Quote(trimmed));
  return out;
}

std::chrono::nanoseconds Interval(std::string_view schedule) {
  if (schedule == "daily") return std::chrono::hours(24);
  if (schedule == "weekly") return std::chrono::hours(168);
  return std::chrono::nanoseconds(0);
}

namespace {

Result<std::string> ScheduleValueOf(const std::string& path,
                                    const Result<config::ConfigDocument>& doc) {
  if (!doc.ok()) {
    const config::ConfigReadError* re = config::AsConfigReadError(doc.error());
    if (re != nullptr && re->parse) return Errorf("auto-update: parse config {}: {}", path, re->cause);
    return Errorf("auto-update: read config {}: {}", path, re != nullptr ? re->cause : doc.error());
  }
  // An empty document, or an auto_update that is not a mapping, counts as unset and not as an
  // error.
  if (!doc->root || !doc->root->IsMapping()) return std::string();
  const yamlx::Node* au = doc->root->Get("auto_update");
  if (au == nullptr || !au->IsMapping()) return std::string();
  const yamlx::Node* s = au->Get("schedule");
  if (s == nullptr || s->IsNull()) return std::string();
  // A list or mapping is passed on as its flow text, so ParseSchedule refuses it by name instead
  // of taking it for unset.
  return s->IsScalar() ? s->text() : yamlx::EmitFlow(*s);
}

}  // namespace

Result<std::string> ReadScheduleValue(const std::string& path) {
  return ScheduleValueOf(path, config::ReadConfigDocument(path));
}

ParsedSchedule LoadSchedule(const std::string& config_path) {
  // Every command start takes this path, and most homes set no schedule:
  // their config.yaml is read but not parsed.
  auto value = ScheduleValueOf(config_path,
                               config::ReadConfigDocumentMentioning(config_path, "auto_update"));
  if (!value.ok()) return {"off", value.error()};
  return ParseSchedule(*value);
}

Schedule ConfiguredSchedule(const std::string& product_home) {
  Schedule out;
  auto value = ReadScheduleValue(pathx::Join({product_home, "config.yaml"}));
  if (!value.ok()) {
    out.Err = value.error();
    return out;
  }
  // A blank value leaves before Set is raised, whereas an explicit "off" goes on and counts as
  // set.
  if (strutil::TrimSpace(*value).empty()) return out;
  ParsedSchedule parsed = ParseSchedule(*value);
  out.Set = true;
  out.Value = parsed.Value;
  out.Err = parsed.Err;
  return out;
}

}  // namespace zv::autoupdate

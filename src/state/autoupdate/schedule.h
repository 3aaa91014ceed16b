// The user's auto-update schedule (auto_update.schedule in config.yaml):
// "off", "daily" or "weekly", and the interval each stands for.
#pragma once

#include <chrono>
#include <string>

#include "base/errors/result.h"

namespace zv::autoupdate {

// "invalid auto-update schedule"
const Error& ErrInvalidSchedule();

// The value trimmed and lower-cased: empty or "off" is "off", "daily" and
// "weekly" are themselves. Anything else is "off" with "%w %q: use daily,
// weekly, or off" naming the trimmed value in the user's own letter case.
struct ParsedSchedule {
  std::string Value = "off";
  Error Err;
};
ParsedSchedule ParseSchedule(std::string_view value);

// 24 h for "daily", 168 h for "weekly", zero (disabled) for anything else;
// the word is compared exactly.
std::chrono::nanoseconds Interval(std::string_view schedule);

// The text of auto_update.schedule in the config file at path, empty when
// the file or the key is missing. "auto-update: read config %s: %w" or
// "auto-update: parse config %s: %w" when the file cannot be read.
Result<std::string> ReadScheduleValue(const std::string& config_path);

// ReadScheduleValue parsed; "off" with the error on any failure. A file
// that never spells auto_update is off without being parsed, so a broken
// file that sets no schedule is no error here.
ParsedSchedule LoadSchedule(const std::string& config_path);

struct Schedule {
  std::string Value = "off";  // "daily", "weekly" or "off"
  bool Set = false;           // the file names a schedule (valid or not)
  Error Err;
};

// A missing file or empty value: off, not set. An unreadable or unparsable
// file: off, not set, and the read error. Another value than daily, weekly
// or off: off, set, and ParseSchedule's error.
Schedule ConfiguredSchedule(const std::string& product_home);

}  // namespace zv::autoupdate

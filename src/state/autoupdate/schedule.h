// The user's auto-update schedule (auto_update.schedule in config.yaml).
#pragma once

#include <string>

#include "base/errors/error.h"

namespace zv::autoupdate {

// "invalid auto-update schedule"
const Error& ErrInvalidSchedule();

struct Schedule {
  std::string Value = "off";  // "daily", "weekly" or "off"
  bool Set = false;           // the file names a schedule (valid or not)
  Error Err;
};

// A missing file or empty value: off, not set. An unreadable or unparsable
// file: off, not set, "auto-update: read config %s: %w" or "auto-update:
// parse config %s: %w". A value other than daily, weekly or off (trimmed,
// any case): off, set, and an error wrapping ErrInvalidSchedule.
Schedule ConfiguredSchedule(const std::string& product_home);

}  // namespace zv::autoupdate

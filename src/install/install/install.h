// The ownership marker an install leaves in a target directory, and the
// classification of a directory before an install writes into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::install {

inline constexpr std::string_view kMarkerName = ".zolvane-managed";

// A point in time as RFC 3339 writes it: seconds since the Unix epoch (any
// year from 1 to 9999), nanoseconds, and the UTC offset it was written with.
// The zero value is 0001-01-01T00:00:00Z.
struct Timestamp {
  int64_t unix_seconds = -62135596800;  // 0001-01-01T00:00:00Z
  int32_t nanos = 0;
  int32_t offset_minutes = 0;

  static Timestamp FromSystem(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point ToSystem() const;
  bool IsZero() const { return unix_seconds == -62135596800 && nanos == 0; }
  // RFC 3339 with up to nine fractional digits, trailing zeros dropped; "Z"
  // for UTC.
  std::string Format() const;
  static Result<Timestamp> Parse(std::string_view text);
  bool operator==(const Timestamp& o) const {
    return unix_seconds == o.unix_seconds && nanos == o.nanos && offset_minutes == o.offset_minutes;
  }
};

struct Marker {
  int64_t Version = 0;  // always written as 1
  Timestamp InstalledAt;
  std::string KitHash;  // written even when empty
  std::string InstallID;
};

enum class TargetKind : int {
  TargetFresh = 0,    // missing, empty, or holding only a ".zolvane" entry
  TargetOwned = 1,    // other entries and a readable, parseable marker
  TargetForeign = 2,  // other entries and no usable marker
};

// The marker in dir, or none when the file does not exist.
// Failures: "install: read marker: ...", "install: parse marker: ...".
Result<std::optional<Marker>> ReadMarker(const std::string& dir);
// The marker as two-space-indented JSON (version set to 1), no final newline.
Result<std::string> EncodeMarker(Marker marker);
// Writes the encoded marker into dir atomically with mode 0644.
Error WriteMarkerBytes(const std::string& dir, std::string_view bytes);
// Classifies dir before an install writes into it.
Result<TargetKind> ClassifyTarget(const std::string& dir);

}  // namespace zv::install

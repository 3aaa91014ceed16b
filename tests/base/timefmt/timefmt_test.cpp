/*
 * Checks RFC 3339 text against instants in both directions. ParseRFC3339Fields is tried first, on
 * tables that pair a stamp with its seconds and nanoseconds or with a refusal. ParseRFC3339 builds
 * a system_clock time from such text, so it adds a year range and a special reading of the year 1
 * stamp. The formatting tests feed parsed times to FormatRFC3339Nano and compare text, so a parser
 * change can make them fail too. The last test pins where IsRFC3339 accepts more than the parser
 * does.
 */
#include "base/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace zv::timefmt {
namespace {

using Time = std::chrono::system_clock::time_point;

// The cast fixes the unit, because the tick of system_clock differs between standard libraries and
// a raw count would not compare with a nanosecond literal.
int64_t NanosOf(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Every stamp the parser is asked about, with the instant it reads (seconds
// and nanoseconds since the epoch) or a refusal. The refusals are the forms
// people and other programs write that are not RFC 3339.
TEST(RFC3339Parse, TableOfStamps) {
  struct Case {
    const char* text;
    bool ok;
    // The defaults let a refusal row stop after its flag; the loop leaves before it would read
    // them.
    int64_t sec = 0;
    int32_t nsec = 0;
  } cases[] = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"2026-01-02T03:04:05Z", true, 1767323045, 0},
      {"2026-01-02t03:04:05z", true, 1767323045, 0},
      {"2026-01-02T03:04:05.5Z", true, 1767323045, 500000000},
      {"2026-01-02T03:04:05.123456789Z", true, 1767323045, 123456789},
      {"2026-01-02T03:04:05.1234567891Z", true, 1767323045, 123456789},
      {"2026-01-02T03:04:05+01:00", true, 1767319445, 0},
      {"2026-01-02T03:04:05-07:30", true, 1767350045, 0},
      {"1969-12-31T23:59:59.5-00:30", true, 1799, 500000000},
      {"2024-02-29T00:00:00Z", true, 1709164800, 0},
      {"0000-01-01T00:00:00Z", true, -62167219200, 0},
      {"9999-12-31T23:59:59Z", true, 253402300799, 0},
      {"2026-01-02 03:04:05Z", false},
      {"2026-01-02T03:04:05.Z", false},
      {"2026-01-02T03:04:05,5Z", false},
      {"2026-01-02T03:04:05.-1Z", false},
      {"2026-01-02T23:59:60Z", false},
      {"2026-01-02T03:04Z", false},
      {"2026-01-02T03:04:05", false},
      {"2026-01-02T03:04:05+0100", false},
      {"2026-01-02T03:04:05+01", false},
      {"2026-01-02T03:04:05+24:00", false},
      {"2026-01-02T03:04:05+01:60", false},
      {"2026-01-02T03:04:05Z07:00", false},
      {"2023-02-29T12:00:00Z", false},
      {"2026-02-31T00:00:00Z", false},
      {"2026-04-31T00:00:00Z", false},
      {"2026-13-01T00:00:00Z", false},
      {"2026-00-01T00:00:00Z", false},
      {"2026-01-00T00:00:00Z", false},
      {"2026-01-02T24:00:00Z", false},
      {"2026-01-02T03:60:00Z", false},
      {"2026-1-02T03:04:05Z", false},
      {"+2026-01-02T03:04:05Z", false},
      {" 2026-01-02T03:04:05Z", false},
      {"2026-01-02T03:04:05Z ", false},
      {"2026-01-02T03:04:05+01:00x", false},
      {"2026-01-31", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto f = ParseRFC3339Fields(c.text);
    // An ASSERT, since the lines below read either the error or the value, and reading the wrong
    // one is not valid.
    ASSERT_EQ(f.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(f.error().Message().find("cannot parse"), std::string::npos) << c.text;
      continue;
    }
    // The offset is subtracted to reach UTC: 03:04:05+01:00 is 3600 seconds less than the Z row,
    // and -07:30 is 27000 more. The 1969 row starts one second before the epoch and gains 1800,
    // giving 1799.
    EXPECT_EQ(f->UnixSeconds(), c.sec) << c.text;
    // Digits past the ninth are cut off, so .1234567891 still reads as 123456789.
    EXPECT_EQ(f->nanos, c.nsec) << c.text;
  }
}

// The fields stay in the stamp's own local time: the hour is 3, though the instant in UTC is
// 10:34:05. Only UnixSeconds applies the offset.
TEST(RFC3339Parse, KeepsTheFieldsAsWritten) {
  auto f = ParseRFC3339Fields("2027-01-02T03:04:05.25-07:30");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->year, 2027);
  EXPECT_EQ(f->hour, 3);
  EXPECT_EQ(f->nanos, 250000000);
  // The sign covers the minutes as well as the hours: -(7 * 60 + 30) is -450.
  EXPECT_EQ(f->offset_minutes, -450);
}

// With upper_case_only set, a small t or z is refused, while the first table accepts both by
// default. The other rows show that the option leaves offsets, fractions and calendar checks as
// they were; 11:30+02:00 and 09:30Z give the same second.
TEST(RFC3339Parse, UpperCaseOnlyTable) {
  struct Case {
    std::string text;
    bool ok;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"2026-03-01T11:30:00+02:00", true, 1772357400, 0},
      {"2026-03-01T09:30:00Z", true, 1772357400, 0},
      {"1969-12-31T23:59:59.5-00:30", true, 1799, 500000000},
      {"2024-02-29T12:00:00.123456789123Z", true, 1709208000, 123456789},
      {"2023-02-29T12:00:00Z", false, 0, 0},
      {"2026-13-01T00:00:00Z", false, 0, 0},
      {"2026-01-01T24:00:00Z", false, 0, 0},
      {"2026-01-01T00:00:60Z", false, 0, 0},
      {"2026-01-01t00:00:00Z", false, 0, 0},
      {"2026-01-01T00:00:00z", false, 0, 0},
      {"2026-01-01T00:00:00", false, 0, 0},
      {"2026-01-01T00:00:00.Z", false, 0, 0},
      {"2026-01-01T00:00:00+0200", false, 0, 0},
      {"2026-01-01T00:00:00+24:00", false, 0, 0},
      {"2026-01-01T00:00:00Z ", false, 0, 0},
      {"2026-1-01T00:00:00Z", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto f = ParseRFC3339Fields(c.text, {.upper_case_only = true});
    EXPECT_EQ(f.ok(), c.ok) << c.text;
    // EXPECT above lets the remaining rows run after a mismatch, so this guard must also keep a
    // failed parse from being dereferenced.
    if (!c.ok || !f.ok()) continue;
    EXPECT_EQ(f->UnixSeconds(), c.sec) << c.text;
    EXPECT_EQ(f->nanos, c.nsec) << c.text;
  }
}

TEST(RFC3339Parse, TimePointRangeAndTheUnsetTime) {
  // The first instant of year 1 stands for an unset time and reads as a default time_point, which
  // is the clock's epoch and not a date in year 1.
  EXPECT_EQ(*ParseRFC3339("0001-01-01T00:00:00Z"), Time{});
  EXPECT_EQ(*ParseRFC3339("0001-01-01T00:00:00+00:00"), Time{});
  EXPECT_EQ(NanosOf(*ParseRFC3339("2026-01-02T05:04:05.5+02:00")), 1767323045500000000);
  EXPECT_TRUE(ParseRFC3339("1678-01-01T00:00:00Z").ok());
  EXPECT_TRUE(ParseRFC3339("2261-12-31T23:59:59Z").ok());
  // The limit goes by whole years, 1678 to 2261, inside what 64-bit nanoseconds can hold. One
  // second past the unset stamp is refused, so the exemption covers that single instant.
  for (const char* far : {"1677-12-31T23:59:59Z", "2262-01-01T00:00:00Z", "0001-01-01T00:00:01Z"}) {
    auto t = ParseRFC3339(far);
    ASSERT_FALSE(t.ok()) << far;
    EXPECT_NE(t.error().Message().find("year out of range"), std::string::npos) << far;
  }
  EXPECT_FALSE(ParseRFC3339("2026-02-30T00:00:00Z").ok());
}

// Output is in UTC with trailing zeros of the fraction dropped: 16:05:09+02:00 comes back as
// 14:05:09Z, and .500000000 as .5. The year 1 row survives the round trip because the formatter
// turns the default time_point back into that stamp.
TEST(RFC3339Format, FormatsAndParsesRFC3339) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-01-31T14:05:09Z", "2026-01-31T14:05:09Z"},
      {"2026-01-31T14:05:09.500000000Z", "2026-01-31T14:05:09.5Z"},
      {"2026-01-31T14:05:09.123456789Z", "2026-01-31T14:05:09.123456789Z"},
      {"2026-01-31T16:05:09+02:00", "2026-01-31T14:05:09Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out);
  }
  for (const char* bad : {"2026-01-31", "2026-01-31T14:05:09", "2026-13-31T14:05:09Z", "x"})
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
}

TEST(RFC3339Format, BeforeTheEpochAndTheClockEpoch) {
  // This instant is -500000000 nanoseconds. The formatter has to round down to second -1 and add
  // .5; rounding toward zero would leave a negative fraction.
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("1969-12-31T23:59:59.5Z")), "1969-12-31T23:59:59.5Z");
  // Only the unset-aware form writes the Go zero time; the plain one writes
  // the clock's epoch.
  EXPECT_EQ(FormatRFC3339NanoUTC(Time{}), "1970-01-01T00:00:00Z");
}

// A true result does not promise that the parser accepts the text: it refuses both second 60 and
// February 31. The separator T and the colon in the offset are still required here.
TEST(RFC3339Shape, LooserThanTheParserForLeapSecondsAndDay31) {
  EXPECT_TRUE(IsRFC3339("2026-12-31T23:59:60Z"));
  EXPECT_TRUE(IsRFC3339("2026-02-31T00:00:00Z"));
  EXPECT_FALSE(IsRFC3339("2026-01-02 03:04:05Z"));
  EXPECT_FALSE(IsRFC3339("2026-01-02T03:04:05+0100"));
}

}  // namespace
}  // namespace zv::timefmt

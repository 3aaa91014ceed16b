// The one way into the process environment and the places it names: a
// variable's value, the user's home, the product home and each runtime's
// home as its row of the runtime table describes it.
//
// Everything in zv that reads the environment reads it here, so a test can
// put in values of its own (ScopedOverride) without touching the process
// environment, and a runtime's home is resolved from one description (its
// row) instead of one resolver per caller.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/env.h"

namespace zv::runtimeinfo {
struct Descriptor;
}  // namespace zv::runtimeinfo

namespace zv::env {

// The value of name, or no value when it is not set. An empty value is a
// value: some settings tell "set to nothing" from "not set".
std::optional<std::string> Lookup(std::string_view name);
// The value of name as it stands, empty when it is not set.
std::string Get(std::string_view name);
// Whether name is set, even to nothing.
bool Has(std::string_view name);
// The value of name without white space at its ends; empty when not set.
std::string Trimmed(std::string_view name);
// The trimmed value of the first of names whose trimmed value is not empty.
std::string FirstTrimmed(std::span<const std::string_view> names);

// The user's home folder ($HOME); empty when it is not set or empty.
std::string UserHome();

// The folder for temporary files: $TMPDIR when it is not empty, else /tmp.
std::string TempDir();

// The variable that moves the product home.
inline constexpr std::string_view kProductHomeVar = "ZOLVANE_HOME";
// $ZOLVANE_HOME as it stands when it is not empty, else ~/.zolvane; empty
// when neither is known. It checks nothing more: userenv::Home is the
// strict form that refuses a relative value.
std::string ProductHome();

// The value of the variables that move the runtime's home (the row's
// checkpoint variables, the first not empty wins, else its home variable),
// trimmed unless the row says its program takes them as set; empty when
// none is set. By id: empty too when the runtime has no row.
std::string RuntimeHomeOverride(const runtimeinfo::Descriptor& row);
std::string RuntimeHomeOverride(std::string_view id);
// The runtime's home: its override (with the row's folder below it when the
// variable names the folder's parent), else the row's folder in the user's
// home; empty when neither is known.
std::string RuntimeHome(const runtimeinfo::Descriptor& row);
std::string RuntimeHome(std::string_view id);

// The home zv reads a runtime's own files under (transcripts, settings,
// plugins) when its row names a variable for it: that variable (trimmed,
// unless it is the row's home variable, read as RuntimeHomeOverride reads
// it), else (TranscriptHome) the row's folder in the user's home. Empty
// when neither is known; by id, also when the runtime has no row.
std::string TranscriptHomeOverride(const runtimeinfo::Descriptor& row);
std::string TranscriptHomeOverride(std::string_view id);
std::string TranscriptHome(const runtimeinfo::Descriptor& row);
std::string TranscriptHome(std::string_view id);

// Codex's home, the most read of them: $CODEX_HOME as set (codex neither
// trims it nor takes an empty one), else ~/.codex.
std::string CodexHomeOverride();
std::string CodexHome();

// The process environment as "NAME=value" entries, as a child started
// without an environment of its own would get it (overrides not applied).
std::vector<std::string> Environ();

// Puts values in front of the process environment for as long as it lives,
// for this process only (child processes still get the real environment).
// Overrides nest; the newest one answers first. Install it on the test's
// own thread before the code under test runs; it is not for production.
class ScopedOverride {
 public:
  ScopedOverride();
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

  // name reads as value.
  ScopedOverride& Set(std::string_view name, std::string_view value);
  // name reads as not set.
  ScopedOverride& Unset(std::string_view name);

  // What this override says of name: no entry, or its value (an unset
  // entry is a present optional holding no value).
  const std::optional<std::string>* find(std::string_view name) const;
  const ScopedOverride* parent() const { return parent_; }

 private:
  std::map<std::string, std::optional<std::string>, std::less<>> values_;
  const ScopedOverride* parent_ = nullptr;
};

}  // namespace zv::env

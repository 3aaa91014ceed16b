// Flags of a command: typed values with a text form, a "changed" state and
// the POSIX/GNU-style parser every zv command line goes through.
//
// Forms accepted: "--name=value", "--name value" (value flags only),
// "--name" (booleans and flags with an implied value), "-n value", "-nvalue",
// "-n=value", clusters of one-letter flags ("-yq", "-hV"), and "--", after
// which every word is positional. A Flag object can sit in several sets at
// once (a persistent flag is shared by every descendant), so its value and
// changed state are shared too.
//
// Error texts are part of the interface; callers match on them:
//   unknown flag: --NAME
//   unknown shorthand flag: 'C' in -REST
//   flag needs an argument: --NAME            (or: 'C' in -REST)
//   bad flag syntax: WORD
//   invalid argument "VALUE" for "-n, --name" flag: REASON
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/errors/result.h"
#include "base/timefmt/timefmt.h"

namespace zv::io {
class Writer;
}

namespace zv::cmdtree {

// A flag's value: parses text, prints itself, names its type.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses text and stores the value (a list appends after its first Set).
  virtual Error Set(std::string_view text) = 0;
  // The value's text form: "true", "42", "[a,b]", "1m30s".
  virtual std::string String() const = 0;
  // "bool", "string", "int", "int64", "float64", "stringSlice",
  // "stringArray", "duration", "count".
  virtual std::string Type() const = 0;
  // Restores the default (so one tree can serve several runs).
  virtual void Reset() = 0;
};

struct Flag {
  std::string Name;
  std::string Shorthand;  // one character, or empty
  std::string Usage;      // help text; a `back-quoted` word names the placeholder
  std::unique_ptr<FlagValue> Value;
  std::string DefValue;     // text form of the default
  std::string NoOptDefVal;  // value used when given without one ("true" for bools)
  bool Changed = false;     // given on the command line in this run
  bool Hidden = false;      // left out of listings
  std::string Deprecated;   // non-empty: deprecated, with this message
  std::string ShorthandDeprecated;
  bool Required = false;  // checked before the command runs
  std::map<std::string, std::vector<std::string>> Annotations;

  // True when the default is the zero value of the type ("", "0", "false",
  // "[]", "0s", "<nil>"), which listings leave unmentioned.
  bool DefaultIsZeroValue() const;
};

using NormalizeFunc = std::function<std::string(std::string_view)>;

class FlagSet {
 public:
  FlagSet() = default;
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registration. Each returns the flag so the caller can adjust it (Hidden,
  // NoOptDefVal, ...). The *Var forms write through to caller storage; the
  // others own their storage. A name or shorthand registered twice is a
  // programming error and aborts.
  Flag& Bool(std::string name, std::string shorthand, bool def, std::string usage);
  Flag& BoolVar(bool* target, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& String(std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& StringVar(std::string* target, std::string name, std::string shorthand, std::string def,
                  std::string usage);
  Flag& Int(std::string name, std::string shorthand, int def, std::string usage);
  Flag& IntVar(int* target, std::string name, std::string shorthand, int def, std::string usage);
  Flag& Int64(std::string name, std::string shorthand, int64_t def, std::string usage);
  Flag& Float64(std::string name, std::string shorthand, double def, std::string usage);
  // Comma-separated values, also repeatable: --x a,b --x c gives [a b c].
  Flag& StringSlice(std::string name, std::string shorthand, std::vector<std::string> def,
                    std::string usage);
  Flag& StringSliceVar(std::vector<std::string>* target, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);
  // Repeatable, one value per use, no comma splitting.
  Flag& StringArray(std::string name, std::string shorthand, std::vector<std::string> def,
                    std::string usage);
  // Durations in the "1h2m3.5s", "300ms" notation.
  Flag& Duration(std::string name, std::string shorthand, std::chrono::nanoseconds def,
                 std::string usage);
  // Counts its uses: -vvv gives 3.
  Flag& Count(std::string name, std::string shorthand, std::string usage);
  // A flag with a value of the caller's own type.
  Flag& Var(std::unique_ptr<FlagValue> value, std::string name, std::string shorthand,
            std::string usage);

  // Adds an existing flag object (shared, not copied). Ignored when a flag of
  // that name is already present.
  void AddFlag(std::shared_ptr<Flag> flag);
  void AddFlagSet(const FlagSet& other);

  // Lookup by name (after normalisation) or by one-letter form.
  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(char c) const;
  std::shared_ptr<Flag> LookupShared(std::string_view name) const;
  bool Changed(std::string_view name) const;

  // Typed reads. Fail when the flag is absent or of another type.
  Result<bool> GetBool(std::string_view name) const;
  Result<std::string> GetString(std::string_view name) const;
  Result<int> GetInt(std::string_view name) const;
  Result<int64_t> GetInt64(std::string_view name) const;
  Result<double> GetFloat64(std::string_view name) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;
  Result<std::vector<std::string>> GetStringArray(std::string_view name) const;
  Result<std::chrono::nanoseconds> GetDuration(std::string_view name) const;
  Result<int> GetCount(std::string_view name) const;

  // Sets a flag as if given on the command line (marks it changed).
  Error Set(std::string_view name, std::string_view value);
  // Every flag back to its default and unchanged.
  void ResetAll();

  Error MarkHidden(std::string_view name);
  Error MarkDeprecated(std::string_view name, std::string message);
  Error MarkShorthandDeprecated(std::string_view name, std::string message);

  // Visits every flag, in name order (or registration order when sorting is
  // off), or only the changed ones.
  void VisitAll(const std::function<void(Flag&)>& fn) const;
  void Visit(const std::function<void(Flag&)>& fn) const;
  bool HasFlags() const { return !flags_.empty(); }
  // True when at least one flag is not hidden.
  bool HasAvailableFlags() const;
  size_t size() const { return flags_.size(); }

  // Parses the words; flags are set, the other words are kept as Args().
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }
  // Number of positional words before "--", or -1 when there was none.
  int ArgsLenAtDash() const { return args_len_at_dash_; }
  // With interspersing off, the first positional word ends flag parsing.
  void SetInterspersed(bool on) { interspersed_ = on; }
  bool Interspersed() const { return interspersed_; }
  void SetSortFlags(bool on) { sort_flags_ = on; }

  void SetNormalizeFunc(NormalizeFunc fn);
  std::string NormalizeName(std::string_view name) const;

  // Where deprecation warnings go (standard error when unset).
  void SetOutput(io::Writer* w) { output_ = w; }
  io::Writer& Output() const;

  // The aligned listing of the flags that are not hidden: "  -y, --yes",
  // "      --json", placeholders, implied values, defaults, deprecation notes,
  // usage three columns after the longest left part, wrapped at cols bytes
  // (0: no wrapping). Every entry ends with a line break.
  std::string FlagUsagesWrapped(int cols) const;
  std::string FlagUsages() const { return FlagUsagesWrapped(0); }

 private:
  Flag& Register(std::shared_ptr<Flag> flag);
  std::vector<std::shared_ptr<Flag>> Sorted() const;
  Error SetFlag(Flag& flag, std::string_view value);
  Error ParseLong(const std::string& word, std::vector<std::string>& rest);
  Error ParseShort(const std::string& word, std::vector<std::string>& rest);

  std::string name_;
  std::vector<std::shared_ptr<Flag>> flags_;  // registration order
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> by_name_;
  std::map<char, std::shared_ptr<Flag>> by_short_;
  NormalizeFunc normalize_;
  std::vector<std::string> args_;
  int args_len_at_dash_ = -1;
  bool parsed_ = false;
  bool interspersed_ = true;
  bool sort_flags_ = true;
  io::Writer* output_ = nullptr;
};

// "-n, --name" or "--name": how messages name a flag.
std::string FlagDisplayName(const Flag& flag);
// The placeholder of a flag and its usage text without back quotes.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);
// Reads a truth value the way flags do: "1", "t", "T", "TRUE", "true",
// "True" and "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> ParseBool(std::string_view text);
// Duration text as flags read and print it: "1h2m3.5s", "300ms", "0s".
using timefmt::FormatDuration;
using timefmt::ParseDuration;

}  // namespace zv::cmdtree

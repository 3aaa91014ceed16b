/*
 * Defines command-line flags, parses words into them and prints their help listing. A Flag holds a
 * FlagValue, which converts text and writes through a pointer to the caller's variable or to
 * storage kept by Owned. Registration runs through Var, NewFlag and Register into flags_, by_name_
 * and by_short_, which share the same Flag objects. Parse separates flags from positional
 * arguments and, like Set, stores values through SetFlag. The Get methods read values back from
 * their text, so String and the parsers must agree. Flags must be registered before Parse, which
 * rejects unknown ones.
 */
#include "cli/cmdtree/flagset.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"

namespace zv::cmdtree {

namespace {

// Register reports clashing or malformed definitions here. They depend on the program and not on
// the user's input, so the process aborts and no Error is returned.
[[noreturn]] void ProgrammingError(const std::string& msg) {
  std::fprintf(stderr, "cmdtree: %s\n", msg.c_str());
  std::abort();
}

Error SyntaxError(std::string_view text) {
  return Error::New(fmt::format("parsing {}: invalid syntax", strutil::Quote(text)));
}
Error RangeError(std::string_view text) {
  return Error::New(fmt::format("parsing {}: value out of range", strutil::Quote(text)));
}

// Integer text with an optional sign and base prefix (0x, 0o, 0b, leading 0)
// and underscores between digits when a prefix is given.
Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return SyntaxError(text);
  bool neg = false;
  // The sign is removed before the prefix is examined, so `-0x10` is -16.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone `0` stays decimal. `017` is octal 15, while `08` fails because the digit 8 is not below
  // the base.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x')
      base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'o')
      base = 8, s.remove_prefix(2), prefixed = true;
    else if (p == 'b')
      base = 2, s.remove_prefix(2), prefixed = true;
    else
      base = 8, s.remove_prefix(1), prefixed = true;
  }
  // A lone sign or a bare prefix such as `0x` leaves nothing to read.
  if (s.empty()) return SyntaxError(text);
  uint64_t v = 0;
  // The magnitude is gathered unsigned; a negative number may reach 2^63, one more than a positive
  // one.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool overflow = false;
  char last = 0;
  for (char c : s) {
    if (c == '_') {
      // `last` is 0 until a digit has been read. `0x1_0` is 16, but `0x_1` (no digit before) and
      // `1_000` (no prefix) are syntax errors.
      if (!prefixed || last == '_' || last == 0) return SyntaxError(text);
      last = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return SyntaxError(text);
    if (d >= base) return SyntaxError(text);
    // Tested before multiplying, so v cannot wrap around. An overflow is just noted and the scan
    // goes on, so that a bad character further on still counts as a syntax error:
    // `99999999999999999999z` is invalid syntax, not out of range.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      overflow = true;
    else
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    last = c;
  }
  if (last == '_') return SyntaxError(text);
  if (overflow) return RangeError(text);
  // 2^63 is mapped straight to the minimum, because negating it as an int64_t would overflow.
  if (neg)
    return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// Splits comma-separated values; double quotes group a value with commas.
Result<std::vector<std::string>> ReadCSV(std::string_view text) {
  std::vector<std::string> out;
  // Empty text is a list without values, not a list with one empty value. `a,` by contrast gives
  // `a` and an empty value.
  if (text.empty()) return out;
  std::string cur;
  bool quoted = false, was_quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one quote character and does not end the value.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cur += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cur += c;
      }
    } else if (c == '"' && cur.empty() && !was_quoted) {
      // A quote opens a quoted value at the start of a field; in `a"b` it is an ordinary
      // character. was_quoted stays set until the comma, so that `"a"b` is refused below.
      quoted = was_quoted = true;
    } else if (c == ',') {
      out.push_back(std::move(cur));
      cur.clear();
      was_quoted = false;
    } else {
      if (was_quoted)
        return Error::New(
            fmt::format("extraneous text after quoted value in {}", strutil::Quote(text)));
      cur += c;
    }
  }
  if (quoted)
    return Error::New(fmt::format("unterminated quoted value in {}", strutil::Quote(text)));
  // The last field has no comma after it and is added here.
  out.push_back(std::move(cur));
  return out;
}

std::string WriteCSV(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    const std::string& v = values[i];
    // A value is quoted when it holds a comma, a quote or a line break, or starts with a blank.
    // `a,b` is written as `"a,b"`, which ReadCSV reads back as one value.
    bool quote = v.find_first_of(",\"\r\n") != std::string::npos ||
                 (!v.empty() && (v.front() == ' ' || v.front() == '\t'));
    if (!quote) {
      out += v;
      continue;
    }
    out += '"';
    for (char c : v) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// ---- Value types -------------------------------------------------------------

class BoolValue : public FlagValue {
 public:
  // Like the other value types here, the constructor writes the default to the target at once. The
  // target is therefore usable before parsing, and String() gives the default text that NewFlag
  // records.
  BoolValue(bool* p, bool def) : p_(p), def_(def) { *p_ = def; }
  Error Set(std::string_view text) override {
    auto b = ParseBool(text);
    if (!b) return SyntaxError(text);
    *p_ = *b;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  void Reset() override { *p_ = def_; }

 private:
  bool* p_;
  bool def_;
};

class StringValue : public FlagValue {
 public:
  StringValue(std::string* p, std::string def) : p_(p), def_(std::move(def)) { *p_ = def_; }
  Error Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string Type() const override { return "string"; }
  void Reset() override { *p_ = def_; }

 private:
  std::string* p_;
  std::string def_;
};

template <typename T>
class IntValue : public FlagValue {
 public:
  IntValue(T* p, T def, std::string type) : p_(p), def_(def), type_(std::move(type)) { *p_ = def; }
  Error Set(std::string_view text) override {
    auto v = ParseInt64(text);
    if (!v.ok()) return v.error();
    // The text is parsed as 64 bits and narrowed after this check. With a 32-bit T, `3000000000`
    // is out of range, and the target keeps its old value.
    if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max())
      return RangeError(text);
    *p_ = static_cast<T>(*v);
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return type_; }
  void Reset() override { *p_ = def_; }

 private:
  T* p_;
  T def_;
  std::string type_;
};

// Infinities and NaN get fixed spellings that strtod can read back, which GetFloat64 relies on.
std::string FormatFloat(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

class Float64Value : public FlagValue {
 public:
  Float64Value(double* p, double def) : p_(p), def_(def) { *p_ = def; }
  Error Set(std::string_view text) override {
    std::string s(text);
    // strtod would skip leading white space, and empty text would pass the end test below as 0, so
    // both are refused first.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return SyntaxError(text);
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Unread text, as in `1.5x`, makes the whole value invalid.
    if (end != s.c_str() + s.size()) return SyntaxError(text);
    // ERANGE may also report underflow, so the infinity test limits the error to overflow: `1e400`
    // is refused, while `1e-400` is accepted as the tiny or zero result.
    if (errno == ERANGE && std::isinf(v)) return RangeError(text);
    *p_ = v;
    return {};
  }
  std::string String() const override { return FormatFloat(*p_); }
  std::string Type() const override { return "float64"; }
  void Reset() override { *p_ = def_; }

 private:
  double* p_;
  double def_;
};

// A list: the first Set of a run replaces the default, later ones append.
class ListValue : public FlagValue {
 public:
  ListValue(std::vector<std::string>* p, std::vector<std::string> def, bool csv)
      : p_(p), def_(std::move(def)), csv_(csv) {
    *p_ = def_;
  }
  // With the default `a`, setting `b,c` and then `d` on a CSV list gives b, c, d. The text is
  // parsed before the list is touched, so a malformed value leaves the list as it was.
  Error Set(std::string_view text) override {
    std::vector<std::string> vals;
    if (csv_) {
      auto r = ReadCSV(text);
      if (!r.ok()) return r.error();
      vals = std::move(*r);
    } else {
      vals.emplace_back(text);
    }
    // changed_ belongs to the value and is separate from Flag::Changed. Without it each Set would
    // drop the values of the one before.
    if (!changed_) p_->clear();
    p_->insert(p_->end(), vals.begin(), vals.end());
    changed_ = true;
    return {};
  }
  std::string String() const override {
    if (csv_) return "[" + WriteCSV(*p_) + "]";
    // An array lists every value as its own CSV field.
    std::string out = "[";
    for (size_t i = 0; i < p_->size(); ++i) {
      if (i) out += ',';
      out += WriteCSV({(*p_)[i]});
    }
    return out + "]";
  }
  std::string Type() const override { return csv_ ? "stringSlice" : "stringArray"; }
  void Reset() override {
    *p_ = def_;
    changed_ = false;
  }

 private:
  std::vector<std::string>* p_;
  std::vector<std::string> def_;
  bool csv_;
  bool changed_ = false;
};

class DurationValue : public FlagValue {
 public:
  DurationValue(std::chrono::nanoseconds* p, std::chrono::nanoseconds def) : p_(p), def_(def) {
    *p_ = def;
  }
  Error Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d.ok()) return d.error();
    *p_ = *d;
    return {};
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string Type() const override { return "duration"; }
  void Reset() override { *p_ = def_; }

 private:
  std::chrono::nanoseconds* p_;
  std::chrono::nanoseconds def_;
};

class CountValue : public FlagValue {
 public:
  explicit CountValue(int* p) : p_(p) { *p_ = 0; }
  Error Set(std::string_view text) override {
    // `+1` is the NoOptDefVal that NewFlag gives to count flags, so each bare use adds one and
    // `-vvv` gives 3. Another number replaces the count: `-v=2` gives 2.
    if (text == "+1") {
      ++*p_;
      return {};
    }
    auto v = ParseInt64(text);
    if (!v.ok()) return v.error();
    if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
      return RangeError(text);
    *p_ = static_cast<int>(*v);
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return "count"; }
  void Reset() override { *p_ = 0; }

 private:
  int* p_;
};

// Storage owned by the flag, for the registration forms without a target.
template <typename T, typename V>
class Owned : public V {
 public:
  // V is constructed first, while the parameter still owns the storage. Moving the unique_ptr into
  // store_ does not relocate the object, so V's pointer stays valid.
  template <typename... A>
  explicit Owned(std::unique_ptr<T> store, A&&... a)
      : V(store.get(), std::forward<A>(a)...), store_(std::move(store)) {}

 private:
  std::unique_ptr<T> store_;
};

// Callers name V and T; the remaining arguments go to V's constructor after the target pointer.
// The fresh T is overwritten there with the default.
template <typename V, typename T, typename... A>
std::unique_ptr<FlagValue> MakeOwned(A&&... a) {
  return std::make_unique<Owned<T, V>>(std::make_unique<T>(), std::forward<A>(a)...);
}

// By value: a flag value's type name may be computed, so a view of it would dangle.
std::string TypeTag(const Flag& f) { return f.Value ? std::string(f.Value->Type()) : std::string(); }

}  // namespace

// ---- Free helpers ------------------------------------------------------------

std::optional<bool> ParseBool(std::string_view t) {
  // Just these spellings count. `yes` and `tRUE` give nullopt, which BoolValue::Set turns into a
  // syntax error.
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False")
    return false;
  return std::nullopt;
}

// A deprecated shorthand is left out, so messages name such a flag by its long form.
std::string FlagDisplayName(const Flag& f) {
  if (!f.Shorthand.empty() && f.ShorthandDeprecated.empty())
    return fmt::format("-{}, --{}", f.Shorthand, f.Name);
  return "--" + f.Name;
}

// Returns the placeholder for the flag's value and the usage text without back quotes. "write to
// `file`" gives "file" and "write to file". Without a pair of back quotes the usage is unchanged
// and the placeholder comes from the type.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  const std::string& usage = f.Usage;
  size_t i = usage.find('`');
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  // Types not listed below keep their own name, such as `string` or `duration`. A bool gets an
  // empty placeholder, and the listing then shows none.
  std::string name(TypeTag(f));
  if (name == "bool" || name == "boolfunc")
    name.clear();
  else if (name == "func")
    name = "value";
  else if (name == "float64")
    name = "float";
  else if (name == "int64")
    name = "int";
  else if (name == "uint64")
    name = "uint";
  else if (name == "stringSlice")
    name = "strings";
  else if (name == "intSlice")
    name = "ints";
  else if (name == "uintSlice")
    name = "uints";
  else if (name == "boolSlice")
    name = "bools";
  return {name, usage};
}

// Decides from the default's text and the type whether the listing leaves out the "(default ...)"
// note. `0` is a zero value for an int flag but not for a string flag.
bool Flag::DefaultIsZeroValue() const {
  std::string t = TypeTag(*this);
  if (t == "bool") return DefValue == "false";
  if (t == "duration") return DefValue == "0" || DefValue == "0s";
  if (t == "int" || t == "int64" || t == "count" || t == "float64" || t == "uint" || t == "uint64")
    return DefValue == "0";
  if (t == "string") return DefValue.empty();
  if (t == "stringSlice" || t == "stringArray" || t == "intSlice") return DefValue == "[]";
  // Types not tested above are compared with the usual texts of a zero value.
  return DefValue == "false" || DefValue == "<nil>" || DefValue.empty() || DefValue == "0";
}

// ---- FlagSet -----------------------------------------------------------------

std::string FlagSet::NormalizeName(std::string_view name) const {
  return normalize_ ? normalize_(name) : std::string(name);
}

// Flags already registered are renamed and the name index is rebuilt, since later lookups
// normalize their argument too. With a function that turns `_` into `-`, both `dry_run` and
// `dry-run` find the same flag. by_short_ is keyed by letter and needs no change.
void FlagSet::SetNormalizeFunc(NormalizeFunc fn) {
  normalize_ = std::move(fn);
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> renamed;
  for (auto& f : flags_) {
    f->Name = NormalizeName(f->Name);
    renamed[f->Name] = f;
  }
  by_name_ = std::move(renamed);
}

io::Writer& FlagSet::Output() const { return output_ ? *output_ : io::Stderr(); }

// Normalizing comes before the duplicate test, so two spellings of one name count as the same
// flag. The returned reference stays valid while the set holds the flag.
Flag& FlagSet::Register(std::shared_ptr<Flag> flag) {
  flag->Name = NormalizeName(flag->Name);
  if (by_name_.count(flag->Name))
    ProgrammingError(fmt::format("{} flag redefined: {}", name_, flag->Name));
  if (flag->Shorthand.size() > 1)
    ProgrammingError(
        fmt::format("{:?} shorthand is more than one ASCII character", flag->Shorthand));
  // An empty shorthand means there is none, so many flags may lack one without clashing.
  if (!flag->Shorthand.empty()) {
    char c = flag->Shorthand[0];
    auto it = by_short_.find(c);
    if (it != by_short_.end())
      ProgrammingError(
          fmt::format("unable to redefine {:?} shorthand in {:?} flagset: it's "
                      "already used for {:?} flag",
                      std::string(1, c), name_, it->second->Name));
    by_short_[c] = flag;
  }
  by_name_[flag->Name] = flag;
  flags_.push_back(flag);
  return *flag;
}

namespace {
std::shared_ptr<Flag> NewFlag(std::unique_ptr<FlagValue> v, std::string name, std::string shorthand,
                              std::string usage) {
  auto f = std::make_shared<Flag>();
  f->Name = std::move(name);
  f->Shorthand = std::move(shorthand);
  f->Usage = std::move(usage);
  // Read before the value can be set, so this is the text of the default.
  f->DefValue = v->String();
  // A non-empty NoOptDefVal lets a flag stand without a value and keeps the parser from taking the
  // next word: in `--force x`, x stays a positional argument.
  if (v->Type() == "bool") f->NoOptDefVal = "true";
  if (v->Type() == "count") f->NoOptDefVal = "+1";
  f->Value = std::move(v);
  return f;
}
}  // namespace

// The value must already hold its default, because NewFlag takes the default text from it.
Flag& FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string shorthand,
                   std::string usage) {
  return Register(
      NewFlag(std::move(value), std::move(name), std::move(shorthand), std::move(usage)));
}

Flag& FlagSet::Bool(std::string name, std::string sh, bool def, std::string usage) {
  return Var(MakeOwned<BoolValue, bool>(def), std::move(name), std::move(sh), std::move(usage));
}
// The forms that take a pointer write to the caller's variable, which must outlive the flag: Set
// and Reset write through that pointer later. The forms without one keep the storage inside the
// value.
Flag& FlagSet::BoolVar(bool* t, std::string name, std::string sh, bool def, std::string usage) {
  return Var(std::make_unique<BoolValue>(t, def), std::move(name), std::move(sh), std::move(usage));
}
Flag& FlagSet::String(std::string name, std::string sh, std::string def, std::string usage) {
  return Var(MakeOwned<StringValue, std::string>(std::move(def)), std::move(name), std::move(sh),
             std::move(usage));
}
Flag& FlagSet::StringVar(std::string* t, std::string name, std::string sh, std::string def,
                         std::string usage) {
  return Var(std::make_unique<StringValue>(t, std::move(def)), std::move(name), std::move(sh),
             std::move(usage));
}
Flag& FlagSet::Int(std::string name, std::string sh, int def, std::string usage) {
  return Var(MakeOwned<IntValue<int>, int>(def, std::string("int")), std::move(name), std::move(sh),
             std::move(usage));
}
Flag& FlagSet::IntVar(int* t, std::string name, std::string sh, int def, std::string usage) {
  return Var(std::make_unique<IntValue<int>>(t, def, "int"), std::move(name), std::move(sh),
             std::move(usage));
}
Flag& FlagSet::Int64(std::string name, std::string sh, int64_t def, std::string usage) {
  return Var(MakeOwned<IntValue<int64_t>, int64_t>(def, std::string("int64")), std::move(name),
             std::move(sh), std::move(usage));
}
Flag& FlagSet::Float64(std::string name, std::string sh, double def, std::string usage) {
  return Var(MakeOwned<Float64Value, double>(def), std::move(name), std::move(sh),
             std::move(usage));
}
Flag& FlagSet::StringSlice(std::string name, std::string sh, std::vector<std::string> def,
                           std::string usage) {
  return Var(MakeOwned<ListValue, std::vector<std::string>>(std::move(def), true), std::move(name),
             std::move(sh), std::move(usage));
}
Flag& FlagSet::StringSliceVar(std::vector<std::string>* t, std::string name, std::string sh,
                              std::vector<std::string> def, std::string usage) {
  return Var(std::make_unique<ListValue>(t, std::move(def), true), std::move(name), std::move(sh),
             std::move(usage));
}
Flag& FlagSet::StringArray(std::string name, std::string sh, std::vector<std::string> def,
                           std::string usage) {
  return Var(MakeOwned<ListValue, std::vector<std::string>>(std::move(def), false), std::move(name),
             std::move(sh), std::move(usage));
}
Flag& FlagSet::Duration(std::string name, std::string sh, std::chrono::nanoseconds def,
                        std::string usage) {
  return Var(MakeOwned<DurationValue, std::chrono::nanoseconds>(def), std::move(name),
             std::move(sh), std::move(usage));
}
Flag& FlagSet::Count(std::string name, std::string sh, std::string usage) {
  return Var(MakeOwned<CountValue, int>(), std::move(name), std::move(sh), std::move(usage));
}

// A null flag or a name already present is skipped silently, where Register would abort, so the
// first flag of a name wins. A clash of shorthands still aborts.
void FlagSet::AddFlag(std::shared_ptr<Flag> flag) {
  if (!flag || by_name_.count(NormalizeName(flag->Name))) return;
  Register(std::move(flag));
}

// The Flag objects are shared and not copied, so a value set through one set is seen through the
// other.
void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& f : other.flags_) AddFlag(f);
}

std::shared_ptr<Flag> FlagSet::LookupShared(std::string_view name) const {
  auto it = by_name_.find(NormalizeName(name));
  return it == by_name_.end() ? nullptr : it->second;
}
// The temporary shared pointer ends with this statement; the raw pointer remains valid because
// by_name_ still holds the flag.
Flag* FlagSet::Lookup(std::string_view name) const { return LookupShared(name).get(); }
Flag* FlagSet::ShorthandLookup(char c) const {
  auto it = by_short_.find(c);
  return it == by_short_.end() ? nullptr : it->second.get();
}
bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f && f->Changed;
}

namespace {
// The type must match exactly: an `int64` flag cannot be read with GetInt. The getters rely on
// this check before they interpret the text.
Result<const Flag*> Typed(const FlagSet& fs, std::string_view name, std::string_view type) {
  const Flag* f = fs.Lookup(name);
  if (!f) return Error::New(fmt::format("flag accessed but not defined: {}", name));
  if (TypeTag(*f) != type)
    return Error::New(fmt::format("trying to get {} value of flag of type {}", type, TypeTag(*f)));
  return f;
}
}  // namespace

// Like the other getters, this reads the value's text and not its target, so it works alike for
// owned storage and a caller's variable.
Result<bool> FlagSet::GetBool(std::string_view name) const {
  ZV_ASSIGN_OR_RETURN(const Flag* f, Typed(*this, name, "bool"));
  return f->Value->String() == "true";
}
Result<std::string> FlagSet::GetString(std::string_view name) const {
  ZV_ASSIGN_OR_RETURN(const Flag* f, Typed(*this, name, "string"));
  return f->Value->String();
}
Result<int> FlagSet::GetInt(std::string_view name) const {
  ZV_ASSIGN_OR_RETURN(const Flag* f, Typed(*this, name, "int"));
  // IntValue prints plain decimal without a leading zero, so ParseInt64 does not take the text for
  // octal. The fallback 0 is for a value whose text is not an integer.
  return static_cast<int>(ParseInt64(f->Value->String()).value_or(0));
}
Result<int64_t> FlagSet::GetInt64(std::string_view name) const {
  ZV_ASSIGN_OR_RETURN(const Flag* f, Typed(*this, name, "int64"));
  return ParseInt64(f->Value->String()).value_or(0);
}
Result<double> FlagSet::GetFloat64(std::string_view name) const {
  ZV_ASSIGN_OR_RETURN(const Flag* f, Typed(*this, name, "float64"));
  return std::strtod(f->Value->String().c_str(), nullptr);
}
Result<std::vector<std::string>> FlagSet::GetStringSlice(std::string_view name) const {
  ZV_ASSIGN_OR_RETURN(const Flag* f, Typed(*this, name, "stringSlice"));
  std::string s = f->Value->String();
  // The surrounding brackets are cut off before the fields are split: `[a,"b,c"]` gives `a` and
  // `b,c`.
  return ReadCSV(std::string_view(s).substr(1, s.size() - 2));
}
Result<std::vector<std::string>> FlagSet::GetStringArray(std::string_view name) const {
  ZV_ASSIGN_OR_RETURN(const Flag* f, Typed(*this, name, "stringArray"));
  std::string s = f->Value->String();
  return ReadCSV(std::string_view(s).substr(1, s.size() - 2));
}
Result<std::chrono::nanoseconds> FlagSet::GetDuration(std::string_view name) const {
  ZV_ASSIGN_OR_RETURN(const Flag* f, Typed(*this, name, "duration"));
  return ParseDuration(f->Value->String());
}
Result<int> FlagSet::GetCount(std::string_view name) const {
  ZV_ASSIGN_OR_RETURN(const Flag* f, Typed(*this, name, "count"));
  return static_cast<int>(ParseInt64(f->Value->String()).value_or(0));
}

Error FlagSet::SetFlag(Flag& flag, std::string_view value) {
  // The value is stored first. If it is refused, the flag is not marked as changed and no notice
  // is printed.
  if (Error e = flag.Value->Set(value)) {
    return Error::Wrapping(fmt::format("invalid argument {} for {} flag: {}", strutil::Quote(value),
                                       strutil::Quote(FlagDisplayName(flag)), e.Message()),
                           {e});
  }
  // Records that the flag was given, even if the value equals the default.
  if (!flag.Changed) flag.Changed = true;
  // Printed at each successful set. The result of the write is dropped, so a failing output does
  // not make the flag fail.
  if (!flag.Deprecated.empty())
    (void)Output().Write(
        fmt::format("Flag --{} has been deprecated, {}\n", flag.Name, flag.Deprecated));
  return {};
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (!f) return Error::New(fmt::format("no such flag -{}", name));
  return SetFlag(*f, value);
}

// Reset also clears a list's own changed_ mark, so its next value replaces the default again.
// Parse does not do this, so a second command line keeps the values of the first unless ResetAll
// runs between them.
void FlagSet::ResetAll() {
  for (auto& f : flags_) {
    f->Value->Reset();
    f->Changed = false;
  }
}

Error FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (!f) return Error::New(fmt::format("flag {} does not exist", strutil::Quote(name)));
  f->Hidden = true;
  return {};
}
// The flag goes on working but leaves the listing, and SetFlag prints the message when it is used.
// An empty message is refused because an empty Deprecated means the flag is not deprecated.
Error FlagSet::MarkDeprecated(std::string_view name, std::string message) {
  Flag* f = Lookup(name);
  if (!f) return Error::New(fmt::format("flag {} does not exist", strutil::Quote(name)));
  if (message.empty())
    return Error::New(
        fmt::format("deprecated message for flag {} must be set", strutil::Quote(name)));
  f->Deprecated = std::move(message);
  f->Hidden = true;
  return {};
}
// The flag stays listed under its long name alone. The letter is still parsed, with a notice from
// ParseShort.
Error FlagSet::MarkShorthandDeprecated(std::string_view name, std::string message) {
  Flag* f = Lookup(name);
  if (!f) return Error::New(fmt::format("flag {} does not exist", strutil::Quote(name)));
  if (message.empty())
    return Error::New(
        fmt::format("deprecated message for flag {} must be set", strutil::Quote(name)));
  f->ShorthandDeprecated = std::move(message);
  return {};
}

// Hands out a copy of the list, so a callback of VisitAll or Visit may add flags without
// disturbing the walk. Without sort_flags_ the order is that of registration.
std::vector<std::shared_ptr<Flag>> FlagSet::Sorted() const {
  std::vector<std::shared_ptr<Flag>> out = flags_;
  if (sort_flags_)
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a->Name < b->Name; });
  return out;
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) const {
  for (auto& f : Sorted()) fn(*f);
}
void FlagSet::Visit(const std::function<void(Flag&)>& fn) const {
  for (auto& f : Sorted())
    if (f->Changed) fn(*f);
}
bool FlagSet::HasAvailableFlags() const {
  for (auto& f : flags_)
    if (!f->Hidden) return true;
  return false;
}

// ---- Parsing -----------------------------------------------------------------

namespace {
std::string RuneQuote(char c) {
  // A one-letter flag in messages: 'V', with escapes for the unprintable.
  std::string q = strutil::Quote(std::string_view(&c, 1));
  // The outer double quotes are cut off and the escapes adapted to single quotes: a double quote
  // no longer needs a backslash, a single quote now does.
  std::string inner = q.substr(1, q.size() - 2);
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  return "'" + inner + "'";
}
}  // namespace

// The value comes from the first source that applies: the text after `=`, the NoOptDefVal, then
// the next word. A flag with a NoOptDefVal therefore needs `=` for another value: `--force false`
// leaves `false` as a positional argument.
Error FlagSet::ParseLong(const std::string& word, std::vector<std::string>& rest) {
  std::string_view name = std::string_view(word).substr(2);
  // Refuses `---x` and `--=x`. Parse handles a plain `--` before calling this.
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return Error::New("bad flag syntax: " + word);
  size_t eq = name.find('=');
  std::string_view key = name.substr(0, eq);
  Flag* f = Lookup(key);
  if (!f) return Error::New(fmt::format("unknown flag: --{}", key));
  std::string value;
  if (eq != std::string_view::npos) {
    // `--name=` gives an explicit empty value and does not reach for the next word.
    value = std::string(name.substr(eq + 1));
  } else if (!f->NoOptDefVal.empty()) {
    value = f->NoOptDefVal;
  } else if (!rest.empty()) {
    // The next word is taken whatever it looks like, so `--out --force` gives out the value
    // `--force`. It must leave `rest`, or Parse would read it again.
    value = rest.front();
    rest.erase(rest.begin());
  } else {
    return Error::New("flag needs an argument: " + word);
  }
  return SetFlag(*f, value);
}

// Works through a cluster letter by letter. With a count flag v and a string flag o, `-vofile`
// first adds one to v and leaves `ofile`; then o takes `file` and the loop ends.
Error FlagSet::ParseShort(const std::string& word, std::vector<std::string>& rest) {
  std::string shorthands = word.substr(1);
  while (!shorthands.empty()) {
    char c = shorthands[0];
    Flag* f = ShorthandLookup(c);
    if (!f)
      return Error::New(fmt::format("unknown shorthand flag: {} in -{}", RuneQuote(c), shorthands));
    std::string value;
    std::string next = shorthands.substr(1);
    // Covers `-o=file`. At least one character must follow the `=`, so `-o=` does not count as an
    // assignment and falls to the cases below.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
      next.clear();
    } else if (!f->NoOptDefVal.empty()) {
      // `next` is kept here, so the letters that follow are read as further flags.
      value = f->NoOptDefVal;
    } else if (shorthands.size() > 1) {
      // The rest of the word is the value, so no more letters are left to read.
      value = shorthands.substr(1);
      next.clear();
    } else if (!rest.empty()) {
      value = rest.front();
      rest.erase(rest.begin());
    } else {
      return Error::New(fmt::format("flag needs an argument: {} in -{}", RuneQuote(c), shorthands));
    }
    if (!f->ShorthandDeprecated.empty())
      (void)Output().Write(fmt::format("Flag shorthand -{} has been deprecated, {}\n", f->Shorthand,
                                       f->ShorthandDeprecated));
    // Letters before a failing one have already taken effect and are not undone.
    if (Error e = SetFlag(*f, value)) return e;
    shorthands = std::move(next);
  }
  return {};
}

// Stops at the first error; flags set and arguments collected up to then remain.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_.clear();
  // -1 means that no `--` was met; 0 would mean it came before any positional argument.
  args_len_at_dash_ = -1;
  std::vector<std::string> rest(args.begin(), args.end());
  while (!rest.empty()) {
    std::string s = std::move(rest.front());
    rest.erase(rest.begin());
    // An empty word and a lone `-` count as positional arguments.
    if (s.size() < 2 || s[0] != '-') {
      if (!interspersed_) {
        args_.push_back(std::move(s));
        // Without interspersed flags the first positional argument ends parsing. The remaining
        // words are kept as they are, a later `--` included, and args_len_at_dash_ stays -1.
        args_.insert(args_.end(), rest.begin(), rest.end());
        return {};
      }
      args_.push_back(std::move(s));
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // For `a -- b` this stores 1 and args_ becomes a, b. The `--` itself is dropped, and the
        // words after it are not read as flags.
        args_len_at_dash_ = static_cast<int>(args_.size());
        args_.insert(args_.end(), rest.begin(), rest.end());
        return {};
      }
      if (Error e = ParseLong(s, rest)) return e;
    } else {
      if (Error e = ParseShort(s, rest)) return e;
    }
  }
  return {};
}

// ---- Listing -----------------------------------------------------------------

namespace {

// Splits s at whitespace into a first part of at most i bytes and the rest;
// may go slop bytes over when that takes the whole text.
std::pair<std::string, std::string> WrapN(size_t i, size_t slop, const std::string& s) {
  // Short enough with the slop, so the text stays whole and no tiny last line is split off.
  if (i + slop > s.size()) return {s, ""};
  std::string head = s.substr(0, i);
  size_t w = head.find_last_of(" \t\n");
  // Without a usable break in the first i bytes the whole text is returned, so a long unbroken
  // word may run past the width.
  if (w == std::string::npos || w == 0) return {s, ""};
  size_t nl = head.rfind('\n');
  // An earlier line break in the text wins over the last blank. The white space character at the
  // split is dropped.
  if (nl != std::string::npos && nl > 0 && nl < w) return {s.substr(0, nl), s.substr(nl + 1)};
  return {s.substr(0, w), s.substr(w + 1)};
}

// Wraps s to width w with continuation indent i (the first line is placed
// by the caller). w == 0: no wrapping.
std::string Wrap(size_t i, int w, const std::string& s) {
  // Line breaks in the usage text still need the indent to stay in their column.
  if (w == 0) return strutil::ReplaceAll(s, "\n", "\n" + std::string(i, ' '));
  long room = static_cast<long>(w) - static_cast<long>(i);
  std::string r;
  // With fewer than 24 columns beside the flag names, the text starts on a line of its own,
  // indented by 16. For i = 30 and w = 50, room is 20 and becomes 34.
  if (room < 24) {
    i = 16;
    room = static_cast<long>(w) - 16;
    r += "\n" + std::string(i, ' ');
  }
  // Still too narrow, which means w is below 40: the text is not wrapped and just its own line
  // breaks are indented.
  if (room < 24) return strutil::ReplaceAll(s, "\n", r);
  const size_t slop = 5;
  // The slop is taken off first, so a line that uses it still fits. With w = 80 and i = 30, room
  // is 50 and wrap is 45: text under 50 bytes stays whole, longer text breaks within its first 45.
  size_t wrap = static_cast<size_t>(room) - slop;
  std::string indent = "\n" + std::string(i, ' ');
  auto [first, rest] = WrapN(wrap, slop, s);
  r += strutil::ReplaceAll(first, "\n", indent);
  while (!rest.empty()) {
    auto [t, more] = WrapN(wrap, slop, rest);
    r += indent + strutil::ReplaceAll(t, "\n", indent);
    rest = std::move(more);
  }
  return r;
}

}  // namespace

// Works in two passes, because the usage column depends on the longest left part and the first
// pass must see every shown flag. Hidden flags are skipped and do not widen the column.
std::string FlagSet::FlagUsagesWrapped(int cols) const {
  struct Line {
    std::string left;
    std::string usage;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const auto& fp : Sorted()) {
    const Flag& f = *fp;
    if (f.Hidden) continue;
    std::string left;
    if (!f.Shorthand.empty() && f.ShorthandDeprecated.empty())
      left = fmt::format("  -{}, --{}", f.Shorthand, f.Name);
    else
      left = fmt::format("      --{}", f.Name);
    auto [varname, usage] = UnquoteUsage(f);
    if (!varname.empty()) left += " " + varname;
    if (!f.NoOptDefVal.empty()) {
      std::string t = TypeTag(f);
      // Shows the value used when none is given, as in `[="auto"]`. The standard `true` of a bool
      // and `+1` of a count are left out.
      if (t == "string") left += fmt::format("[=\"{}\"]", f.NoOptDefVal);
      else if (t == "bool" || t == "boolfunc") {
        if (f.NoOptDefVal != "true") left += fmt::format("[={}]", f.NoOptDefVal);
      } else if (t == "count") {
        if (f.NoOptDefVal != "+1") left += fmt::format("[={}]", f.NoOptDefVal);
      } else {
        left += fmt::format("[={}]", f.NoOptDefVal);
      }
    }
    // The extra one keeps the padding below at one space or more. For `  -h, --help`, 12 bytes
    // long, maxlen is 13 and the usage starts after 15 characters.
    maxlen = std::max(maxlen, left.size() + 1);
    if (!f.DefaultIsZeroValue()) {
      if (TypeTag(f) == "string")
        usage += fmt::format(" (default {})", strutil::Quote(f.DefValue));
      else
        usage += fmt::format(" (default {})", f.DefValue);
    }
    // MarkDeprecated also hides a flag, so one marked that way was skipped above. The note appears
    // for a flag with Deprecated set and Hidden false.
    if (!f.Deprecated.empty()) usage += fmt::format(" (DEPRECATED: {})", f.Deprecated);
    lines.push_back({std::move(left), std::move(usage)});
  }
  std::string out;
  for (const auto& l : lines) {
    // The usage column is the longest left part plus three.
    out += l.left;
    out += ' ';
    out += std::string(maxlen - l.left.size(), ' ');
    out += ' ';
    // The indent equals the width written so far on this line, so wrapped lines start under the
    // first one.
    out += Wrap(maxlen + 2, cols, l.usage);
    out += '\n';
  }
  return out;
}

}  // namespace zv::cmdtree

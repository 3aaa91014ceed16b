// The forms a released secret can take in what a run gives back: the value,
// trimmed and made valid UTF-8, in four Base64 alphabets (also at every
// alignment inside a longer stream), in hexadecimal of either case and in
// three JSON escapings. Every form is struck from the captured output and
// the final error, a cut-off tail of one is struck as partial, and an output
// directory that holds one is refused.
//
// All forms are at least 8 bytes long, so every occurrence contains a
// 4-byte gram starting at a multiple of 5 (positions p..p+4 cover any start
// of the 5 it can have): the search looks only there, in a bit table of the
// forms' grams, and checks the few candidates that pass. One pass finds the
// occurrences of every form, as a search of each form in turn would.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::execbroker {

inline constexpr size_t kMinSecretBytes = 8;
inline constexpr std::string_view kCodeSecretExposed = "exec.secret_exposed";
inline constexpr std::string_view kCodeLimitExceeded = "exec.limit_exceeded";

struct SecretForm {
  std::string name;   // the grant the form comes from
  std::string value;  // the bytes looked for
  bool fold = false;  // matched without regard to ASCII case; value is lower case
  bool operator==(const SecretForm&) const = default;
};

struct SecretSpan {
  size_t start = 0;
  size_t end = 0;
  std::string name;
  bool operator==(const SecretSpan&) const = default;
};

// Text to text: the run's output and error redactors.
using Redactor = std::function<std::string(std::string_view)>;

// A run's forms, longest first (equal lengths in byte order), with the
// index the search uses. Fixed once built.
class SecretForms {
 public:
  SecretForms() = default;
  explicit SecretForms(std::vector<SecretForm> forms);

  const std::vector<SecretForm>& list() const { return forms_; }
  bool empty() const { return forms_.empty(); }
  // Calls found(form index, start) for every occurrence of every form.
  void Occurrences(std::string_view text, const std::function<void(size_t, size_t)>& found) const;

 private:
  struct Gram {
    uint32_t form;
    uint32_t offset;  // where the gram starts in the form's value
  };
  struct Index {
    std::vector<uint64_t> bits;
    std::multimap<uint32_t, Gram> grams;
  };
  void scan(std::string_view text, bool fold, const std::function<void(size_t, size_t)>& found) const;
  std::vector<SecretForm> forms_;
  Index index_[2];  // exact, fold
};

// The forms of every value (grant name to bytes).
// Formerly `secretForms`.
SecretForms SecretFormsOf(const std::map<std::string, std::string>& values);
// v as JSON string contents: HTML-safe, plain, and plain with non-ASCII as \u.
std::vector<std::string> JsonEscapes(std::string_view v);

// Disjoint spans in ascending order, touching spans kept apart, each named
// after the first occurrence it merged (at equal starts the longer one).
std::vector<SecretSpan> FindSpans(std::string_view text, const SecretForms& forms);
// Each span replaced by "[redacted:secret:<name>]".
std::string StrikeForms(std::string_view text, const SecretForms& forms);
// A redactor striking the forms and then applying previous; previous
// itself when there are no forms.
Redactor WithSecretForms(Redactor previous, std::shared_ptr<const SecretForms> forms);
// A cut-off beginning (at least 4 bytes) of a form at the end of bytes
// replaced by "[redacted:secret:<name>:partial]".
std::string StrikeTruncatedTail(std::string_view bytes, const SecretForms& forms);
// The error with the redactor applied to its text; a changed error keeps
// its broker code and loses its cause chain.
zv::Error RedactError(const zv::Error& err, const Redactor& redactor);

// The first form (in list order) that occurs in bytes.
const SecretForm* MatchForm(std::string_view bytes, const SecretForms& forms);
// Refuses an output tree whose paths or file contents (at most budget
// bytes in all) hold a form, or that has more than 1,024 entries.
Status ScanSecretOutputs(const std::string& dir, const SecretForms& forms, int64_t budget);

}  // namespace zv::execbroker

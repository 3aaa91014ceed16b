// Screening of a kit proposal envelope before upload: valid UTF-8, exactly
// one JSON value, nesting the registry accepts, and no forbidden key
// anywhere, string values that hold JSON documents included. A refusal
// names where the problem is, never the offending value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::proposalpolicy {

inline constexpr std::string_view kInvalidCode = "proposal.invalid";

struct RefusalError {
  std::string Code;     // kInvalidCode or kForbiddenFieldCode
  std::string Path;     // "proposal", or a path into the document
  std::string Message;  // the sentence shown to the user

  // Code, ": ", Message.
  std::string Error() const;
  bool operator==(const RefusalError&) const = default;
};

// Nothing when the envelope is accepted.
std::optional<RefusalError> CheckEnvelope(std::string_view document);

}  // namespace zv::proposalpolicy

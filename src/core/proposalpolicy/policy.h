// The kit proposal policy: what the skill registry accepts in a kit proposal
// envelope and in the file content a proposal introduces. The document is
// compiled into the program and read once, when the process starts; the
// screens (envelope keys, secret rules, local paths) all read that one copy,
// so what zv refuses locally is what the registry would refuse.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::proposalpolicy {

inline constexpr std::string_view kPolicySchema = "vendra.kit-proposal-policy/v1";
inline constexpr std::string_view kEnvelopeSchema = "vendra.kit-proposal/v1";
inline constexpr std::string_view kForbiddenFieldCode = "proposal.forbidden_field";

// The members of the document the code reads; the prose members are not
// kept.
struct PolicyDocument {
  std::string schema;
  std::string envelope;
  struct {
    std::string unicodeVersion;
    long long maxKeyLength = 0;
    long long percentDecodeRounds = 0;
    std::vector<std::string> exact;
    std::vector<std::string> contains;
    std::vector<std::string> contentFields;
    std::string refusalCode;
  } forbiddenKeys;
  struct {
    std::vector<std::string> refusing;
    std::vector<std::string> passwordStems;
    std::vector<std::string> secretStems;
    std::vector<std::string> qualifiers;
    std::vector<std::string> allowedSubtrees;
    std::vector<std::string> allowedExact;
  } content;
};

// The loaded policy.
struct Rules {
  PolicyDocument doc;
  std::set<std::string, std::less<>> exactNames;
  std::set<std::string, std::less<>> contentFields;
  std::set<std::string, std::less<>> allowedExactPaths;
};

// The document compiled into this program.
std::string_view EmbeddedDocument();

// Reads and checks a policy document.
Result<Rules> Load(std::string_view document);

// Loads the embedded document into the process-wide policy and reports
// whether it loaded: an embedded document that does not load is a faulty
// build, which the build's own tests catch.
Status Init();
// The process-wide policy, loaded on first use (most runs never check a
// proposal, so a start does not pay for parsing it); a faulty embedded
// document aborts with its error.
const Rules& Policy();

// The key normalised for comparison with names and stems: at most
// maxKeyLength code points, percent-decoded (up to percentDecodeRounds
// passes), printable ASCII or fullwidth forms only, fullwidth folded, ASCII
// lower-cased, then only a-z and 0-9 kept. False when the key is refused.
bool NormalizeKey(std::string_view key, std::string* out);

// True when the key may not appear in a proposal envelope: it cannot be
// normalised, equals an exact name, or contains a stem.
bool IsForbiddenKey(std::string_view key);

enum class KeyKind { kNone = 0, kPassword = 1, kSecret = 2 };

// The kind of an assignment key in file content. Without anywhere a stem
// counts only when at most two qualifiers follow it; with it, a stem counts
// wherever it stands. A key that cannot be normalised is a secret.
KeyKind SecretKeyKind(std::string_view key, bool anywhere);

// The same on a key already normalised.
KeyKind NormalizedKeyKind(std::string_view normalized, bool anywhere);

}  // namespace zv::proposalpolicy

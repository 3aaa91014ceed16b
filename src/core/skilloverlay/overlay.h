// The overlay envelope: a change set on exactly one base tree.
//
// The envelope names its base by the tree's digest and lists at most 8,192
// file operations, strictly increasing by the raw bytes of their paths, each
// with the SHA-256 of the base file it expects where it touches one. It is
// itself named by the digest of its canonical JSON, so an envelope read,
// checked and written again keeps its name. Decoding is strict: repeated or
// unknown members (exact names, letter case included), trailing data, later
// schema versions and every malformed op are refused with a code and detail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/skilloverlay/errors.h"

namespace zv::skilloverlay {

inline constexpr std::string_view kOverlaySchema = "zolvane.skill-overlay/v1";
inline constexpr size_t kMaxOps = 8192;
// The base64 length of 256 MiB plus 1 MiB.
inline constexpr size_t kMaxEnvelopeBytes = 358962520;
inline constexpr size_t kMaxContentBytes = 33554432;
// The base64 length of 32 MiB.
inline constexpr size_t kMaxContentText = 44739244;

inline constexpr std::string_view kOpAdd = "add";
inline constexpr std::string_view kOpDelete = "delete";
inline constexpr std::string_view kOpPatch = "patch";
inline constexpr std::string_view kOpReplace = "replace";

// One file operation; an empty member counts as absent.
struct Op {
  std::string Kind;  // "op": add, delete, patch or replace
  std::string Path;
  std::string ExpectSha256;
  std::string ContentBase64;
  std::string Mode;
  std::string Patch;

  bool operator==(const Op&) const = default;
};

struct Overlay {
  std::string Schema;
  std::string BaseTreeDigest;
  std::vector<Op> Ops;

  bool IsEmpty() const { return Ops.empty(); }
  bool operator==(const Overlay&) const = default;
};

// The JSON form through the member table (empty op members left out, "ops"
// always a list).
json::Value ToJSON(const Overlay& overlay);
json::Value ToJSON(const Op& op);

// CanonicalJSON of the envelope.
Result<std::string> Encode(const Overlay& overlay);
// CanonicalDigest of the envelope: the SHA-256 of what Encode writes.
Result<std::string> Digest(const Overlay& overlay);

// Strict decoding, then Validate. *out is set once strict decoding succeeds,
// so a validation failure hands the decoded envelope back beside its error.
Status Decode(std::string_view bytes, Overlay* out);
Status Validate(const Overlay& overlay);

// The strict decoding of an envelope already read as JSON (a member of a
// larger document); context names where it stands in messages.
Status FromJson(const json::Value& v, std::string_view context, Overlay* out);

Status CheckSchema(std::string_view schema);
Status ValidateOp(const Op& op);
// Strict standard base64 with padding; CR and LF inside are skipped.
Result<std::string> DecodeContent(std::string_view path, std::string_view text);
std::string EncodeBase64(std::string_view bytes);

// The duplicate-key scan over the first JSON value of text: "duplicate JSON
// key %q" or "<what> is not JSON: %v", both overlay.invalid (malformed).
Status CheckDuplicateKeys(std::string_view text, std::string_view what);

}  // namespace zv::skilloverlay

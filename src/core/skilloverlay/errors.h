// Skill overlays: change sets on exactly one skill tree, named by digests.
//
// An overlay envelope lists file operations against one base tree, which it
// names by digest, so it can never be applied to a release it was not
// written for. The package holds the in-memory tree every operation works
// on, the envelope and its strict decoder, the line diff and unified
// patches, application, compilation from an overlay folder and the reverse
// layout, the three-way rebase with its findings, the proposals that answer
// a rebase under review, and the surface findings that flag changes a human
// should look at. Everything is computation over bytes in memory; LoadDir
// alone reads files.
//
// This header: the coded error every overlay operation reports.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/errors/error.h"
#include "base/errors/result.h"

namespace zv::skilloverlay {

// Codes.
inline constexpr std::string_view kCodeInvalid = "overlay.invalid";
inline constexpr std::string_view kCodeConflict = "overlay.conflict";
inline constexpr std::string_view kCodeUnsupportedVersion = "schema.unsupported_version";
inline constexpr std::string_view kCodeLimitExceeded = "tree.limit_exceeded";
inline constexpr std::string_view kCodeReadFailed = "tree.read_failed";
inline constexpr std::string_view kCodeUnsupportedEntry = "tree.unsupported_entry";

// Details.
inline constexpr std::string_view kDetailMalformed = "malformed";
inline constexpr std::string_view kDetailBadField = "bad_field";
inline constexpr std::string_view kDetailDuplicatePath = "duplicate_path";
inline constexpr std::string_view kDetailUnsortedOps = "unsorted_ops";
inline constexpr std::string_view kDetailNoisePath = "noise_path";
inline constexpr std::string_view kDetailUnknownOp = "unknown_op";
inline constexpr std::string_view kDetailBadBase64 = "bad_base64";
inline constexpr std::string_view kDetailBinaryPatch = "binary_patch";
inline constexpr std::string_view kDetailBadPatch = "bad_patch";
inline constexpr std::string_view kDetailPatchMismatch = "patch_mismatch";
inline constexpr std::string_view kDetailDiffLimit = "diff_limit";
inline constexpr std::string_view kDetailBaseMismatch = "base_mismatch";
inline constexpr std::string_view kDetailPathExists = "path_exists";
inline constexpr std::string_view kDetailPathMissing = "path_missing";
inline constexpr std::string_view kDetailExpectMismatch = "expect_mismatch";
inline constexpr std::string_view kDetailBinaryTarget = "binary_target";
inline constexpr std::string_view kDetailProposalStale = "proposal_stale";

// The record behind every coded overlay failure.
struct Error {
  std::string Code;
  std::string Detail;  // a snake_case word narrowing the code, or empty
  std::string Path;    // tree path or overlay-folder path concerned, or empty
  std::string message;

  // "skilloverlay: <code>[ (<detail>)][ "<path>"][: <message>]"
  std::string Text() const;
};

zv::Error MakeError(std::string_view code, std::string_view detail, std::string_view path,
                    std::string message);
// The same with a wrapped cause, kept for errors::Is.
zv::Error MakeErrorWithCause(std::string_view code, std::string_view detail,
                             std::string_view path, std::string message, zv::Error cause);

// The first overlay Error in the chain, or nullptr.
const Error* ErrorOf(const zv::Error& err);

struct CodeAndDetail {
  std::string code;
  std::string detail;
};
// The first overlay Error's code and detail; failing that, the first skill
// tree error's code with an empty detail; otherwise both empty.
CodeAndDetail CodeDetail(const zv::Error& err);

// %q of the messages: double quotes with backslash escapes.
std::string Q(std::string_view s);

}  // namespace zv::skilloverlay

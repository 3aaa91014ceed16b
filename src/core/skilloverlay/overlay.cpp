/*
 * Reads an overlay envelope from JSON text, checks it against the rules of the format and writes
 * it back in canonical form. Decode limits the size, scans for repeated keys, parses the text,
 * checks the schema, reads the members strictly and ends in Validate, which hands the ops to
 * ValidateOp. Encode and Digest both start from ToJSON, so whatever ToJSON leaves out is missing
 * from the bytes and the digest alike. Nothing is kept between calls, and the first failure ends
 * the work.
 */
#include "core/skilloverlay/overlay.h"

#include <fmt/core.h>
#include <sodium.h>

#include "base/json/prefix.h"
#include "core/skilloverlay/canonical.h"
#include "core/skilloverlay/patch.h"
#include "install/skilltree/path.h"
#include "install/skilltree/tree.h"

namespace zv::skilloverlay {
namespace {

// Tells a different version from a foreign schema. With "zolvane.skill-overlay/v2" CheckSchema
// answers unsupported version; with "other", or with this prefix and nothing after it, it answers
// bad field.
constexpr std::string_view kSchemaPrefix = "zolvane.skill-overlay/v";

zv::Error Malformed(std::string message) {
  return MakeError(kCodeInvalid, kDetailMalformed, "", std::move(message));
}

// A strict-decoding failure: what went wrong and where.
zv::Error Mismatch(std::string_view where, std::string_view what) {
  return Malformed(fmt::format("envelope does not match the schema: {}: {}", where, what));
}

// A text member; null counts as absent.
Status ReadText(const json::Value& v, std::string_view where, std::string* out) {
  // Leaves *out as it was, which is empty for a fresh Op or Overlay. A null in a required member
  // is therefore caught later, by CheckSchema, Validate or ValidateOp.
  if (v.is_null()) return {};
  if (!v.is_string()) return Mismatch(where, fmt::format("{} is not a string", json::TypeName(v)));
  *out = v.as_string();
  return {};
}

// Fills one op in place. A null item leaves the op empty and passes here; ValidateOp refuses it
// later, at the latest because an empty Kind is no known op.
Status ReadOp(const json::Value& v, std::string_view where, Op* op) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Mismatch(where, fmt::format("{} is not an object", json::TypeName(v)));
  for (const auto& [key, value] : v.as_object()) {
    std::string at = fmt::format("{}.{}", where, key);
    // Stays null unless the key matches a member name exactly, so "Mode" is refused as unknown
    // while "mode" is read.
    std::string* field = nullptr;
    if (key == "op") field = &op->Kind;
    else if (key == "path") field = &op->Path;
    else if (key == "expectSha256") field = &op->ExpectSha256;
    else if (key == "contentBase64") field = &op->ContentBase64;
    else if (key == "mode") field = &op->Mode;
    else if (key == "patch") field = &op->Patch;
    if (!field) return Mismatch(where, fmt::format("unknown member {}", Q(key)));
    ZV_TRY_STATUS(ReadText(value, at, field));
  }
  return {};
}

}  // namespace

json::Value ToJSON(const Op& op) {
  json::Object o;
  o.Append("op", op.Kind);
  o.Append("path", op.Path);
  // An absent, null or "" member all read back as empty and are left out here, so the three
  // spellings give one canonical form and one digest.
  if (!op.ExpectSha256.empty()) o.Append("expectSha256", op.ExpectSha256);
  if (!op.ContentBase64.empty()) o.Append("contentBase64", op.ContentBase64);
  if (!op.Mode.empty()) o.Append("mode", op.Mode);
  if (!op.Patch.empty()) o.Append("patch", op.Patch);
  return o;
}

json::Value ToJSON(const Overlay& overlay) {
  json::Array ops;
  ops.reserve(overlay.Ops.size());
  for (const Op& op : overlay.Ops) ops.push_back(ToJSON(op));
  json::Object o;
  o.Append("schema", overlay.Schema);
  o.Append("baseTreeDigest", overlay.BaseTreeDigest);
  o.Append("ops", json::Value(std::move(ops)));
  return o;
}

Result<std::string> Encode(const Overlay& overlay) { return CanonicalJSON(ToJSON(overlay)); }

Result<std::string> Digest(const Overlay& overlay) { return CanonicalDigest(ToJSON(overlay)); }

Status CheckDuplicateKeys(std::string_view text, std::string_view what) {
  json::DecodeOptions opts;
  opts.reject_duplicate_keys = true;
  size_t end = 0;
  // The end offset is not looked at, so bytes after the first value pass this scan. Decode leaves
  // them to the full parse that follows.
  Result<json::Value> v = json::DecodePrefix(text, &end, opts);
  if (v.ok()) return {};
  // The reader names the repeated key as a JSON string literal.
  constexpr std::string_view kDup = "json: duplicate key ";
  const std::string& msg = v.error().Message();
  // This hangs on the exact wording of the reader's message. If that wording changes, a repeated
  // key is still refused, but through the general "is not JSON" error below.
  if (msg.rfind(kDup, 0) == 0) {
    size_t keyEnd = 0;
    // Decoding the literal undoes its JSON escapes before Q quotes the key again, and the prefix
    // form tolerates message text after the literal.
    Result<json::Value> key = json::DecodePrefix(std::string_view(msg).substr(kDup.size()), &keyEnd);
    if (key.ok() && key->is_string())
      return Malformed(fmt::format("duplicate JSON key {}", Q(key->as_string())));
  }
  return MakeErrorWithCause(kCodeInvalid, kDetailMalformed, "",
                            fmt::format("{} is not JSON: {}", what, msg), v.error());
}

Status CheckSchema(std::string_view schema) {
  if (schema == kOverlaySchema) return {};
  if (schema.size() > kSchemaPrefix.size() && schema.substr(0, kSchemaPrefix.size()) == kSchemaPrefix)
    return MakeError(kCodeUnsupportedVersion, "", "",
                     fmt::format("overlay schema {} is not supported", Q(schema)));
  return MakeError(kCodeInvalid, kDetailBadField, "",
                   fmt::format("schema {} is not {}", Q(schema), kOverlaySchema));
}

// Builds a local Overlay and moves it to *out only at the end, so a failure leaves the caller's
// value untouched. It checks member names and types, not values: a null document gives an empty
// Overlay and succeeds, and a caller that needs a valid one must run Validate as well.
Status FromJson(const json::Value& v, std::string_view context, Overlay* out) {
  Overlay o;
  if (!v.is_null()) {
    if (!v.is_object())
      return Mismatch(context, fmt::format("{} is not an object", json::TypeName(v)));
    for (const auto& [key, value] : v.as_object()) {
      // The dotted place used in messages: the third op's mode is "ops[2].mode" with an empty
      // context and "overlay.ops[2].mode" under the context "overlay".
      std::string at = context.empty() ? key : fmt::format("{}.{}", context, key);
      if (key == "schema") {
        ZV_TRY_STATUS(ReadText(value, at, &o.Schema));
      } else if (key == "baseTreeDigest") {
        ZV_TRY_STATUS(ReadText(value, at, &o.BaseTreeDigest));
      } else if (key == "ops") {
        if (value.is_null()) continue;
        if (!value.is_array())
          return Mismatch(at, fmt::format("{} is not an array", json::TypeName(value)));
        const json::Array& items = value.as_array();
        // All slots exist before the loop, so each item is read straight into its own place and
        // the list keeps the order that Validate checks.
        o.Ops.resize(items.size());
        for (size_t i = 0; i < items.size(); ++i)
          ZV_TRY_STATUS(ReadOp(items[i], fmt::format("{}[{}]", at, i), &o.Ops[i]));
      } else {
        return Mismatch(context.empty() ? "envelope" : context,
                        fmt::format("unknown member {}", Q(key)));
      }
    }
  }
  *out = std::move(o);
  return {};
}

Status Decode(std::string_view bytes, Overlay* out) {
  // Checked before any parsing, so an oversized input costs no parse.
  if (bytes.size() > kMaxEnvelopeBytes)
    return MakeError(kCodeLimitExceeded, "", "",
                     fmt::format("overlay envelope exceeds {} bytes", kMaxEnvelopeBytes));
  ZV_TRY_STATUS(CheckDuplicateKeys(bytes, "envelope"));
  Result<json::Value> doc = json::Decode(bytes);
  if (!doc.ok())
    return MakeErrorWithCause(kCodeInvalid, kDetailMalformed, "",
                              fmt::format("envelope is not JSON: {}", doc.error().Message()),
                              doc.error());
  const json::Value& v = *doc;
  // Stays empty for a null document or a missing or null schema, and CheckSchema then refuses it
  // as a bad field.
  std::string schema;
  if (v.is_object()) {
    const json::Value* s = v.Get("schema");
    if (s && !s->is_null() && !s->is_string())
      return Malformed(fmt::format("envelope is not JSON: schema is {}, not a string",
                                   json::TypeName(*s)));
    if (s && s->is_string()) schema = s->as_string();
  } else if (!v.is_null()) {
    return Malformed(
        fmt::format("envelope is not JSON: the document is {}, not an object", json::TypeName(v)));
  }
  // Must come before FromJson: an envelope of another version may have members unknown here, and
  // it should be reported as an unsupported version, not as an unknown member.
  ZV_TRY_STATUS(CheckSchema(schema));
  Overlay o;
  ZV_TRY_STATUS(FromJson(v, "", &o));
  *out = o;
  return Validate(o);
}

// Repeats the schema check because it also has to hold for overlays that did not come through
// Decode.
Status Validate(const Overlay& overlay) {
  ZV_TRY_STATUS(CheckSchema(overlay.Schema));
  if (!IsTreeDigest(overlay.BaseTreeDigest))
    return MakeError(kCodeInvalid, kDetailBadField, "",
                     "baseTreeDigest is not sha256:<64 lowercase hex>");
  if (overlay.Ops.size() > kMaxOps)
    return MakeError(kCodeLimitExceeded, "", "",
                     fmt::format("overlay has more than {} ops", kMaxOps));
  for (size_t i = 0; i < overlay.Ops.size(); ++i) {
    const Op& op = overlay.Ops[i];
    if (i > 0) {
      // Comparing neighbours is enough, since a strictly increasing list holds no path twice. A
      // repeat that is not adjacent shows up as an order error: for a, b, a the third op is
      // reported as unsorted, not as a duplicate.
      const std::string& prev = overlay.Ops[i - 1].Path;
      if (op.Path == prev)
        return MakeError(kCodeInvalid, kDetailDuplicatePath, op.Path, "two ops name one path");
      if (skilltree::PathLess(op.Path, prev))
        return MakeError(kCodeInvalid, kDetailUnsortedOps, op.Path,
                         "ops are not sorted by raw path bytes");
    }
    ZV_TRY_STATUS(ValidateOp(op));
  }
  return {};
}

Status ValidateOp(const Op& op) {
  ZV_TRY_STATUS(skilltree::ValidatePath(op.Path));
  if (skilltree::IsNoise(op.Path))
    return MakeError(kCodeInvalid, kDetailNoisePath, op.Path,
                     "path is excluded noise and can never be part of a tree");
  if (!op.Mode.empty() && op.Mode != skilltree::kModeRegular &&
      op.Mode != skilltree::kModeExecutable)
    return MakeError(kCodeInvalid, kDetailBadField, op.Path,
                     fmt::format("mode {} is not 100644 or 100755", Q(op.Mode)));
  const bool add = op.Kind == kOpAdd, del = op.Kind == kOpDelete, patch = op.Kind == kOpPatch,
             replace = op.Kind == kOpReplace;
  if (!add && !del && !patch && !replace)
    return MakeError(kCodeInvalid, kDetailUnknownOp, op.Path,
                     fmt::format("op {} is not add, delete, patch or replace", Q(op.Kind)));
  // Each comparison ties a member to the kind in both directions: expectSha256 is empty exactly
  // for add, and patch is filled exactly for patch. Content and mode may be empty even for add and
  // replace, since an empty file has empty base64. A delete with only a hash passes; one that also
  // has a mode fails.
  const bool shapeOK = op.ExpectSha256.empty() == add &&
                       (op.ContentBase64.empty() || add || replace) &&
                       (op.Mode.empty() || add || replace) && op.Patch.empty() != patch;
  if (!shapeOK)
    return MakeError(kCodeInvalid, kDetailBadField, op.Path,
                     fmt::format("op {} carries the wrong fields", op.Kind));
  if (!add && !skilltree::IsLowerHex64(op.ExpectSha256))
    return MakeError(kCodeInvalid, kDetailBadField, op.Path,
                     "expectSha256 is not 64 lowercase hex characters");
  // The decoded bytes are dropped and only the error counts, so a large content is decoded in full
  // each time an op is validated.
  if (add || replace) ZV_TRY_STATUS(DecodeContent(op.Path, op.ContentBase64).error());
  // Checks only the form of the patch. Whether it fits the base file shows when ApplyHunks runs.
  if (patch) ZV_TRY_STATUS(ParsePatch(op.Path, op.Patch).error());
  return {};
}

Result<std::string> DecodeContent(std::string_view path, std::string_view text) {
  auto tooLarge = [&] {
    return MakeError(kCodeLimitExceeded, "", path,
                     fmt::format("content exceeds {} bytes", kMaxContentBytes));
  };
  // Line breaks count toward this limit though the decoder skips them, so content near the maximum
  // has to come unwrapped.
  if (text.size() > kMaxContentText) return tooLarge();
  if (text.empty()) return std::string();
  // Three bytes for each full group of four characters and three spare for a partial one: 5
  // characters get 6 bytes, so the decoder has room for whatever the text holds.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // libsodium's decoder is the strict form: padding required, unused bits
  // zero, and nothing but the ignored line breaks after the padding.
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), "\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  if (rc != 0)
    return MakeError(kCodeInvalid, kDetailBadBase64, path,
                     "contentBase64 is not strict standard base64");
  // Still needed after the text limit: 44739244 characters without padding decode to 33554433
  // bytes, one more than allowed.
  if (len > kMaxContentBytes) return tooLarge();
  out.resize(len);
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  if (bytes.empty()) return {};
  // The length libsodium reports includes the NUL it writes: 3 bytes need 5 characters here and
  // leave 4 after the cut below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace zv::skilloverlay

// The registry's canonical JSON: the one byte form a release manifest is
// signed over.
//
// Numbers stay the literal text they were read as (base/json keeps it), so
// a large integer is never rounded on its way to the signature check.
// Members are ordered by their names as UTF-16 code units, and strings are
// escaped only where JSON demands it. Integer-valued literals written with a
// fraction or exponent collapse to plain integers while they are safe
// doubles; every other literal is copied as written. This form is the
// registry's own, distinct from the kit manifests' and the vault's.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::vendrasource {

// Reads one JSON document strictly: valid UTF-8, the ordinary grammar,
// nothing but white space after the value. A repeated member name keeps its
// last value.
Result<json::Value> ParseJSON(std::string_view doc);

// The canonical bytes of a value: no white space, no trailing newline.
Result<std::string> CanonicalJSON(const json::Value& v);

// The top-level object of doc when doc is a JSON object already in
// canonical form, byte for byte.
Result<json::Object> ParseCanonical(std::string_view doc);

// The canonical bytes of obj without its top-level "signature" member
// (nested members of that name stay): what a manifest's signature covers.
Result<std::string> SigningPayload(const json::Object& obj);

// Whether a is ordered before b as sequences of UTF-16 code units, for
// valid UTF-8 a and b.
bool Utf16Less(std::string_view a, std::string_view b);

}  // namespace zv::vendrasource

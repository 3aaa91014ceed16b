// Working on JSON texts as texts: the hook manifest keeps every group and
// handler exactly as its author wrote it, so that provider-specific members
// survive a round trip, and only re-lays texts when manifests are merged.
// Every function here expects text that is already known to be valid JSON.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::hookrefs::rawjson {

// The first character of the value (after white space), or '\0' when empty.
char Kind(std::string_view text);

// The members of an object text, in order: the decoded member name and the
// exact text of its value.
std::vector<std::pair<std::string, std::string_view>> Members(std::string_view object);
// The exact texts of an array's elements, in order.
std::vector<std::string_view> Elements(std::string_view array);

// The bytes between the quotes of a string literal that holds no escape,
// no control and no non-ASCII byte: what decoding it gives, without a
// decoder. False for any other text, which must be decoded.
bool PlainString(std::string_view literal, std::string* out);

// The text without white space between tokens, with '<', '>', '&', U+2028
// and U+2029 inside strings written as \u escapes. Every other byte stays.
std::string Compact(std::string_view text);
// A compact text laid out with one member or element per line, `indent` per
// level and a space after each colon; empty objects and arrays stay {} and [].
std::string Indent(std::string_view compact, std::string_view indent);

// The text of a value re-encoded with object members in name order, no white
// space, numbers as the shortest form of their double value and strings
// escaped again. Texts that differ only in those respects get the same key;
// a text that cannot be decoded is its own key.
std::string CanonicalKey(std::string_view text);

}  // namespace zv::hookrefs::rawjson

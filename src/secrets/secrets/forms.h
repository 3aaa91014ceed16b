// The shapes in which a secret value can reappear in text: the value, its
// JSON string bodies (once and twice escaped, with and without HTML
// escaping) and, for multi-line values, the lines that look like key
// material.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::secrets {

// Shannon entropy of the byte histogram, in bits per byte (0 for empty).
double ShannonEntropy(std::string_view data);

// The text between the quotes when data is written as one JSON string.
std::string JSONStringBody(std::string_view data, bool escape_html);

// The lines of a multi-line value that look like key material (the REST of
// NAME=REST lines, or the line itself).
std::vector<std::string> KeyMaterialOf(std::string_view value);

// The released forms of a value, without duplicates: the value first, then
// the JSON bodies and key-material lines that are at least 8 bytes long with
// an entropy of at least 3.0.
std::vector<std::string> ReleasedForms(std::string_view value);

// The guard forms of a value: the value and its JSON bodies (no entropy test,
// no key-material lines), without duplicates; none for an empty value.
std::vector<std::string> GuardForms(std::string_view value);

// The redaction marker of a name.
std::string RedactionMarker(std::string_view name);

}  // namespace zv::secrets

// The schema of config.yaml and the editor directive line that names it.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "platform/jsonschema/jsonschema.h"

namespace zv::configschema {

// The schema's published address (its $id). The host is a deployment
// setting of the release site.
inline constexpr std::string_view kSchemaAddress =
    "https://releases.zolvane.dev/schemas/config/v1.json";
// A file holding this text anywhere already has a directive.
inline constexpr std::string_view kDirectivePrefix = "# yaml-language-server: $schema=";

// The schema document as embedded in the program.
extern const std::string_view kSchemaText;

// The compiled schema, parsed on the first call and shared read-only by
// every later call (thread-safe). Failures (stored for the life of the
// process): "configschema: parse embedded schema: <cause>",
// "configschema: resolve embedded schema: <cause>".
Result<const jsonschema::Schema*> Resolved();

// The directive line, with its line break.
std::string DirectiveLine();

// Puts the directive line in front of bytes that contain no directive
// anywhere; bytes with one (even naming another address) come back
// unchanged. An empty input gives the directive line alone.
std::string EnsureEditorDirective(std::string_view bytes);

}  // namespace zv::configschema

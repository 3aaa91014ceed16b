// Post bodies rendered from a template file for one channel.
//
// `content publish --template <file> --vars <json>` writes a post as a
// template in the Go-style language of engine.h. Render adds four functions
// shaped by the channel's capabilities (truncate, md2text, default, link),
// makes a missing key an error (so `default` helps with null or empty
// values, not absent ones), and cuts the output to the channel's length with
// a final "…" so that it fits exactly. The rendered body is what is
// validated, published or queued; the queue never holds templates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/contentadapters/adapter.h"

namespace zv::contenttemplate {

// vars: the decoded --vars object, absent when none was given. Failures:
// "contenttemplate: parse: ..." and "contenttemplate: execute: ...".
Result<std::string> Render(std::string_view text, const std::optional<json::Value>& vars,
                           const contentadapters::Capabilities& caps);

// The template functions, for tests and for other renderers.
std::string TruncateRunes(std::string_view text, int64_t count);

}  // namespace zv::contenttemplate

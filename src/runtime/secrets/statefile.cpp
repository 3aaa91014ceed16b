/*
 * Fixes the layout in one place; callers choose only whether the text ends in a newline.
 */
#include "runtime/secrets/statefile.h"

namespace zv::secrets {

std::string EncodeStateFile(const json::Value& doc, bool trailing_newline) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = false;
  opts.trailing_newline = trailing_newline;
  return json::Encode(doc, opts);
}

}  // namespace zv::secrets

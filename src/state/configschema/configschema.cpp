/*
 * Compiles the embedded schema at most once per process and builds or inserts the editor directive
 * line. The two halves share no state: Resolved keeps its outcome in function statics, while the
 * directive functions work only from the header's constants and their argument.
 * EnsureEditorDirective searches for the same prefix that DirectiveLine writes, so its own output
 * passes through a second call unchanged.
 */
#include "state/configschema/configschema.h"

#include <mutex>

namespace zv::configschema {

Result<const jsonschema::Schema*> Resolved() {
  // These have static storage, so the lambda below can assign them without capturing anything. The
  // two pointers are never deleted, so no destructor runs at exit and a schema pointer handed out
  // earlier stays valid through shutdown.
  static std::once_flag once;
  static const jsonschema::Schema* schema = nullptr;
  static Error* failure = nullptr;
  // Concurrent first callers wait here until the lambda finishes, so none of them sees both
  // pointers null. An early return still counts as completion: a parse or compile failure is kept
  // and never retried. Only an exception leaving the lambda would leave the flag unset and let a
  // later call try again.
  std::call_once(once, [] {
    auto doc = json::Decode(kSchemaText);
    if (!doc.ok()) {
      failure = new Error(Errorf("configschema: parse embedded schema: {}", doc.error()));
      return;
    }
    // Compilation needs a decoded document, so the parse check above must come first;
    // dereferencing doc without it would read a value that is not there.
    auto compiled = jsonschema::Schema::Compile(*doc);
    if (!compiled.ok()) {
      failure = new Error(Errorf("configschema: resolve embedded schema: {}", compiled.error()));
      return;
    }
    // Kept for the life of the process.
    schema = new jsonschema::Schema(std::move(compiled).value());
  });
  // After call_once returns, exactly one of the two pointers is set, so testing failure is enough.
  // The stored error is copied out and stays in place for the next caller.
  if (failure) return *failure;
  return schema;
}

std::string DirectiveLine() {
  // The prefix ends in "=", so the address follows it directly with no space. Both parts are
  // string views, which are turned into strings so that + can join them.
  return std::string(kDirectivePrefix) + std::string(kSchemaAddress) + "\n";
}

std::string EnsureEditorDirective(std::string_view bytes) {
  // This is a plain substring search, not a YAML parse: the prefix counts on any line, even in the
  // middle of one or inside a quoted value. The address after it is not compared, so a directive
  // that names another schema is kept.
  if (bytes.find(kDirectivePrefix) != std::string_view::npos) return std::string(bytes);
  // For example, "a: 1\n" becomes the directive line followed by "a: 1\n". The line break that
  // ends DirectiveLine is what keeps the first line of the input from becoming part of the YAML
  // comment.
  return DirectiveLine() + std::string(bytes);
}

}  // namespace zv::configschema

/*
 * Extends the built-in runtime table with further rows before anything reads it. The first
 * accepted row copies the built-in ones into a growable list that then replaces them as the table;
 * later rows join the same list.
 */
#include "platform/runtimeinfo/added.h"

#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "base/strutil/strutil.h"

namespace zv::runtimeinfo {
namespace {

// Whether name is the id or one of the aliases of row.
bool Names(const Descriptor& row, std::string_view name) {
  if (row.id == name) return true;
  for (std::string_view a : row.aliases) {
    if (a == name) return true;
  }
  return false;
}

}  // namespace

Error AddRow(const Descriptor& row) {
  if (added::table_read.load(std::memory_order_relaxed))
    return Error::New(fmt::format("runtime {}: the runtime table was read before its row was added",
                                  strutil::Quote(row.id)));
  if (row.id.empty()) return Error::New("runtime row without an id");
  const std::span<const Descriptor> rows =
      added::rows != nullptr ? std::span<const Descriptor>(*added::rows) : added::BuiltinRows();
  for (const Descriptor& d : rows) {
    // Checks the new id and each new alias against the existing ids and aliases, so a name leads
    // to one row only.
    bool taken = Names(d, row.id);
    for (std::string_view a : row.aliases) taken = taken || Names(d, a);
    if (taken)
      return Error::New(fmt::format("runtime {}: its id or an alias names the row {}",
                                    strutil::Quote(row.id), strutil::Quote(d.id)));
  }
  // Copied once, on the first accepted row. Appending can move the rows, so references to them
  // taken earlier would not stay valid.
  static std::vector<Descriptor> storage(added::BuiltinRows().begin(), added::BuiltinRows().end());
  added::rows = &storage;
  storage.push_back(row);
  return {};
}

}  // namespace zv::runtimeinfo

// The rows added after the built-in ones (AddRow), shared by the table's
// two files: table.cpp, whose Table zv reads at every run, and added.cpp,
// which only a program with a runtime of its own calls. zv adds no rows, so
// the adding stays out of the file every run keeps.
#pragma once

#include <atomic>
#include <span>
#include <vector>

#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::runtimeinfo::added {

// The built-in rows followed by the added ones; null until a row is added,
// so zv's own runs read the constant rows alone and pay nothing at
// start-up. Written only before the table is first read.
extern std::vector<Descriptor>* rows;
// Set by the first Table; AddRow refuses from then on.
extern std::atomic<bool> table_read;

// The constant rows.
std::span<const Descriptor> BuiltinRows();

}  // namespace zv::runtimeinfo::added

// Turning the top-level command table into commands of the tree.
//
// Each row is built by its subsystem's constructor when that subsystem is in
// this build, else by a placeholder with the row's use pattern, summary,
// help and the universal flags, whose run fails with exit status 1 and
// "<command>: not available in this build". A subsystem lands by adding its
// constructor to the builder table in table.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/cmdtree/command.h"
#include "cli/cmdtree/tree.h"
#include "commands/table/rows.h"

namespace zv::table {

// Builds one top-level command from the build metadata.
using Builder = std::function<std::unique_ptr<cmdtree::Command>(const cmdtree::Metadata&)>;

// The subsystem constructor for a top-level command name, or an empty
// function when that subsystem is not in this build.
Builder BuilderFor(const std::string& name);

// The placeholder of a row (and of its children, for a group).
std::unique_ptr<cmdtree::Command> BuildPlaceholder(const CommandRow& row);

// The command of a row: its subsystem's, or the placeholder. A subsystem's
// command is attached by the row's use pattern, summary and visibility and
// built only when first prepared (its flags, children or help looked at).
std::unique_ptr<cmdtree::Command> BuildRow(const CommandRow& row, const cmdtree::Metadata& meta);

// Attach the hidden ungrouped rows, then the grouped rows group by group;
// each grouped command gets its group id just before it is attached.
void AttachUngroupedChildren(cmdtree::Command& root, const cmdtree::Metadata& meta);
void AttachGroupedChildren(cmdtree::Command& root, const cmdtree::Metadata& meta);

// Points the tree builder's attach seams at this table.
void Install(cmdtree::BuildDeps& deps);

}  // namespace zv::table

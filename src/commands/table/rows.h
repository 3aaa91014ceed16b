// The top-level command table of zv: every first word of a command line, in
// the order the command tree attaches it, with its group, visibility, summary
// and help. The table is plain data; table.h turns it into commands.
#pragma once

#include <string>
#include <vector>

#include "cli/cmdtree/tree.h"
#include "cli/help/helpspec.h"

namespace zv::table {

// Group ids of the root command; the tree builder owns them and their titles.
using cmdtree::kGroupAdapters;
using cmdtree::kGroupAdvanced;
using cmdtree::kGroupDiagnostics;
using cmdtree::kGroupKits;
using cmdtree::kGroupLifecycle;

struct CommandRow {
  std::string Use;      // use pattern: the name, then its arguments
  std::string Summary;  // one-line summary
  std::string Group;    // group id; empty for ungrouped commands
  bool Hidden = false;  // absent from the help listing, still runnable by name
  help::HelpSpec Spec;
  // Subcommands, in the order they are attached. A row with children and
  // Runnable false is a pure group: it prints its help when run.
  std::vector<CommandRow> Children;
  bool Runnable = true;

  // The command's name: its use pattern up to the first space.
  std::string Name() const;
};

// The children of the root that the table supplies, in attachment order:
// the hidden ungrouped commands first, then the five groups in order. The
// tree builder's own `version`, `help` and `completion` are not in it.
const std::vector<CommandRow>& TopLevelRows();

// The one-line failure of a command whose subsystem is not in this build.
std::string NotAvailableMessage(const std::string& commandPath);

}  // namespace zv::table

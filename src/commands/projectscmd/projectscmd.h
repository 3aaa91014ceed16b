// The projects command group: list, add, remove, show and prune over the
// project registry of the product home. The commands change registry entries
// only, never anything inside a project folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/term/theme.h"
#include "platform/projectregistry/projectregistry.h"

namespace zv::projectscmd {

std::unique_ptr<cmdtree::Command> NewCmd();

// ---- The human forms, shared by pretty and plain (driven by tests) --------

// The date of an RFC 3339 text in its own offset; "-" for the zero time.
std::string FormatProjectUpdated(const std::string& ts);
// The text without its fractional seconds; the zero time for empty text.
std::string FormatProjectTime(const std::string& ts);

class ProjectsRenderer {
 public:
  explicit ProjectsRenderer(term::Theme theme) : theme_(std::move(theme)) {}
  std::string RenderList(const std::vector<projectregistry::Entry>& entries) const;
  std::string RenderShow(const projectregistry::Entry& e) const;
  std::string RenderAdded(const projectregistry::Entry& e, bool was_update) const;
  std::string RenderRemoved(const std::string& name_or_dir, bool not_found) const;

 private:
  term::Theme theme_;
};

// The prune lines: pretty with the theme's markers and styles, or plain
// with the fixed ASCII markers.
std::string RenderPrune(const std::vector<std::string>& removed, bool dry_run,
                        const term::Theme* pretty);

}  // namespace zv::projectscmd

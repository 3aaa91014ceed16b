// `zv secrets members`: the member accounts of a shared synced vault, their
// roles, and their removal (which rotates the vault key).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_views.h"
#include "secrets/secretsync/members.h"

namespace zv::secretscmd {

class MembersListVM : public SyncLinesVM {
 public:
  explicit MembersListVM(secretsync::MembersView v) : view(std::move(v)) {}
  std::string Kind() const override { return "secrets.members.list"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  secretsync::MembersView view;
};

class MembersRoleVM : public SyncLinesVM {
 public:
  explicit MembersRoleVM(secretsync::SetRoleResult r) : result(std::move(r)) {}
  std::string Kind() const override { return "secrets.members.role"; }
  json::Value Data() const override;
  std::vector<std::string> Lines() const override;
  secretsync::SetRoleResult result;
};

std::unique_ptr<cmdtree::Command> NewMembersCmd();

}  // namespace zv::secretscmd

// The owner check in front of content search: every operation of the
// content store manager runs only when the local user holds the role
// "owner" in the project, so a refused caller learns nothing about a shard,
// not even whether it exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/contentstore/contentstore.h"
#include "state/operationalstore/store.h"

namespace zv::contentaccess {

// "contentaccess: project owner required".
const Error& ErrOwnerRequired();

// The local user's membership role in a project ("" without one).
using RoleLookup =
    std::function<Result<std::string>(const ctx::Context& ctx, std::string_view project_id)>;

// The lookup over an open operational store: the local identity
// (collaboration::Resolve), then its membership role. The readers must
// outlive the lookup.
RoleLookup NewOwnerLookup(operationalstore::Readers readers);

class Service {
 public:
  // The manager stays the caller's; it must outlive the service.
  static Result<std::unique_ptr<Service>> New(contentstore::Manager* manager, RoleLookup lookup);

  std::pair<contentstore::Status, Error> Enable(const ctx::Context& ctx, std::string_view project);
  std::pair<contentstore::Status, Error> Status(const ctx::Context& ctx, std::string_view project);
  std::pair<contentstore::Status, Error> Rebuild(const ctx::Context& ctx, std::string_view project);
  Error Disable(const ctx::Context& ctx, std::string_view project);
  Result<contentstore::DeletePlan> PlanDelete(const ctx::Context& ctx, std::string_view project);
  Error ApplyDelete(const ctx::Context& ctx, std::string_view project, std::string_view plan_id);
  // Searches the projects the caller owns among those given; the others are
  // dropped without a word. None owned: ErrOwnerRequired.
  Result<contentstore::Page> Search(const ctx::Context& ctx, const std::vector<std::string>& projects,
                                    std::string_view text, int limit, std::string_view cursor);

 private:
  Service(contentstore::Manager* m, RoleLookup l) : manager_(m), lookup_(std::move(l)) {}
  // Formerly requireOwner.
  Error RequireOwner(const ctx::Context& ctx, std::string_view project);

  contentstore::Manager* manager_;
  RoleLookup lookup_;
};

}  // namespace zv::contentaccess

/*
 * Each Service method first turns the caller's context and a project into a role through lookup_,
 * and hands the call to the manager only if that role passes. The role is looked up afresh on
 * every call and nothing is cached here, so a changed role counts from the next call.
 * Single-project operations stop at the first error, while Search filters its list and goes on
 * with what is left.
 */
#include "state/contentaccess/contentaccess.h"

#include "state/collaboration/collaboration.h"

namespace zv::contentaccess {

const Error& ErrOwnerRequired() {
  static const Error e = Error::Sentinel("contentaccess: project owner required");
  return e;
}

RoleLookup NewOwnerLookup(operationalstore::Readers readers) {
  // Captures readers by value, so the returned function doesn't depend on this call's parameter.
  return [readers](const ctx::Context& ctx, std::string_view project) -> Result<std::string> {
    ZV_ASSIGN_OR_RETURN(collaboration::LocalIdentity id, collaboration::Resolve(ctx, readers));
    return readers.MembershipRole(ctx, project, id.ActorID);
  };
}

Result<std::unique_ptr<Service>> Service::New(contentstore::Manager* manager, RoleLookup lookup) {
  if (manager == nullptr) return Error::New("contentaccess: manager is required");
  if (!lookup) return Error::New("contentaccess: role lookup is required");
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Service>(new Service(manager, std::move(lookup)));
}

Error Service::RequireOwner(const ctx::Context& ctx, std::string_view project) {
  auto role = lookup_(ctx, project);
  // A failed lookup keeps its own error, distinct from a refusal.
  if (!role.ok()) return role.error();
  // The match is exact: "" and "Owner" are both refused.
  if (*role != "owner") return ErrOwnerRequired();
  return {};
}

std::pair<contentstore::Status, Error> Service::Enable(const ctx::Context& ctx,
                                                       std::string_view project) {
  if (Error e = RequireOwner(ctx, project)) return {contentstore::Status{}, e};
  return manager_->Enable(ctx, project);
}

std::pair<contentstore::Status, Error> Service::Status(const ctx::Context& ctx,
                                                       std::string_view project) {
  if (Error e = RequireOwner(ctx, project)) return {contentstore::Status{}, e};
  return manager_->GetStatus(ctx, project);
}

std::pair<contentstore::Status, Error> Service::Rebuild(const ctx::Context& ctx,
                                                        std::string_view project) {
  if (Error e = RequireOwner(ctx, project)) return {contentstore::Status{}, e};
  return manager_->Rebuild(ctx, project);
}

Error Service::Disable(const ctx::Context& ctx, std::string_view project) {
  ZV_TRY_STATUS(RequireOwner(ctx, project));
  return manager_->Disable(ctx, project);
}

Result<contentstore::DeletePlan> Service::PlanDelete(const ctx::Context& ctx,
                                                     std::string_view project) {
  ZV_TRY_STATUS(RequireOwner(ctx, project));
  return manager_->PlanDelete(ctx, project);
}

Error Service::ApplyDelete(const ctx::Context& ctx, std::string_view project,
                           std::string_view plan_id) {
  // Checked again here, since the role may have changed after PlanDelete.
  ZV_TRY_STATUS(RequireOwner(ctx, project));
  return manager_->ApplyDelete(ctx, project, plan_id);
}

Result<contentstore::Page> Service::Search(const ctx::Context& ctx,
                                           const std::vector<std::string>& projects,
                                           std::string_view text, int limit,
                                           std::string_view cursor) {
  std::vector<std::string> owned;
  for (const std::string& p : projects)
    if (!RequireOwner(ctx, p)) owned.push_back(p);
  // Also the result for an empty projects list, so the manager is never asked to search an empty
  // set.
  if (owned.empty()) return ErrOwnerRequired();
  return manager_->Search(ctx, owned, text, limit, cursor);
}

}  // namespace zv::contentaccess

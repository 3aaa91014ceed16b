// The dashboard's agent model routes: list the model each installed kit
// agent runs with, explain where it comes from, change one agent's setting
// in the user or a project configuration, and apply pending settings to the
// runtimes' own agent files. They are thin adapters over the desktop's
// AgentModelsAPI, one per route table, which picks the scope, refuses the
// runtimes whose rows gate their agent models and takes the kit lifecycle
// lock for every write; this file bounds and checks the bodies (64 KiB, no
// unknown members) and turns the facade's errors into statuses.
#pragma once

#include <memory>

#include "gui/api/agentmodels.h"
#include "state/dashboardserver/http.h"

namespace zv::dashboardroutes {

// Adds /api/agent-models, /api/agent-models/explain, /mutate and /apply.
void RegisterAgentModelRoutes(dashboardserver::Mux& mux,
                              std::shared_ptr<const api::AgentModelsAPI> facade);

// The status of a facade error: 400 for bad requests and gated runtimes,
// 404 for unknown agents and projects, 409 for conflicts and a busy kit
// lifecycle lock, 500 otherwise.
int AgentModelErrorStatus(const Error& err);

}  // namespace zv::dashboardroutes

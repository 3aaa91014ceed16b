// The dashboard's session routes: statistics across projects, and under
// /api/projects/<name>/sessions the session list of one registered project
// (whole, or a page of it with a cursor when asked for a limit or a
// cursor), one session's messages page by page and a live follow of one session as
// server-sent events; plus the credential redaction of transcripts.
//
// The records are the dashboard's snake-case spelling of the transcript
// services' summaries and messages (insight/sessions/sessionrecords.h makes them). A
// usage member appears only when its counts add up to more than zero. The follow writes "id: n"
// frames counted from 0 per stream and a closing {"event":"end"} frame when
// the follow itself ends; a client that leaves gets no closing frame. The
// summary cache is the server's, loaded when the routes are registered and
// flushed after each cached listing.
#pragma once

#include <optional>
#include <string>

#include "base/json/json.h"
#include "insight/sessions/sessions.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/sessions/stats and /api/security/session-redact.
void RegisterSessionRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

// The handler of every /api/projects/<name>/sessions path, for the
// project routes' dispatcher.
dashboardserver::Handler ProjectSessionsHandler(const dashboardserver::Config& cfg);

// The project name and session segment of a session path, or nothing when
// the path is not one ("/api/projects/<name>/sessions[/<id>[/...]]").
struct SessionPath {
  std::string Project;
  std::string Session;
};
std::optional<SessionPath> ExtractProjectSessionSegments(std::string_view path);

// The rows the routes answer with: a usage (null when the five counts add
// up to 0), a listing's summary, a message (also a follow's payload) and
// the detail document.
json::Value SessionUsageRow(const sessions::Usage& u);
json::Value SessionSummaryRow(const sessions::Summary& s);
json::Value SessionMessageRow(const sessions::Message& m);
json::Value SessionDetailDocument(const sessions::Session& s);

}  // namespace zv::dashboardroutes

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "commands/sessionscmd/sessionscmd.h"

namespace zv::sessionscmd {

json::Value SummaryJSON(const sessions::Summary& s) {
  json::Object o;
  o.Set("id", s.ID);
  o.Set("project_id", s.ProjectID);
  o.Set("started_at", s.StartedAt);
  o.Set("ended_at", s.EndedAt);
  o.Set("message_count", s.MessageCount);
  o.Set("model", s.Model);
  o.Set("duration_ms", s.DurationMs);
  o.Set("last_message_preview", s.LastMessagePreview);
  o.Set("size_bytes", s.SizeBytes);
  return json::Value(std::move(o));
}

json::Value MessageJSON(const sessions::Message& m) {
  json::Object o;
  o.Set("uuid", m.UUID);
  o.Set("type", m.Type);
  o.Set("timestamp", m.Timestamp);
  if (!m.Role.empty()) o.Set("role", m.Role);
  json::Array blocks;
  for (const sessions::ContentBlock& b : m.Content) {
    json::Object bo;
    bo.Set("type", b.Type);
    if (!b.Text.empty()) bo.Set("text", b.Text);
    if (!b.Name.empty()) bo.Set("name", b.Name);
    if (b.Input) bo.Set("input", *b.Input);
    if (b.Output) bo.Set("output", *b.Output);
    if (b.IsError) bo.Set("is_error", true);
    if (b.Truncated) bo.Set("truncated", true);
    if (!b.Encoding.empty()) bo.Set("encoding", b.Encoding);
    blocks.push_back(json::Value(std::move(bo)));
  }
  o.Set("content", json::Value(std::move(blocks)));
  if (!m.ToolName.empty()) o.Set("tool_name", m.ToolName);
  if (!m.ToolUseID.empty()) o.Set("tool_use_id", m.ToolUseID);
  if (!m.ParentToolUseID.empty()) o.Set("parent_tool_use_id", m.ParentToolUseID);
  if (!m.Model.empty()) o.Set("model", m.Model);
  return json::Value(std::move(o));
}

json::Value SessionJSON(const sessions::Session& s) {
  json::Object o;
  o.Set("id", s.ID);
  o.Set("project_id", s.ProjectID);
  o.Set("started_at", s.StartedAt);
  o.Set("model", s.Model);
  json::Array msgs;
  if (s.Messages)
    for (const sessions::Message& m : *s.Messages) msgs.push_back(MessageJSON(m));
  o.Set("messages", json::Value(std::move(msgs)));
  json::Object cur;
  cur.Set("next", s.Cursor.Next ? json::Value(*s.Cursor.Next) : json::Value());
  cur.Set("total", s.Cursor.Total);
  o.Set("cursor", json::Value(std::move(cur)));
  o.Set("parse_errors", s.ParseErrors);
  return json::Value(std::move(o));
}

std::string MessageLine(const sessions::Message& m) {
  std::string text;
  bool found = false;
  for (const sessions::ContentBlock& b : m.Content) {
    if (!b.Text.empty()) {
      text = b.Text;
      found = true;
      break;
    }
  }
  if (!found) text = m.ToolName;
  return fmt::format("{}  {:<9}  {}", TerminalSafe(m.Timestamp), TerminalSafe(m.Type),
                     TerminalSafe(text));
}

}  // namespace zv::sessionscmd

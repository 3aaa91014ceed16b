/*
 * Holds a compiled-in table of MCP servers and answers queries over it: the whole list by name,
 * one entry by name, an entry as JSON, and the question to put before adding one. Everything reads
 * the same constant table, and callers get copies, so nothing they do to an entry reaches later
 * lookups. The risk flags stored with an entry decide the wording of its question.
 */
#include "install/mcpcatalog/mcpcatalog.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"

namespace zv::mcpcatalog {
namespace {

const std::vector<Entry>& Table() {
  static const std::vector<Entry> kTable = {
      {
          "dataforseo",
          "Official DataForSEO MCP server for SEO research tools.",
          "npx",
          {"-y", "dataforseo-mcp-server@2.9.11"},
          {"DATAFORSEO_USERNAME", "DATAFORSEO_PASSWORD"},
          {
              {"ENABLED_MODULES", "Comma-separated DataForSEO module allow-list."},
              {"ENABLED_PROMPTS", "Comma-separated prompt allow-list exposed by the server."},
              {"DATAFORSEO_FULL_RESPONSE", "Return full upstream API responses when enabled."},
              {"DATAFORSEO_SIMPLE_FILTER", "Use simplified filtering behavior when enabled."},
          },
          "https://docs.dataforseo.com/v3/mcp/",
          {"billing", "third-party-exec", "data-egress"},
      },
  };
  return kTable;
}

// The service a catalog entry talks to, for the question: its description's
// first word ("DataForSEO" of "Official DataForSEO MCP server ...").
std::string ServiceName(const Entry& e) {
  // Two words are needed before the second is used: "Official DataForSEO MCP ..." gives
  // "DataForSEO", while a description that starts otherwise falls back to the entry's Name.
  std::vector<std::string> words = strutil::Fields(e.Description);
  if (words.size() >= 2 && words[0] == "Official") return words[1];
  return e.Name;
}

bool Has(const Entry& e, std::string_view flag) {
  return std::find(e.Warnings.begin(), e.Warnings.end(), flag) != e.Warnings.end();
}

}  // namespace

json::Value Entry::ToJSON() const {
  auto strings = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const std::string& s : v) a.emplace_back(s);
    return json::Value(std::move(a));
  };
  json::Array optional;
  for (const EnvDoc& d : OptionalEnv) optional.push_back(json::Object{{"key", d.Key}, {"purpose", d.Purpose}});
  json::Object o;
  o.Set("name", Name);
  o.Set("description", Description);
  o.Set("command", Command);
  o.Set("args", strings(Args));
  o.Set("requiredEnv", strings(RequiredEnv));
  o.Set("optionalEnv", json::Value(std::move(optional)));
  o.Set("docsUrl", DocsURL);
  o.Set("warnings", strings(Warnings));
  return json::Value(std::move(o));
}

std::vector<Entry> All() {
  std::vector<Entry> out = Table();
  // Sorts the copy, so table rows may be added in whatever order.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
  return out;
}

bool Lookup(std::string_view name, Entry* out) {
  // Only the query is lower-cased, so a table Name with a capital letter could not be found; "
  // DataForSEO " matches "dataforseo".
  std::string key = strutil::ToLower(strutil::TrimSpace(name));
  for (const Entry& e : Table()) {
    if (e.Name == key) {
      if (out) *out = e;
      return true;
    }
  }
  // A miss resets out, so a caller that reuses one Entry does not see the previous hit.
  if (out) *out = Entry{};
  return false;
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const Entry& e : All()) out.push_back(e.Name);
  return out;
}

std::string ConfirmPrompt(const Entry& e) {
  std::string service = ServiceName(e);
  std::vector<std::string> risks;
  if (Has(e, "third-party-exec")) {
    risks.push_back(e.Command == "npx" ? "execute a pinned third-party npx package"
                                       : "execute a pinned third-party package");
  }
  if (Has(e, "data-egress")) risks.push_back("send MCP tool traffic to " + service);
  if (Has(e, "billing")) risks.push_back("may incur " + service + " billing");
  std::string what;
  for (size_t i = 0; i < risks.size(); ++i) {
    // With three risks the separators are ", " before the second and ", and " before the third; a
    // single risk gets none.
    if (i > 0) what += i + 1 == risks.size() ? ", and " : ", ";
    what += risks[i];
  }
  // An entry with none of the three flags still gets a full sentence, such as "will start npx".
  if (what.empty()) what = "start " + e.Command;
  return fmt::format("Adding known MCP server {} will {}.\nDocs: {}\nProceed? [y/N]: ",
                     strutil::Quote(e.Name), what, e.DocsURL);
}

}  // namespace zv::mcpcatalog

#include "cli/help/helpspec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/strutil/strutil.h"

namespace zv::help {

namespace {

bool Allowed(std::span<const std::string_view> words, const std::string& v) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

std::string JoinWords(std::span<const std::string_view> words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

}  // namespace

Error AgentContract::Validate() const {
  std::vector<std::string> problems;
  struct Enumerated {
    const char* key;
    const std::string* value;
    std::span<const std::string_view> allowed;
  };
  const Enumerated members[] = {
      {"riskTier", &RiskTier, vocab::kRiskTier},
      {"preview", &Preview, vocab::kPreview},
      {"confirmation", &Confirmation, vocab::kConfirmation},
      {"snapshot", &Snapshot, vocab::kRequirement},
      {"network", &Network, vocab::kRequirement},
      {"auth", &Auth, vocab::kRequirement},
      {"inputFraming", &InputFraming, vocab::kInputFraming},
      {"outputFraming", &OutputFraming, vocab::kOutputFraming},
  };
  for (const Enumerated& m : members) {
    if (m.value->empty() || Allowed(m.allowed, *m.value)) continue;
    problems.push_back(fmt::format("{}={} (allowed: {})", m.key, strutil::Quote(*m.value),
                                   JoinWords(m.allowed)));
  }
  if ((OutputFraming == "protocol") == Protocol.empty()) {
    problems.push_back("protocol must be set exactly when outputFraming is protocol");
  }
  if (Mutates.has_value() && !*Mutates && !RiskTier.empty() && RiskTier != "read-only") {
    problems.push_back(
        fmt::format("mutates=false contradicts riskTier={}", strutil::Quote(RiskTier)));
  }
  if (RiskTier == "read-only" && Mutates.value_or(false)) {
    problems.push_back("riskTier=read-only contradicts mutates=true");
  }
  for (const std::string& kind : OutputKinds) {
    if (strutil::TrimSpace(kind).empty()) problems.push_back("outputKinds contains an empty kind");
  }
  if (problems.empty()) return {};
  return Error::New("invalid agent contract: " + strutil::Join(problems, "; "));
}

const std::vector<ExitCode>& HelpSpec::ExitRows() const {
  static const std::vector<ExitCode> kNone;
  return ExitCodes ? *ExitCodes : kNone;
}

const std::vector<ExitCode>& DefaultExitCodes() {
  static const std::vector<ExitCode> kRows = {
      {0, "success"},
      {1, "command failure"},
      {2, "invalid flags or arguments"},
  };
  return kRows;
}

bool IsDefaultExitCodes(const std::vector<ExitCode>& rows) { return rows == DefaultExitCodes(); }

json::Value ToJSON(const AgentContract& c) {
  json::Object o;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o.Set(key, v);
  };
  auto tri = [&](const char* key, const std::optional<bool>& v) {
    if (v) o.Set(key, *v);
  };
  tri("mutates", c.Mutates);
  text("riskTier", c.RiskTier);
  tri("idempotent", c.Idempotent);
  text("preview", c.Preview);
  text("confirmation", c.Confirmation);
  text("snapshot", c.Snapshot);
  text("network", c.Network);
  text("auth", c.Auth);
  tri("longRunning", c.LongRunning);
  text("inputFraming", c.InputFraming);
  text("outputFraming", c.OutputFraming);
  if (!c.OutputKinds.empty()) {
    json::Array kinds;
    for (const std::string& k : c.OutputKinds) kinds.emplace_back(k);
    o.Set("outputKinds", std::move(kinds));
  }
  text("protocol", c.Protocol);
  return o;
}

json::Value ToJSON(const HelpSpec& s) {
  json::Object o;
  o.Set("details", s.Details);
  if (!s.Examples.empty()) {
    json::Array ex;
    for (const std::string& e : s.Examples) ex.emplace_back(e);
    o.Set("examples", std::move(ex));
  }
  if (!s.Effects.empty()) o.Set("effects", s.Effects);
  if (!s.Output.empty()) o.Set("output", s.Output);
  if (!s.ExitRows().empty()) {
    json::Array rows;
    for (const ExitCode& r : s.ExitRows()) {
      rows.emplace_back(json::Object{{"code", r.Code}, {"meaning", r.Meaning}});
    }
    o.Set("exitCodes", std::move(rows));
  }
  if (s.Agent) o.Set("agent", ToJSON(*s.Agent));
  return o;
}

namespace {

Error Mismatch(std::string_view field, const json::Value& v, std::string_view want) {
  return Error::New(
      fmt::format("json: cannot decode {} into field {} of type {}", json::TypeName(v), field, want));
}

// Decoders follow the usual JSON conventions of the stored form: a null
// member counts as absent.
Error ReadText(const json::Object& o, std::string_view key, std::string_view field,
               std::string* out) {
  const json::Value* v = o.Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Mismatch(field, *v, "string");
  *out = v->as_string();
  return {};
}

Error ReadTri(const json::Object& o, std::string_view key, std::string_view field,
              std::optional<bool>* out) {
  const json::Value* v = o.Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return Mismatch(field, *v, "bool");
  *out = v->as_bool();
  return {};
}

Error ReadTexts(const json::Object& o, std::string_view key, std::string_view field,
                std::vector<std::string>* out) {
  const json::Value* v = o.Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Mismatch(field, *v, "[]string");
  for (const json::Value& e : v->as_array()) {
    if (!e.is_string()) return Mismatch(field, e, "string");
    out->push_back(e.as_string());
  }
  return {};
}

Error ReadContract(const json::Value& v, AgentContract* c) {
  if (!v.is_object()) return Mismatch("HelpSpec.agent", v, "AgentContract");
  const json::Object& o = v.as_object();
  ZV_TRY_STATUS(ReadTri(o, "mutates", "AgentContract.mutates", &c->Mutates));
  ZV_TRY_STATUS(ReadText(o, "riskTier", "AgentContract.riskTier", &c->RiskTier));
  ZV_TRY_STATUS(ReadTri(o, "idempotent", "AgentContract.idempotent", &c->Idempotent));
  ZV_TRY_STATUS(ReadText(o, "preview", "AgentContract.preview", &c->Preview));
  ZV_TRY_STATUS(ReadText(o, "confirmation", "AgentContract.confirmation", &c->Confirmation));
  ZV_TRY_STATUS(ReadText(o, "snapshot", "AgentContract.snapshot", &c->Snapshot));
  ZV_TRY_STATUS(ReadText(o, "network", "AgentContract.network", &c->Network));
  ZV_TRY_STATUS(ReadText(o, "auth", "AgentContract.auth", &c->Auth));
  ZV_TRY_STATUS(ReadTri(o, "longRunning", "AgentContract.longRunning", &c->LongRunning));
  ZV_TRY_STATUS(ReadText(o, "inputFraming", "AgentContract.inputFraming", &c->InputFraming));
  ZV_TRY_STATUS(ReadText(o, "outputFraming", "AgentContract.outputFraming", &c->OutputFraming));
  ZV_TRY_STATUS(ReadTexts(o, "outputKinds", "AgentContract.outputKinds", &c->OutputKinds));
  ZV_TRY_STATUS(ReadText(o, "protocol", "AgentContract.protocol", &c->Protocol));
  return {};
}

Error ReadExitCodes(const json::Value& v, std::vector<ExitCode>* rows) {
  if (!v.is_array()) return Mismatch("HelpSpec.exitCodes", v, "[]ExitCode");
  for (const json::Value& e : v.as_array()) {
    if (!e.is_object()) return Mismatch("HelpSpec.exitCodes", e, "ExitCode");
    ExitCode row;
    if (const json::Value* code = e.Get("code"); code && !code->is_null()) {
      int64_t n = 0;
      if (!code->is_number()) return Mismatch("ExitCode.code", *code, "int");
      if (!code->GetInt64(&n) || n < INT32_MIN || n > INT32_MAX) {
        return Error::New(
            fmt::format("json: cannot decode number {} into field ExitCode.code of type int",
                        code->number_text()));
      }
      row.Code = static_cast<int>(n);
    }
    ZV_TRY_STATUS(ReadText(e.as_object(), "meaning", "ExitCode.meaning", &row.Meaning));
    rows->push_back(std::move(row));
  }
  return {};
}

}  // namespace

Result<HelpSpec> HelpSpecFromJSON(std::string_view text) {
  auto decoded = json::Decode(text);
  if (!decoded.ok()) return decoded.error();
  const json::Value& v = *decoded;
  if (!v.is_object()) return Mismatch("HelpSpec", v, "HelpSpec");
  const json::Object& o = v.as_object();
  HelpSpec s;
  ZV_TRY_STATUS(ReadText(o, "details", "HelpSpec.details", &s.Details));
  ZV_TRY_STATUS(ReadTexts(o, "examples", "HelpSpec.examples", &s.Examples));
  ZV_TRY_STATUS(ReadText(o, "effects", "HelpSpec.effects", &s.Effects));
  ZV_TRY_STATUS(ReadText(o, "output", "HelpSpec.output", &s.Output));
  if (const json::Value* rows = o.Find("exitCodes"); rows && !rows->is_null()) {
    std::vector<ExitCode> parsed;
    ZV_TRY_STATUS(ReadExitCodes(*rows, &parsed));
    s.ExitCodes = std::move(parsed);
  }
  if (const json::Value* agent = o.Find("agent"); agent && !agent->is_null()) {
    AgentContract c;
    ZV_TRY_STATUS(ReadContract(*agent, &c));
    s.Agent = std::move(c);
  }
  return s;
}

std::string LongDescription(const HelpSpec& spec, bool runnable) {
  std::string out = spec.Details;
  if (!spec.Effects.empty()) out += "\n\nEffects:\n  " + spec.Effects;
  if (!spec.Output.empty()) out += "\n\nOutput:\n  " + spec.Output;
  const std::vector<ExitCode>& rows = spec.ExitRows();
  if (runnable && !rows.empty()) {
    out += "\n\nExit status:\n";
    if (IsDefaultExitCodes(rows)) {
      out += "  0 success, 1 command failure, 2 invalid flags or arguments";
    } else {
      for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += "\n";
        out += fmt::format("  {:<2}  {}", rows[i].Code, rows[i].Meaning);
      }
    }
  }
  return out;
}

std::string ExampleText(const HelpSpec& spec) {
  std::string out;
  for (size_t i = 0; i < spec.Examples.size(); ++i) {
    if (i > 0) out += "\n";
    out += "  " + spec.Examples[i];
  }
  return out;
}

}  // namespace zv::help

/*
 * Turns an invocation request into one supervised run of the program, and the program's error
 * output into readable messages. Adapter::Stream gathers the program, the working folder and the
 * prompt file, builds the command line with RunArguments and hands the result to the framework as
 * a SuperviseSpec. The decoder in that spec uses ErrorEnvelopeMessage to recognize error objects.
 * The model and agent settings are read from the environment for each run.
 */
#include "adapters/opencode/runner.h"

#include <cstdlib>

#include "adapters/framework/registry.h"
#include "adapters/opencode/installable.h"
#include "adapters/opencode/program.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"

namespace zv::opencode {

namespace {

// A text member, absent or null counting as empty; false for another type.
bool TextMember(const json::Value& object, std::string_view key, std::string* out) {
  const json::Value* v = framework::FoldMember(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->as_string();
  return true;
}

}  // namespace

// A member of the wrong type rejects the whole envelope, even when another member holds usable
// text. {"type":"error","error":{"name":"E","data":{"message":"quota"}}} gives "quota"; with
// "data":"quota" it gives none.
std::optional<std::string> ErrorEnvelopeMessage(const json::Value& object) {
  std::string type;
  if (!TextMember(object, "type", &type) || type != "error") return std::nullopt;
  const json::Value* error = framework::FoldMember(object, "error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  std::string name, message, data_message;
  if (!TextMember(*error, "name", &name) || !TextMember(*error, "message", &message))
    return std::nullopt;
  if (const json::Value* data = framework::FoldMember(*error, "data");
      data != nullptr && !data->is_null()) {
    if (!data->is_object() || !TextMember(*data, "message", &data_message)) return std::nullopt;
  }
  for (const std::string* m : {&data_message, &message, &name})
    if (!m->empty()) return *m;
  return std::nullopt;
}

std::shared_ptr<procx::LineDecoder> NewLineDecoder() {
  return std::make_shared<framework::JSONLineDecoder>("opencode", ErrorEnvelopeMessage);
}

std::vector<std::string> RunArguments(int major_version, const std::string& prompt_path) {
  std::vector<std::string> args{"run"};
  // Major version 1 gets "run --format json ...", version 2 and later "run --standalone --format
  // json ...".
  if (major_version >= 2) args.push_back("--standalone");
  args.insert(args.end(), {"--format", "json"});
  if (std::string model = env::Trimmed("ZOLVANE_OPENCODE_MODEL"); !model.empty())
    args.insert(args.end(), {"--model", model});
  if (std::string agent = env::Trimmed("ZOLVANE_OPENCODE_AGENT"); !agent.empty())
    args.insert(args.end(), {"--agent", agent});
  args.insert(args.end(), {"Follow the instructions in the attached file.", "--file", prompt_path});
  return args;
}

framework::Capabilities Adapter::Capabilities() const {
  return opencode::Installable().Capabilities();
}

Result<std::string> Adapter::ResolveBinary() const {
  // The qualified name reaches the namespace's function; a bare ResolveBinary would be this method
  // again.
  return ProgramOr([] { return opencode::ResolveBinary(); });
}

Result<framework::EventReceiver> Adapter::Stream(const ctx::Context& ctx,
                                                 const framework::InvokeRequest& req) {
  ZV_ASSIGN_OR_RETURN(std::string program, ResolveBinary());
  ZV_ASSIGN_OR_RETURN(std::string cwd, framework::WorkingFolder("opencode"));
  // The prompt file is written last of the three, so a missing program or working folder returns
  // before any file exists.
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<framework::PromptFile> prompt,
                      framework::PromptFile::Write("opencode", req.Prompt));
  procx::SuperviseSpec spec;
  spec.program = program;
  spec.args = ArgsOr(RunArguments(DetectMajorVersion(), prompt->path()));
  spec.cwd = cwd;
  if (!req.ExtraEnv.empty())
    spec.env = framework::EnvironmentWith(framework::SanitizeTrimmedEntries(req.ExtraEnv));
  spec.prefix = "opencode";
  spec.stdout_label = "streaming-json";
  spec.decoder = NewLineDecoder();
  spec.drain = procx::DrainStyle::kOneGrace;
  spec.classify_start = framework::StartFailure(framework::StartWording::kParenthesized,
                                                ErrBackendMissing(), "opencode", program);
  // The prompt file is handed on with the spec because the arguments hold only its path, and the
  // program reads it after this method returns.
  return framework::StartWithPromptFile(ctx, std::move(prompt), std::move(spec));
}

}  // namespace zv::opencode

// The hidden `version` command.
#include <fmt/format.h>

#include "base/io/writer.h"
#include "cli/cmdtree/tree.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"

namespace zv::cmdtree {

namespace {

// The compiler that built the executable: a short label and its version.
struct Toolchain {
  std::string label;
  std::string version;
};

// Clang also defines __GNUC__, so its own macro has to be tested first or a clang build would be
// labelled gcc.
Toolchain BuildToolchain() {
#if defined(__clang__)
  return {"clang", fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__)};
#elif defined(__GNUC__)
  return {"gcc", fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__)};
#else
  return {"c++", std::to_string(__cplusplus)};
#endif
}

// Holds everything the three output forms need, copied in at construction. JSON and pretty output
// carry all the fields; plain output has the version alone.
class VersionVM : public render::ViewModel {
 public:
  explicit VersionVM(const Metadata& m) : meta_(m), toolchain_(BuildToolchain()) {}

  Result<json::Value> ToJSON() const override {
    json::Object data;
    data.Set("version", meta_.Version);
    data.Set("commit", meta_.Commit);
    // Label and version are joined into one string, such as "gcc 13.2.0".
    data.Set("compiler", toolchain_.label + " " + toolchain_.version);
    data.Set("date", meta_.Date);
    return render::WrapJSON("version", json::Value(std::move(data))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write("zv " + meta_.Version + "\n"); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override {
    // With the defaults for empty metadata this reads like "zv dev (commit: none, built: unknown,
    // gcc: 13.2.0)".
    return out.Write(fmt::format("zv {} (commit: {}, built: {}, {}: {})\n", meta_.Version,
                                 meta_.Commit, meta_.Date, toolchain_.label, toolchain_.version));
  }

 private:
  Metadata meta_;
  Toolchain toolchain_;
};

}  // namespace

// Expects metadata that has been through NormalizeMetadata, since empty fields are not filled in
// here and would be printed as they are.
std::unique_ptr<Command> NewVersionCmd(const Metadata& normalized) {
  auto cmd = std::make_unique<Command>("version", "Print version information");
  cmd->Hidden = true;
  // Adds the flags that FromCmd reads back when the command runs.
  flags::RegisterUniversal(*cmd);
  Metadata meta = normalized;
  // Captures a copy of the metadata, because the command outlives this call and a captured
  // reference to the parameter could dangle.
  cmd->Run = [meta](Command& c, const std::vector<std::string>&) -> Error {
    flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    return r->Render(VersionVM(meta));
  };
  help::HelpSpec spec;
  spec.Details =
      "Print the version, the source commit, the build date and the compiler the executable "
      "was built with.";
  spec.Examples = {"zv version", "zv version --json"};
  spec.Effects = "Read-only. Emits version metadata to stdout.";
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::cmdtree

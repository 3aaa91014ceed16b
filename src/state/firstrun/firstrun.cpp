/*
 * Checks for a provider key before a command runs and, where prompting is allowed, asks whether to
 * run setup. CheckAPIKeyAvailable returns at once when the gate is off or ApiKeyConfigured finds a
 * key in the environment or in config.yaml. The file is scanned line by line, not parsed as YAML.
 */
#include "state/firstrun/firstrun.h"

#include <cstdlib>
#include <string>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"

namespace zv::firstrun {
namespace {

bool EnvSet(const char* name) { return !env::Get(name).empty(); }

bool EnvIs(const char* name, std::string_view want) {
  const std::optional<std::string> v = env::Lookup(name);
  return v && want == *v;
}

std::string_view StripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// An unreadable file counts as having no key.
bool ConfigHasKey(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return false;
  for (const std::string& raw : strutil::Split(*data, "\n")) {
    std::string_view line = strutil::TrimSpace(raw);
    if (!strutil::HasPrefix(line, "anthropic_api_key") &&
        !strutil::HasPrefix(line, "openai_api_key"))
      continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = StripQuotes(strutil::TrimSpace(line.substr(colon + 1)));
    // Quotes go first, then the trailing comment. For `"" # none` the strip leaves ` # none`, the
    // cut leaves one blank, and the line does not count as a key.
    v = v.substr(0, v.find('#'));
    if (!strutil::TrimSpace(v).empty()) return true;
  }
  return false;
}

}  // namespace

const Error& ErrNoAPIKey() {
  static const Error e = Error::Sentinel("firstrun: no API key configured; run 'zv setup'");
  return e;
}

const Error& ErrDeclined() {
  static const Error e = Error::Sentinel("firstrun: user declined to run setup");
  return e;
}

bool ApiKeyConfigured() {
  if (EnvSet("ANTHROPIC_API_KEY") || EnvSet("OPENAI_API_KEY")) return true;
  std::string path;
  const std::string zv_home = env::ProductHome();
  if (zv_home.empty()) return false;
  path = pathx::Join({zv_home, "config.yaml"});
  return ConfigHasKey(path);
}

Error CheckAPIKeyAvailable(bool no_interactive, bool json, bool quiet, std::istream& in,
                           io::Writer& out, io::Writer& err_out) {
  (void)out;
  // The switch is tested first, so a disabled gate does not read the configuration.
  if (EnvIs("ZV_DISABLE_FIRSTRUN_GATE", "1") || ApiKeyConfigured()) return {};
  const bool non_interactive = no_interactive || json || quiet || EnvIs("CI", "1");
  if (non_interactive) {
    (void)err_out.Write("[!] No API key configured. Run 'zv setup' or set ANTHROPIC_API_KEY.\n");
    return ErrNoAPIKey();
  }
  (void)err_out.Write(
      "[!] No API key configured. Zolvane needs a provider key to run this command.\n");
  (void)err_out.Write("    Run 'zv setup' now? [Y/n]: ");
  std::string line;
  // End of input with nothing typed is a refusal, while an empty line falls through as the default
  // yes.
  if (!std::getline(in, line) && line.empty()) return ErrDeclined();
  // Input with CRLF endings leaves a carriage return behind; removing it makes a bare Enter an
  // empty line again.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> words = strutil::Fields(line);
  // An answer must be one word: `yes please` declines.
  if (words.size() > 1) return ErrDeclined();
  if (words.size() == 1) {
    std::string answer = strutil::ToLower(strutil::TrimSpace(words[0]));
    if (answer != "y" && answer != "yes") return ErrDeclined();
  }
  // Setup is not started from here: the caller reports the missing key.
  return ErrNoAPIKey();
}

}  // namespace zv::firstrun

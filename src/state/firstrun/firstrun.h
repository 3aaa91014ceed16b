// The first-run gate: before a skill goes to an agent that needs a provider
// key, check that one is configured and, when prompting is allowed, offer
// `zv setup`. The caller's flags and CI decide whether it may prompt; it
// makes no terminal test of its own.
#pragma once

#include <istream>

#include "base/errors/error.h"
#include "base/io/writer.h"

namespace zv::firstrun {

// "firstrun: no API key configured; run 'zv setup'"
const Error& ErrNoAPIKey();
// "firstrun: user declined to run setup"
const Error& ErrDeclined();

// No error when a key is configured or the gate is off
// (ZV_DISABLE_FIRSTRUN_GATE=1). Otherwise it writes its notice (and, when
// interactive, the prompt) to err_out, reads one answer from in, and fails
// with ErrDeclined or ErrNoAPIKey. `out` is not written.
Error CheckAPIKeyAvailable(bool no_interactive, bool json, bool quiet, std::istream& in,
                           io::Writer& out, io::Writer& err_out);

// ANTHROPIC_API_KEY or OPENAI_API_KEY is set, or the user's config.yaml has
// a non-empty anthropic_api_key or openai_api_key line.
// Formerly apiKeyConfigured.
bool ApiKeyConfigured();

}  // namespace zv::firstrun

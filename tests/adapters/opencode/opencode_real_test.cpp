// The OpenCode runner against the real, pinned OpenCode program
// (scripts/setup-runtimes.sh), offline: its model provider is a loopback
// OpenAI-compatible stand-in that streams a fixed answer and keeps the last
// request, so the test sees that OpenCode read the prompt file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "adapters/opencode/program.h"
#include "adapters/opencode/runner.h"
#include "platform/procx/procx.h"
#include "support/agent_programs.h"
#include "support/agent_standins.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::opencode {
namespace {

// Serves /v1/chat/completions on a free loopback port (written to argv[1])
// and keeps each request body in argv[2].
constexpr const char* kProvider = R"PY(
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[2], "ab") as f: f.write(body + b"\n")
        req = json.loads(body or b"{}")
        self.send_response(200)
        base = {"id": "c1", "created": 1, "model": "stub-model"}
        if not req.get("stream"):
            self.send_header("Content-Type", "application/json"); self.end_headers()
            self.wfile.write(json.dumps(dict(base, object="chat.completion", choices=[{"index": 0,
                "message": {"role": "assistant", "content": "title"}, "finish_reason": "stop"}],
                usage={"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2})).encode())
            return
        self.send_header("Content-Type", "text/event-stream"); self.end_headers()
        def ev(d): self.wfile.write(("data: " + json.dumps(d) + "\n\n").encode()); self.wfile.flush()
        chunk = dict(base, object="chat.completion.chunk")
        ev(dict(chunk, choices=[{"index": 0, "delta": {"role": "assistant", "content": "stub "}, "finish_reason": None}]))
        ev(dict(chunk, choices=[{"index": 0, "delta": {"content": "answer"}, "finish_reason": None}]))
        ev(dict(chunk, choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}],
                usage={"prompt_tokens": 5, "completion_tokens": 2, "total_tokens": 7}))
        self.wfile.write(b"data: [DONE]\n\n")
s = HTTPServer(("127.0.0.1", 0), H)
with open(sys.argv[1] + ".tmp", "w") as f: f.write(str(s.server_address[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
s.serve_forever()
)PY";

std::string OpenCodeProgram() {
  std::string p = zv::testing::FindAgentProgram("ZV_TEST_OPENCODE", "opencode-pinned-not-on-path");
  if (!p.empty()) return p;
  p = zv::testing::SourceDir() + "/tools/runtimes/node_modules/opencode-linux-x64/bin/opencode";
  return ::access(p.c_str(), X_OK) == 0 ? p : "";
}

TEST(OpenCodeReal, RunsAPromptAgainstALoopbackProvider) {
  const std::string program = OpenCodeProgram();
  if (program.empty()) GTEST_SKIP() << "the pinned OpenCode is not installed (scripts/setup-runtimes.sh)";
  auto python = procx::LookPath("python3");
  if (!python.ok()) GTEST_SKIP() << "python3 is needed for the loopback provider";
  zv::testing::ScopedHome home;
  zv::testing::TempDir work, tmp;
  zv::testing::ScopedEnv env;
  const std::string portfile = tmp.Join("port"), requests = tmp.Join("requests");
  zv::testing::WriteFile(tmp.Join("provider.py"), kProvider);
  procx::RunSpec provider;
  provider.program = *python;
  provider.args = {tmp.Join("provider.py"), portfile, requests};
  provider.timeout = std::chrono::minutes(5);
  Result<procx::Child> server = procx::Start(ctx::Context::Background(), provider);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  ASSERT_TRUE(zv::testing::AppearsWithin(portfile));
  const std::string port = zv::testing::ReadFile(portfile);

  zv::testing::WriteFile(
      work.Join("opencode.json"),
      R"({"autoupdate": false, "share": "disabled", "model": "stub/stub-model",
          "provider": {"stub": {"npm": "@ai-sdk/openai-compatible", "name": "Stub",
            "options": {"baseURL": "http://127.0.0.1:)" + port + R"(/v1", "apiKey": "x"},
            "models": {"stub-model": {"name": "Stub"}}}}})");
  env.Set("TMPDIR", tmp.path());
  env.Set("OPENCODE_DISABLE_AUTOUPDATE", "1");
  env.Set("OPENCODE_DISABLE_LSP_DOWNLOAD", "1");
  env.Set("ZOLVANE_OPENCODE_MODEL", "stub/stub-model");
  env.Unset("ZOLVANE_OPENCODE_AGENT");
  env.Set("ZOLVANE_OPENCODE_BIN", program);
  char was[4096];
  ASSERT_NE(::getcwd(was, sizeof was), nullptr);
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  // As a shell's cd would: OpenCode takes its project folder from PWD.
  env.Set("PWD", work.path());

  // The pinned OpenCode is 1.x, as its --version tells. The process-wide
  // detection may have run already in this test binary, so the version
  // read here is passed on through the override.
  procx::RunSpec version;
  version.program = program;
  version.args = {"--version"};
  Result<procx::RunOutput> v = procx::Run(ctx::Context::Background(), version);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  // What OpenCode said goes with a failure: a first start in a new home can
  // fail for reasons of its own, and the log is all CI leaves behind.
  ASSERT_TRUE(v->ok()) << "exit " << v->exit_code << " signal " << v->signal << "\nout: " << v->out
                       << "\nerr: " << v->err;
  ASSERT_EQ(ParseMajorVersion(v->out), std::optional<int>(1)) << v->out;
  env.Set("ZOLVANE_OPENCODE_MAJOR", "1");
  Adapter runner;
  Result<framework::EventReceiver> run =
      runner.Stream(ctx::Context::Background(), {"Reply with the word banana-7731.", {}, {}});
  ASSERT_EQ(::chdir(was), 0);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  std::string text, errors;
  int code = -1;
  while (auto e = run->Receive()) {
    if (e->Kind == "stdout") text += e->Data;
    if (e->Kind == "stderr" || e->Kind == "error") errors += e->Data;
    if (e->Kind == "done") code = e->ExitCode;
  }
  EXPECT_EQ(code, 0) << errors;
  EXPECT_NE(text.find("\"type\":\"text\""), std::string::npos) << text;
  EXPECT_NE(text.find("stub answer"), std::string::npos) << text;
  // OpenCode sent the prompt file's text to the provider.
  EXPECT_NE(zv::testing::ReadFile(requests).find("banana-7731"), std::string::npos);
}

}  // namespace
}  // namespace zv::opencode

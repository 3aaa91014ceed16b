// The zv side and the reference side of bench/relay-write.sh, in one run:
// a home with `items` synced secrets relays `rounds` "set" calls from the
// python loopback peer (each checked, written and synced by one cycle
// against the stand-in vault), and the same home does what the relayed set
// stands for locally, `rounds` times: the store's write of a new value (as
// `zv secrets set` makes it) and one sync cycle (as `zv secrets sync now`
// runs it) against the same stand-in, half of them before the relayed sets
// and half after, so a passing load blurs both sides alike. A bare
// WebSocket echo through the same peer is printed for what the transport
// alone costs; then CheckRelayWrite alone.
//
//   zv_relay_write_bench <items> <rounds> <relay_peer.py>
//
// Prints the median of each side in milliseconds and the ratio against the
// local pair; exits 1 when it is over the goal (not in smoke mode).
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/json/json.h"
#include "platform/procx/procx.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/inputtools.h"
#include "secrets/secretsync/relayclient.h"
#include "secrets/secretsync/relaywrite.h"
#include "secrets/secretsync/secrettools.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv {
namespace {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
const ctx::Context kBG = ctx::Context::Background();

[[noreturn]] void die(const std::string& what) {
  std::cerr << "relay_write bench: " << what << "\n";
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class Tokens : public secretsync::RelayTokens {
 public:
  std::string Audience() override { return "http://127.0.0.1"; }
  void Invalidate(std::string_view, std::string_view) override {}
  Result<std::string> Token(const ctx::Context&, std::string_view) override { return std::string("t"); }
};

std::vector<double> echoRounds(const std::string& port, int rounds) {
  boost::asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::websocket::stream<tcp::socket> ws(ioc);
  boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
  ws.handshake("127.0.0.1:" + port, "/echo");
  const std::string msg(200, 'x');
  std::vector<double> out;
  beast::flat_buffer buf;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ws.write(boost::asio::buffer(msg));
    ws.read(buf);
    buf.consume(buf.size());
    out.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  ws.close(beast::websocket::close_code::normal);
  return out;
}

int run(int items, int rounds, const std::string& peer) {
  testing::ScopedHome home;
  testing::SeededVault v(home.zolvane_home());
  v.SeedItems(items);
  auto opened = v.Open(kBG);
  if (!opened.ok()) die(opened.error().Message());
  secretsync::Engine& e = **opened;
  secretsync::Report r;
  if (Error err = e.SyncOnce(kBG, {}, r)) die(err.Message());
  const std::string name = testing::SeededVault::SeedName(v.revisions.begin()->first);
  std::vector<double> locals;
  auto localPairs = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string value = "local" + std::to_string(locals.size());
      const auto start = std::chrono::steady_clock::now();
      if (Error err = v.store->Set(kBG, name, value, "cli")) die(err.Message());
      secretsync::Report cycle;
      if (Error err = e.SyncOnce(kBG, {}, cycle)) die(err.Message());
      locals.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  };
  localPairs(rounds / 2);

  testing::TempDir dir;
  const std::string call =
      R"({"args":{"name":")" + name +
      R"(","value":"x"},"call_id":"","caller":{"client_id":"bench","grant_id":"g","scopes":["vault-mcp:write"]},)" +
      R"("deadline_ms":60000,"tool":"set","type":"call","v":1,"vault_id":")" + v.vaultID + R"("})";
  testing::WriteFile(dir.Join("script.json"),
                     R"({"mode":"bench","rounds":)" + std::to_string(rounds) + R"(,"call":)" + call + "}");
  procx::RunSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {peer, dir.Join("script.json"), dir.Join("log.jsonl"), dir.Join("port")};
  spec.timeout = procx::kNoTimeout;
  auto child = procx::Start(kBG, spec);
  if (!child.ok()) die(child.error().Message());
  for (int i = 0; i < 400 && ::access(dir.Join("port").c_str(), F_OK) != 0; ++i) ::usleep(25000);
  const std::string port = testing::ReadFile(dir.Join("port"));

  secretsync::EngineSyncer syncer(e);
  secretsync::RelaySecretTools tools;
  tools.store = v.store.get();
  tools.sync = &syncer;
  secretsync::RelayConfig c;
  c.Origin = "http://127.0.0.1:" + port;
  c.DeviceID = e.cfg.DeviceID;
  c.VaultID = v.vaultID;
  c.SignSeed = v.self.SignSeed;
  Tokens tokens;
  c.Tokens = &tokens;
  c.Handler = &tools;
  c.Values = [](const ctx::Context&) -> Result<std::optional<secrets::ValueGuard>> {
    return std::optional<secrets::ValueGuard>();
  };
  c.Audit = [](const ctx::Context&, std::string_view, std::string_view,
               std::string_view) -> Result<secretsync::RelayAuditFinisher> {
    return secretsync::RelayAuditFinisher([](std::string_view) { return Error(); });
  };
  auto relay = ctx::WithCancel(kBG);
  std::thread t([&] { secretsync::RunRelay(relay.ctx, c); });
  std::vector<double> sets;
  for (int i = 0; i < 6000 && sets.empty(); ++i) {
    std::ifstream in(dir.Join("log.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto ev = json::Decode(line);
      if (!ev.ok() || ev->GetString("kind") != "bench_done") continue;
      for (const json::Value& x : ev->Get("times")->as_array()) {
        double d = 0;
        x.GetDouble(&d);
        sets.push_back(d);
      }
    }
    if (sets.empty()) ::usleep(50000);
  }
  relay.cancel();
  t.join();
  if (sets.empty()) die("the relayed sets did not finish");
  localPairs(rounds - rounds / 2);
  const std::vector<double> echoes = echoRounds(port, rounds);

  std::vector<double> checks;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (Error err = secretsync::CheckRelayWrite(kBG, e, name, false, 0, false)) die(err.Message());
    checks.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  (void)e.Close();
  const double set = median(sets) * 1000, local = median(locals) * 1000, echo = median(echoes) * 1000,
               check = median(checks) * 1000;
  const double ratio = local > 0 ? set / local : 0;
  std::cout << "items " << items << "\n"
            << "relay_set_round_trip_ms " << set << "\n"
            << "local_set_and_sync_now_ms " << local << "\n"
            << "bare_echo_round_trip_ms " << echo << " (the transport alone)\n"
            << "ratio " << ratio << " (relayed set over the local set and sync; goal <= 1.5)\n"
            << "check_relay_write_ms " << check << " (goal <= 20)\n";
  const char* smoke = std::getenv("ZV_BENCH_SMOKE");
  if (smoke && std::string(smoke) == "1") return 0;
  return ratio <= 1.5 && check <= 20 ? 0 : 1;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: zv_relay_write_bench <items> <rounds> <relay_peer.py>\n";
    return 2;
  }
  return zv::run(std::atoi(argv[1]), std::atoi(argv[2]), argv[3]);
}

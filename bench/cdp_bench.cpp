// DevTools round trips: Runtime.evaluate("1") in a page session of a real headless chromium, one
// command after another, through our client and through a node client over the same kind of
// pipes (bench/cdp_pipe_client.js, driving a browser of its own started the same way) in the same
// run. Counters: round trips per second of each and their ratio (ours / node's).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "browser/cdp.hpp"
#include "support/child_process.hpp"
#include "support/headless_chromium.hpp"
#include "support/io_runner.hpp"

namespace {

using Value = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Passed to the script as its count. The script's 200 warm-up commands come on top and are not
// timed.
constexpr int kNodeRoundTrips = 3000;

constexpr const char* kNodeClient = R"(
const [chrome, count] = [process.argv[1], Number(process.argv[2])];
const Client = require(process.env.QVN_PIPE_CLIENT);
const ws = new Client(chrome);
let next = 0;
const pending = new Map();
const send = (method, params, sessionId) => new Promise((resolve, reject) => {
  const id = ++next;
  pending.set(id, { resolve, reject });
  const m = { id, method, params };
  if (sessionId) m.sessionId = sessionId;
  ws.send(JSON.stringify(m));
});
ws.onmessage = (ev) => {
  const m = JSON.parse(typeof ev.data === 'string' ? ev.data : ev.data.toString());
  const p = m.id !== undefined && pending.get(m.id);
  if (!p) return;
  pending.delete(m.id);
  if (m.error) p.reject(new Error(m.error.message)); else p.resolve(m.result);
};
ws.onopen = async () => {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  for (let i = 0; i < 200; i++) await send('Runtime.evaluate', { expression: '1' }, sessionId);
  const t0 = performance.now();
  for (let i = 0; i < count; i++) await send('Runtime.evaluate', { expression: '1' }, sessionId);
  const seconds = (performance.now() - t0) / 1000;
  console.log(JSON.stringify({ rps: count / seconds, client: 'pipe' }));
  process.exit(0);
};
)";

// The browser, our connection to it and the node figure, kept for the whole run. The client is
// declared after the runner whose executor it uses, so this reference to it is dropped first.
struct Fixture {
  qvn::test::HeadlessChromium chrome;
  qvn::test::IoRunner io;
  std::shared_ptr<qvn::CdpClient> client;
  std::string session;
  double node_rps = 0;
  std::string node_client;

  Fixture() {
    auto connected = qvn::CdpClient::open(chrome.take_pipe(), io.executor());
    if (!connected) throw std::runtime_error(connected.error());
    client = connected->client;
    const auto target = io.run(client->send("Target.createTarget", Value{{"url", "about:blank"}}));
    // With flatten set, the page session shares the browser's connection and is addressed by a
    // session id on each command, which is why round_trips takes one.
    const auto attached =
        io.run(client->send("Target.attachToTarget", Value{{"targetId", (*target)["targetId"]}, {"flatten", true}}));
    session = (*attached)["sessionId"].get<std::string>();
    // Runs once, before our side is timed, so the two clients are not measured at the same moment.
    measure_node();
  }

  void measure_node() {
    qvn::test::ChildProcess node({"node", "--experimental-websocket", "--no-warnings", "-e", kNodeClient,
                                  qvn::test::chromium_wrapper(), std::to_string(kNodeRoundTrips)},
                                 {"QVN_PIPE_CLIENT=" + std::string(QVN_SOURCE_DIR) + "/bench/cdp_pipe_client.js"});
    // The limit covers node and browser start, warm-up and the timed commands. Without a figure
    // there is no ratio to report, so the set-up fails.
    const auto line = node.read_line(std::chrono::seconds(60));
    if (!line) throw std::runtime_error("node client gave no figure");
    const auto figure = Value::parse(*line);
    node_rps = figure["rps"].get<double>();
    node_client = figure["client"].get<std::string>();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The client is taken by reference and must outlive the coroutine. The session and parameters are
// taken by value, so they live in its frame even when the caller passes temporaries. A failed
// command is left out of the result but does not stop the loop.
asio::awaitable<int> round_trips(qvn::CdpClient& client, std::string session, Value params, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    const auto reply = co_await client.send("Runtime.evaluate", params, session);
    if (reply) ++ok;
  }
  co_return ok;
}

// One iteration is a batch of 200 commands, so the time the library prints is per batch. Batching
// also spreads the cost of entering the runner over 200 round trips.
void BM_EvaluateRoundTrips(benchmark::State& state) {
  auto& f = fixture();
  const int batch = 200;
  f.io.run(round_trips(*f.client, f.session, Value{{"expression", "1"}}, batch));  // warm-up
  double seconds = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int ok = f.io.run(round_trips(*f.client, f.session, Value{{"expression", "1"}}, batch));
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    // A short batch would count failed commands as round trips, so the run ends here without
    // setting counters.
    if (ok != batch) {
      state.SkipWithError("a round trip failed");
      return;
    }
    done += batch;
  }
  // For example, 10 batches are 2000 round trips, and over 0.5 s that is 4000 per second.
  const double ours = static_cast<double>(done) / seconds;
  state.SetLabel("node client: " + f.node_client);
  state.counters["ours_rps"] = ours;
  state.counters["node_rps"] = f.node_rps;
  state.counters["ratio"] = ours / f.node_rps;
}
// The library may call the function several times to reach three seconds. The static fixture keeps
// the browser and the node figure across those calls.
BENCHMARK(BM_EvaluateRoundTrips)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();

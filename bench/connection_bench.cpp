// Small `read` requests through a real folder connection to the fake bridge service, beside a
// bare WebSocket echo over the same kind of loopback connection to the same server. Each reports
// requests per second and the median and 99th-percentile round trip in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "conn/connection.hpp"
#include "conn/runtime.hpp"
#include "core/core.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Sorts the samples in place and picks percentiles by index, without interpolation. The item count
// is set first, so a run without samples still reports zero items.
void report(benchmark::State& state, std::vector<double>& micros) {
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // With 200 samples this is index 198, and the median above is index 100. With a single sample
  // both are index 0.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// The runtime is declared before the core and the connection, which use its blocking pool and
// executor, so it is destroyed after them. The temporary folder goes last.
void BM_ToolReadThroughConnection(benchmark::State& state) {
  qvn::test::TempDir dir;
  dir.write("small.txt", std::string(512, 'x'));
  auto made = qvn::runtime::host_runtime();
  std::unique_ptr<qvn::HostRuntime> runtime = std::move(*made);
  auto core = qvn::BridgeCore::create({dir.str(), 15000, {}}, runtime->blocking_pool());
  // The key must match the bearer header that the connection sends below.
  qvn::test::FakeBridge bridge(std::string("key"));

  qvn::ConnectionOptions options;
  options.server_url = bridge.http_url();
  options.folder_device_id = "bench";
  options.label = "bench";
  options.bridge_core = std::make_shared<const qvn::BridgeCore>(std::move(*core));
  options.headers = [] {
    return qvn::Expected<std::vector<qvn::Header>>(std::vector<qvn::Header>{{"Authorization", "Bearer key"}});
  };
  options.connector = *qvn::NetConnector::create();
  auto connection = qvn::BridgeConnection::create(std::move(options), runtime->executor());
  connection.connect();
  // Waits for the session to be up, so connecting and greeting are not part of the first sample.
  if (!bridge.wait_hello(0)) {
    state.SkipWithError("no session");
    return;
  }

  std::vector<double> micros;
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The next request goes out only after the previous result, so each sample is one full round
    // trip with nothing queued behind it. The counter gives every request its own id: r0, r1 and
    // so on.
    bridge.send_exec({{"reqId", "r" + std::to_string(n++)}, {"kind", "read"}, {"path", "small.txt"}});
    const auto result = bridge.next_result();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!result) {
      state.SkipWithError("no result");
      break;
    }
  }
  report(state, micros);
}
// The thread that times mostly waits while other threads work, so rates are based on wall time and
// not on its processor time.
BENCHMARK(BM_ToolReadThroughConnection)->UseRealTime();

// The baseline: blocking writes and reads on one thread, with no folder connection or file read
// behind them.
void BM_BareWebSocketEcho(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  qvn::test::FakeBridge bridge(std::string("key"));
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), bridge.port()});
  // Turns off Nagle's algorithm, so a small frame is not held back to wait for an acknowledgement.
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  // Has to be set before the handshake, because it adds the key to the upgrade request.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.insert("Authorization", "Bearer key"); }));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);

  // About the size of a read request and its answer.
  const std::string message = json{{"type", "echo"}, {"reqId", "r0"}, {"kind", "read"}, {"path", "small.txt"},
                                   {"pad", std::string(400, 'x')}}.dump();
  boost::beast::flat_buffer buffer;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    ws.write(asio::buffer(message));
    ws.read(buffer);
    // read() appends to the buffer, so without this the old answers would pile up and it would
    // grow with each iteration.
    buffer.consume(buffer.size());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros);
}
BENCHMARK(BM_BareWebSocketEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

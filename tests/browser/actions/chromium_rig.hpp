#pragma once
// The rig of the tests that drive a real headless chromium through the run context: one browser
// and one fixture web server for the whole test program (its tests run in one process, which
// ends them through a global test environment), and per test a task with a tab of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "browser/browser_host.hpp"
#include "browser/ctx.hpp"
#include "browser/local_browser.hpp"
#include "support/headless_chromium.hpp"
#include "support/io_runner.hpp"
#include "support/page_server.hpp"
#include "support/temp_dir.hpp"

namespace qvn::test {

inline BrowserEnv test_env(std::uint64_t timeout_ms) {
  BrowserEnv env = headless_env();
  env.timeout_ms = timeout_ms;
  env.extract_ready_ms = timeout_ms;
  return env;
}

// One web server for the whole program (its tests run in one process), and two local browsers on
// profiles of their own: a patient one with the default step limit, which every action that should
// succeed uses, so that none of them depends on a page answering quickly on a busy machine, and a
// quick one with a short step limit for the cases that wait for the limit to pass (an element never
// found, a navigation that does not finish). The quick one is launched when first asked for.
class Shared {
 public:
  static constexpr std::uint64_t kPatientMs = 20000;
  static constexpr std::uint64_t kTimeoutMs = 3000;

  static Shared& get() {
    static Shared* shared = new Shared();  // ended by the test program's environment, before exit
    return *shared;
  }
  static void end() {
    delete &get();
  }

  test::PageServer& pages() { return pages_; }
  test::IoRunner& io() { return io_; }
  const std::shared_ptr<LocalBrowser>& browser(bool quick = false) { return quick ? quick_ : patient_; }

 private:
  Shared()
      : patient_(LocalBrowser::for_profile_with_host((profile_ / "patient-profile").string(), test_env(kPatientMs),
                                                     std::make_shared<ChromeHost>())),
        quick_(LocalBrowser::for_profile_with_host((profile_ / "quick-profile").string(), test_env(kTimeoutMs),
                                                   std::make_shared<ChromeHost>())) {}
  ~Shared() {
    io_.run(patient_->dispose());
    io_.run(quick_->dispose());
  }

  test::TempDir profile_;
  test::PageServer pages_{"browser/pages"};
  test::IoRunner io_;
  std::shared_ptr<LocalBrowser> patient_;
  std::shared_ptr<LocalBrowser> quick_;
};

// One test's task: its own tab in the shared browser, closed when the test ends; actions run
// through a fresh run context.
class Rig {
 public:
  // `task` tells apart two tasks of one test; `quick` puts the task on the browser with the short
  // step limit.
  explicit Rig(std::string_view task = "", bool quick = false)
      : key_(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + std::string(task)),
        quick_(quick) {}
  ~Rig() { io().run(shared().browser(quick_)->close_task(key_)); }

  // A run context, as a run of the task makes it (the task's tab made or found first); the site
  // policy allows 127.0.0.1 unless another is given.
  std::unique_ptr<Ctx> ctx(std::optional<UploadResolver> upload = std::nullopt, ArtifactSaver save = nullptr,
                           std::vector<UploadApproval> uploads = {}, SitePolicy policy = SitePolicy{{"127.0.0.1"}, {}}) {
    const auto& local = shared().browser(quick_);
    auto started = io().run(local->run_now(key_, std::nullopt));
    if (!started) throw std::runtime_error("run_now: " + started.error());
    client_ = started->client;
    Ctx::Parts parts{std::move(policy),
                     {},
                     std::move(uploads),
                     local,
                     client_,
                     started->tab,
                     key_,
                     local->scheduler()->stop_check(),
                     BrowserRunOptions{std::nullopt, std::move(save), std::nullopt, std::move(upload)}};
    return std::make_unique<Ctx>(std::move(parts));
  }

  Obj run(Ctx& ctx, nlohmann::json action, std::uint64_t i = 0, std::optional<std::string> step = std::nullopt) {
    return io().run(ctx.run_simple(std::move(action), i, std::move(step)));
  }
  // Runs the action and gives its record's JSON text.
  std::string text(Ctx& ctx, nlohmann::json action, std::uint64_t i = 0) { return run(ctx, std::move(action), i).to_json_string(); }

  void open(Ctx& ctx, std::string_view path) {
    const Obj record = run(ctx, nlohmann::json{{"type", "goto"}, {"url", pages().url(path)}});
    ASSERT_TRUE(record.truthy("ok")) << record.to_json_string();
  }
  // Evaluates in the run's world within the step limit, or within `limit_ms` where a test's own
  // setup needs longer on a busy machine.
  nlohmann::json eval(Ctx& ctx, std::string expression, std::optional<std::uint64_t> limit_ms = std::nullopt) {
    auto outcome = io().run(limit_ms ? ctx.eval(std::move(expression), *limit_ms) : ctx.eval(std::move(expression)));
    if (!outcome) return nlohmann::json("error: " + outcome.error());
    return *outcome ? **outcome : nlohmann::json("undefined");
  }

  static Shared& shared() { return Shared::get(); }
  test::PageServer& pages() { return shared().pages(); }
  test::IoRunner& io() { return shared().io(); }
  LocalBrowser& browser() { return *shared().browser(quick_); }
  // The step limit of the task's browser.
  std::uint64_t limit_ms() const { return quick_ ? Shared::kTimeoutMs : Shared::kPatientMs; }
  CdpClient& client() { return *client_; }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  bool quick_;
  std::shared_ptr<CdpClient> client_;
};

// A loopback port nothing listens on.
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

inline std::string head(std::uint64_t i, std::string_view type) {
  return R"({"i":)" + std::to_string(i) + R"(,"type":")" + std::string(type) + "\"";
}

}  // namespace qvn::test

/*
 * Runs a host's message loop from its first idle status to the closing of its browser. The
 * discovery task that run spawns reports back through the same queue as the commands, and
 * App::handle dispatches each message by its type. Folders requested before the addresses are
 * known wait in pending_, move to staged_ in on_ready and are connected by run through
 * connect_next. Confirmation requests stay in open_ under a number until an answer or the shutdown
 * settles them. Once start_shutdown has set shutdown_at_, each wait for a message races that time;
 * when it passes, run calls finish_shutdown and leaves the loop.
 */
#include "host/app.hpp"

#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fault.hpp"
#include "base/timeout.hpp"
#include "conn/http_get.hpp"
#include "conn/runtime.hpp"
#include "conn/transport.hpp"
#include "core/core.hpp"
#include "core/core_browser.hpp"

namespace qvn {

namespace asio = boost::asio;

namespace {

// A failure is returned as a value and kept in connector_, so the App is built even when the
// network connector is not.
ConnectorResult system_connector() {
  auto made = NetConnector::create();
  if (!made) return unexpected(std::move(made.error()));
  return std::shared_ptr<Connector>(std::move(*made));
}

// Discovery and the host-name lookup run side by side; the loop learns both at once.
asio::awaitable<void> find_endpoints(std::string server, serve::Tx tx, std::string hostname_program) {
  using namespace asio::experimental::awaitable_operators;
  // The && operator completes when both lookups have, so a slow host name also holds back Ready,
  // and with it the folders in pending_.
  auto [found, name] = co_await (app::discover(std::move(server)) && host::hostname(std::move(hostname_program)));
  tx.send_msg(msg::Ready{std::move(found.bridge_url), std::move(found.web_url), found.discovered, std::move(name)});
}

// The next message, or nothing once the armed shutdown timer has fired first.
asio::awaitable<std::optional<std::optional<Msg>>> next_message(serve::Rx& rx, const App& app) {
  // The outer optional is empty when the deadline won, the inner one when the queue has closed;
  // run ends differently for each. The deadline is a fixed point in time, so messages do not
  // extend it: with a grace of 100 ms and a message handled at 60 ms, the next wait has 40 ms
  // left.
  if (const auto at = app.shutdown_at()) co_return co_await timeout::race(*at, rx.receive());
  co_return co_await rx.receive();
}

}  // namespace

// Members are initialised in the order of their declaration, connector_ before options_, so
// options.connector is still intact when it is tested and called. Moving options_ above connector_
// in the class would break this.
App::App(Emit emit, serve::Tx tx, std::shared_ptr<const Host> host, HostRuntime& runtime, AppOptions options)
    : connector_(options.connector ? options.connector() : system_connector()),
      emit_(std::move(emit)),
      tx_(std::move(tx)),
      host_(std::move(host)),
      runtime_(runtime),
      options_(std::move(options)) {}

void App::handle(Msg message) {
  std::visit(
      [this](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::Command>) {
          on_command(std::move(m.command));
        } else if constexpr (std::is_same_v<M, msg::Ready>) {
          on_ready(std::move(m));
        } else if constexpr (std::is_same_v<M, msg::Confirm>) {
          on_confirm(std::move(m));
        } else {
          // An approval notice carries nothing that is needed here, because the count is taken
          // afresh from roots_.
          emit_approved_count();
        }
      },
      std::move(message));
}

void App::on_command(HostCommand command) {
  std::visit(
      [this](auto&& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, host_command::SetKey>) {
          secret_->set(std::move(c.key));
        } else if constexpr (std::is_same_v<C, host_command::Connect>) {
          // Until ready_ is set there is no address to connect to, so the folder queues in the
          // order of the requests.
          if (ready_)
            connect(c.folder);
          else
            pending_.push_back(std::move(c.folder));
        } else if constexpr (std::is_same_v<C, host_command::Disconnect>) {
          disconnect(c.folder);
        } else if constexpr (std::is_same_v<C, host_command::Answer>) {
          answer(c.id, c.answer);
        } else if constexpr (std::is_same_v<C, host_command::ClearAutoApprove>) {
          for (const auto& core : roots_.cores()) core->clear_auto_approve();
        } else if constexpr (std::is_same_v<C, host_command::BrowserUserControl>) {
          roots_.browser_control(c.user);
          emit_.emit(host_event::browserControl{c.user});
        } else if constexpr (std::is_same_v<C, host_command::StopBrowser>) {
          for (const auto& core : roots_.cores()) core->stop_browser();
          emit_.emit(host_event::browserStopped{});
        } else {
          // This only arms the timer; the loop goes on handling messages until it fires.
          start_shutdown();
        }
      },
      std::move(command));
}

void App::on_ready(msg::Ready ready) {
  // bridge_url is copied because ready_ takes it next, while web_url is only reported and can be
  // moved.
  emit_.emit(host_event::endpoints{ready.bridge_url, std::move(ready.web_url), ready.discovered});
  ready_ = ReadyData{std::move(ready.bridge_url), std::move(ready.host_name)};
  // The loop connects them one by one (connect_next) before it takes the next message.
  staged_ = std::exchange(pending_, {});
}

// True means that a folder was taken, not that more are left: two staged folders give true, true,
// false, and run yields after each true.
bool App::connect_next() {
  if (staged_.empty()) return false;
  const std::string folder = std::move(staged_.front());
  staged_.pop_front();
  connect(folder);
  return true;
}

void App::on_confirm(msg::Confirm confirm) {
  // start_shutdown has already emptied open_, and refusing here without a number or an event keeps
  // it empty through the grace period.
  if (shutdown_at_) {
    confirm.responder.send(ConfirmAnswer::Refuse);
    return;
  }
  // Numbers start at 1 and are not reused, so a late answer to a settled request cannot reach a
  // newer one.
  const std::uint64_t id = ++last_id_;
  open_.emplace(id, std::move(confirm.responder));
  emit_.emit(event::confirm(id, std::move(confirm.request.command), std::move(confirm.request.task_id),
                            std::move(confirm.request.base), std::move(confirm.folder), host_->sandbox));
}

void App::answer(std::uint64_t id, ConfirmAnswer answer) {
  const auto it = open_.find(id);
  // An unknown number is ignored: the request was already answered, or refused by the shutdown.
  if (it == open_.end()) return;
  auto responder = std::move(it->second);
  open_.erase(it);
  responder.send(answer);
}

void App::refuse_open() {
  auto open = std::exchange(open_, {});
  for (auto& [id, responder] : open) responder.send(ConfirmAnswer::Refuse);
}

void App::emit_approved_count() const { emit_.emit(host_event::autoApprove{roots_.approved_count()}); }

void App::start_shutdown() {
  // A repeated request keeps the first deadline, so it cannot prolong the shutdown.
  if (shutdown_at_) return;
  refuse_open();
  shutdown_at_ = std::chrono::steady_clock::now() + options_.shutdown_grace;
}

void App::finish_shutdown() {
  refuse_open();
  disconnect(std::nullopt);
}

asio::awaitable<void> App::dispose_browser() {
  // The local pointer keeps the core alive while the disposal is awaited, although the member is
  // already empty. A second call finds null and does nothing.
  const std::shared_ptr<const BridgeCore> core = std::exchange(browser_core_, nullptr);
  if (!core || !core->browser()) co_return;
  const std::shared_ptr<BrowserSlot> browser = core->browser();
  auto disposing = browser->dispose();
  co_await std::move(disposing);
}

namespace app {

asio::awaitable<int> run(std::string server, std::shared_ptr<const Host> host, Emit emit, serve::Tx tx, serve::Rx rx,
                         HostRuntime& runtime, AppOptions options) {
  emit.emit(event::status_global(event::kIdleText, "idle"));
  // tx and the program's name are copied here, since the App takes over the originals just below.
  fault::spawn(runtime.executor(), find_endpoints(std::move(server), tx, options.hostname_program));
  {
    // The App has a scope of its own so that it is destroyed before the receiver is given up.
    App app(emit, std::move(tx), std::move(host), runtime, std::move(options));
    for (;;) {
      auto next = co_await next_message(rx, app);
      if (!next) {
        app.finish_shutdown();
        break;
      }
      if (!*next) break;  // every sender gone: nothing more can come
      app.handle(std::move(**next));
      // Between two folders the runtime runs what the last one started (its connection's first
      // steps), so that with many folders the first is not held up by building all the others.
      while (app.connect_next()) {
        const auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
      }
    }
    // Both ways out of the loop lead here, so the browser is also disposed of when the queue
    // closed without a shutdown.
    co_await app.dispose_browser();
  }
  { const serve::Rx gone = std::move(rx); }
  co_return 0;
}

asio::awaitable<ServerEndpoints> discover(std::string server) {
  auto fetcher = HttpFetcher::create();
  if (fetcher) {
    auto found = co_await endpoints::discover_endpoints(*fetcher, server);
    if (found) co_return std::move(*found);
  }
  // Discovery failed before any fetch: both addresses at the origin, or as entered.
  const std::string origin = endpoints::normalize_server_address(server).value_or(server);
  co_return ServerEndpoints{origin, origin, false};
}

}  // namespace app
}  // namespace qvn

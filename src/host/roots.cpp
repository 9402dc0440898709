/*
 * Connects folders to the bridge server and takes them down again. App::connect resolves a folder
 * to its real path, builds a tool core, pairs it with a connection in a Root and stores that under
 * the real path; App::disconnect takes the Root out and retires it. The callbacks given to the
 * core and the connection hold copies and shared pointers, not the App or the Root, so they stay
 * valid after the folder has left the list. Retirement reaches the connection through the `wanted`
 * flag and the ClosedSignal, which the Root shares with those callbacks.
 */
#include "host/roots.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fault.hpp"
#include "browser/local_browser.hpp"
#include "browser/road.hpp"
#include "conn/connection.hpp"
#include "conn/device_id.hpp"
#include "conn/runtime.hpp"
#include "core/core.hpp"
#include "core/js/node_path.hpp"
#include "host/app.hpp"

namespace qvn {

namespace asio = boost::asio;

namespace {

constexpr const char* kLabelSeparator = " \u00B7 ";

// The tool core's question to the user, through the host loop; a loop that is gone, or that drops
// the question, refuses.
asio::awaitable<ConfirmAnswer> ask_loop(serve::Tx tx, std::string folder, ConfirmRequest request) {
  auto [responder, reply] = OneShot<ConfirmAnswer>::make(ConfirmAnswer::Refuse);
  // The result needs no check: a message that cannot be queued is destroyed with its responder,
  // and `reply` then yields the Refuse given to make().
  tx.send_msg(msg::Confirm{std::move(request), std::move(folder), std::move(responder)});
  co_return co_await reply.receive();
}

// A connection's status under its folder. Once the folder is retired its connection no longer
// speaks for it: a late status would describe the old connection under the folder's name (after a
// replacement, the new one's). Closing and going idle still end the retire wait.
void on_status(const Emit& emit, const std::string& folder, const std::atomic<bool>& wanted, ClosedSignal& closed,
               const Status& status) {
  Event event = event::status_root(folder, status);
  if (wanted.load()) emit.emit(std::move(event));
  if (status.kind == StatusKind::closed || status.kind == StatusKind::idle) closed.notify();
}

}  // namespace

// --- Secret ---

std::string Secret::get() const {
  std::lock_guard lock(mutex_);
  return key_;
}

void Secret::set(std::string key) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
}

// --- ClosedSignal, Root, Roots ---

ClosedSignal::ClosedSignal(const asio::any_io_executor& executor)
    : strand_(asio::make_strand(executor)), timer_(strand_) {}

// Posting to the strand keeps `closed_` and `timer_` single-threaded, and the captured pointer
// keeps the signal alive until the handler has run. Cancelling a timer nobody waits on does
// nothing, so `closed_` is what a later hold() goes by. A second notice changes nothing.
void ClosedSignal::notify() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    self->timer_.cancel();
  });
}

// hold() runs on the same strand as the notices, so none can slip in between its check of
// `closed_` and the start of its wait.
void ClosedSignal::drop_when_closed(BridgeConnection connection, std::chrono::milliseconds limit) {
  fault::spawn(strand_, hold(std::move(connection), limit));
}

// Runs on the strand. The signal outlives the frame: the frame holds the connection, whose status
// callback holds the signal.
asio::awaitable<void> ClosedSignal::hold(BridgeConnection connection, std::chrono::milliseconds limit) {
  const auto self = shared_from_this();
  if (!closed_) {
    timer_.expires_after(limit);
    boost::system::error_code ignored;
    // Expiry and cancellation both lead to the drop, so the error is not looked at. With a limit
    // of 2000 ms, a notice after 300 ms ends the wait at about 300 ms; without one it lasts the
    // full 2000 ms.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // Coroutine parameters outlive the locals. Moved into a local declared after `self`, the
  // connection is destroyed first, while the signal its callback refers to is still held.
  const BridgeConnection dropped = std::move(connection);
}

// The order matters: `wanted` is cleared first, so the statuses that disconnect() brings about are
// no longer emitted and no reconnect is allowed. The connection is moved away only after it has
// been told to close. The Root is spent afterwards; the core lives on while anyone else shares it.
void Root::retire(std::chrono::milliseconds limit) && {
  wanted->store(false);
  connection.disconnect();
  closed->drop_when_closed(std::move(connection), limit);
  core.reset();
}

std::vector<std::string> Roots::keys() const {
  std::vector<std::string> out;
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

std::optional<std::size_t> Roots::find(const std::string& key) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (it == entries_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - entries_.begin());
}

// `index` must be below size(). Later entries move down by one, so positions found earlier are
// stale.
std::pair<std::string, Root> Roots::take(std::size_t index) {
  auto entry = std::move(entries_[index]);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  return entry;
}

// An index equal to size() appends. Together with take() it replaces in place: from A, B, C,
// take(1) leaves A, C and insert(1, B2) gives A, B2, C.
void Roots::insert(std::size_t index, std::string key, Root root) {
  entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(index), std::move(key), std::move(root));
}

std::uint64_t Roots::approved_count() const {
  std::uint64_t sum = 0;
  for (const auto& entry : entries_) sum += entry.second.core->auto_approved_count();
  return sum;
}

void Roots::browser_control(bool user) const {
  for (const auto& entry : entries_) {
    entry.second.core->set_browser_user_control(user);
    entry.second.connection.notify_browser_control(user);
  }
}

// The returned pointers share ownership, so a core stays usable even if its folder is retired
// meanwhile.
std::vector<std::shared_ptr<const BridgeCore>> Roots::cores() const {
  std::vector<std::shared_ptr<const BridgeCore>> out;
  for (const auto& entry : entries_) out.push_back(entry.second.core);
  return out;
}

// --- Host::build_core ---

Expected<std::shared_ptr<const BridgeCore>> Host::build_core(const std::string& folder, BlockingPool& pool,
                                                             CoreCallbacks callbacks) const {
  // Only this step can fail. The later ones consume the core and hand it back or set values on it,
  // and all must come before it is shared as const.
  auto made = BridgeCore::create({folder, fs_ms, std::move(callbacks.task_end), open_files}, pool);
  if (!made) return unexpected(std::move(made.error()));
  BridgeCore core = std::move(*made).with_exec_host(ExecHost{env, home, support_dir, sandbox, auto_approve, platform,
                                                             std::move(callbacks.confirm),
                                                             std::move(callbacks.approvals_changed),
                                                             kCommandTimeoutMs});
  core.set_code_nav_ms(code_nav_ms);
  core.set_diag_ms(diag_ms);
  // Every folder gets the one local browser of the host's profile, when a browser is found.
  if (browser) core = std::move(core).with_browser_profile(road::browser_for_profile(browser->profile_dir, browser->env));
  return std::make_shared<const BridgeCore>(std::move(core));
}

// --- App: folders ---

Expected<std::shared_ptr<const BridgeCore>> App::build_core(const std::string& real_path) const {
  // Questions and approval changes go through the loop's queue, while task ends go straight to the
  // emitter. The captured Tx copies also count as senders, so the queue does not end while such a
  // callback exists.
  CoreCallbacks callbacks;
  callbacks.confirm = [tx = tx_, real_path](ConfirmRequest request) { return ask_loop(tx, real_path, std::move(request)); };
  callbacks.approvals_changed = [tx = tx_] { tx.send_msg(msg::AutoApproveChanged{}); };
  callbacks.task_end = [emit = emit_, real_path](std::optional<std::string> task_id) {
    emit.emit(event::task_end(std::move(task_id), real_path));
  };
  return host_->build_core(real_path, runtime_.blocking_pool(), std::move(callbacks));
}

// Builds the connection without starting it; connect() does that once the Root is in the list.
Root App::make_root(const std::string& real_path, std::shared_ptr<const BridgeCore> core) const {
  auto wanted = std::make_shared<std::atomic<bool>>(true);
  auto closed = std::make_shared<ClosedSignal>(runtime_.executor());
  ConnectionOptions o;
  o.server_url = ready_->bridge_url;
  o.folder_device_id = host_->identity.root_device_id(real_path);
  // Host name "desk" and folder /home/u/proj give the label "desk · proj".
  o.label = ready_->host_name + kLabelSeparator + node_path::basename(real_path);
  o.host_id = host_->identity.id();
  o.bridge_core = core;
  o.headers = [secret = secret_] {
    return Expected<std::vector<Header>>(std::vector<Header>{{"Authorization", "Bearer " + secret->get()}});
  };
  o.connector = *connector_;
  o.random = connection::system_random;
  o.clock = connection::wall_clock_ms;
  o.on_status = [emit = emit_, real_path, wanted, closed](const Status& s) {
    on_status(emit, real_path, *wanted, *closed, s);
  };
  o.on_notice = [emit = emit_, real_path](const Notice& n) {
    emit.emit(event::approval_pending(n.task_id, n.tool_name, real_path));
  };
  o.should_reconnect = [wanted] { return wanted->load(); };
  o.base_backoff_ms = 10000;
  o.max_backoff_ms = 60000;
  o.auth_retry_ms = 600000;
  o.connect_timeout_ms = 30000;
  o.ping_interval_ms = 30000;
  o.idle_timeout_ms = 75000;
  o.preparations = preparations_;
  return Root{std::move(core), BridgeConnection::create(std::move(o), runtime_.executor()), std::move(wanted),
              std::move(closed)};
}

// Every check that can fail comes before `roots_` is touched, so a failed attempt leaves an
// existing connection to the same folder running.
void App::connect(const std::string& folder) {
  if (!ready_) return;
  if (secret_->get().empty()) {
    emit_.emit(event::status_global(event::kApiKeyRequiredText, "api_key_required"));
    return;
  }
  auto real = device_id::node_realpath_sync(folder);
  if (!real) {
    emit_.emit(event::status_folder_open_failed(folder, real.error()));
    return;
  }
  if (!connector_) {
    emit_.emit(event::status_server_error(connector_.error()));
    return;
  }
  auto core = build_core(*real);
  if (!core) {
    emit_.emit(event::status_folder_open_failed(folder, core.error()));
    return;
  }
  // A new folder goes to the end; one already connected is replaced at its old position, with no
  // disconnected event.
  std::size_t index = roots_.size();
  std::optional<Root> replaced;
  if (const auto old = roots_.find(*real)) {
    index = *old;
    replaced.emplace(roots_.take(index).second);
  }
  // The first core with a browser keeps it for the host, which closes it at the end, even after
  // that folder has gone.
  if (!browser_core_ && (*core)->browser()) browser_core_ = *core;
  Root root = make_root(*real, std::move(*core));
  // The old Root is retired before the new one is announced, so its late statuses are not taken
  // for the new connection's.
  if (replaced) std::move(*replaced).retire(options_.retire_limit);
  roots_.insert(index, *real, std::move(root));
  emit_.emit(host_event::connected{*real});
  // Started last, so that the statuses it brings about follow the connected event and find the
  // Root already stored.
  roots_.at(index).connection.connect();
}

void App::disconnect(const std::optional<std::string>& folder) {
  if (!folder) {
    // By position rather than by a new real-path lookup, so that every folder goes even when a
    // path has come to resolve elsewhere meanwhile.
    while (!roots_.empty()) disconnect_at(0);
    return;
  }
  const auto real = device_id::node_realpath_sync(*folder);
  // The literal path is the fallback for a folder that has been deleted or now resolves elsewhere.
  // If /p/proj was connected and has since become a link to /q, the search for /q finds nothing
  // but the one for /p/proj still matches. An unknown folder is ignored.
  auto index = roots_.find(real ? *real : *folder);
  if (!index) index = roots_.find(*folder);
  if (index) disconnect_at(*index);
}

// The entry is taken out first, so the approved count and the empty check no longer include it.
// Disconnecting three folders gives three disconnected events but a single idle status, after the
// last.
void App::disconnect_at(std::size_t index) {
  auto [key, root] = roots_.take(index);
  std::move(root).retire(options_.retire_limit);
  emit_.emit(host_event::disconnected{key});
  emit_approved_count();
  if (roots_.empty()) emit_.emit(event::status_global(event::kIdleText, "idle"));
}

}  // namespace qvn

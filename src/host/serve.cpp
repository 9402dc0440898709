/*
 * Provides the host loop's message queue and the blocking call that runs a host from start to exit
 * code. serve_with builds the runtime, prepares the support folder and takes the instance lock;
 * serve_locked then loads the identity and the settings, and run_loop waits for the loop to end.
 * Once the runtime exists, success, failure and exceptions all pass through the same closing
 * steps, which release the lock last.
 */
#include "host/serve.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <string_view>


#include "base/fault.hpp"
#include "conn/device_id.hpp"
#include "conn/runtime.hpp"
#include "core/exec/exec_path.hpp"
#include "core/fs/timed_fs.hpp"
#include "host/app.hpp"
#include "host/host.hpp"
#include "host/instance.hpp"

namespace qvn::serve {

// Shared by the copies of a Tx, so its destructor runs when the last of them goes. It cannot be
// copied, because a copy's destructor would close the queue under the remaining senders.
struct Tx::Senders {
  explicit Senders(Channel<Msg> q) : queue(std::move(q)) {}
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  ~Senders() { queue.close(); }
  Channel<Msg> queue;
};

bool Tx::send(HostCommand command) const { return send_msg(msg::Command{std::move(command)}); }

bool Tx::send_msg(Msg message) const { return senders_->queue.send(std::move(message)); }

// A moved-from Rx holds no queue and so leaves it open for its new owner.
Rx::~Rx() {
  if (queue_) queue_->close();
}

Rx& Rx::operator=(Rx&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close();
    // Moving an optional would leave the source engaged, and its destructor would then close the
    // queue just handed over; the exchange empties it.
    queue_ = std::exchange(other.queue_, std::nullopt);
  }
  return *this;
}

// Must not be called on a moved-from Rx: the queue is used without a check.
boost::asio::awaitable<std::optional<Msg>> Rx::receive() { co_return co_await queue_->receive(); }

std::optional<Msg> Rx::try_receive() { return queue_->try_receive(); }

std::pair<Tx, Rx> channel() {
  Channel<Msg> queue;
  return {Tx(std::make_shared<Tx::Senders>(queue)), Rx(queue)};
}

}  // namespace qvn::serve

// --- serve_with ---

namespace qvn::serve {

namespace {

constexpr std::uint64_t kDefaultLockWaitMs = 15000;
constexpr std::chrono::milliseconds kFlushLimit{500};
constexpr std::chrono::milliseconds kRuntimeGrace{1000};
constexpr int kExitFailure = 1;
constexpr int kExitNoLock = 3;

// The support folder itself is private to the user (it holds the device id, the browser profile
// and the application's own files); missing parents get the ordinary mode.
bool make_support_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return false;
  // The folder is created with its private mode in one step; one that exists keeps the mode it
  // has. EEXIST may also mean a plain file, which the last check turns down.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(dir, ec);
}

void emit_lock_failed(const Emit& emit) {
  emit.emit(event::status_global(event::kInstanceLockFailedText, "instance_lock_failed"));
}

// Runs the host loop on the runtime and blocks this thread until it ends.
int run_loop(ServeArgs& args, std::shared_ptr<const Host> host, HostRuntime& runtime, const AppOptions& options) {
  // The callback may refer to this local because the thread stays in get() until the promise is
  // set. An exception from the loop is rethrown there and reaches serve_with.
  std::promise<int> done;
  auto ended = done.get_future();
  fault::spawn_then(runtime.executor(),
                    app::run(std::move(args.server), std::move(host), args.emit, std::move(args.tx),
                             std::move(args.rx), runtime, options),
                    [&done](std::exception_ptr error, int code) {
                      if (error)
                        done.set_exception(error);
                      else
                        done.set_value(code);
                    });
  return ended.get();
}

// With the lock held: the owner record, the device identity, the settings and the loop.
int serve_locked(ServeArgs& args, int lock_fd, const std::filesystem::path& support, HostRuntime& runtime,
                 const AppOptions& options) {
  instance::write_owner(lock_fd);  // the lock holds without it
  // Loaded only under the lock, so two hosts cannot create the identity at the same time.
  auto identity = DeviceIdentity::load_or_create(support.string());
  if (!identity) return kExitFailure;
  auto host = std::make_shared<const Host>(
      Host::create(args.home, support, std::move(*identity), args.browser, std::move(args.env)));
  return run_loop(args, std::move(host), runtime, options);
}

}  // namespace

int serve_with(ServeArgs args) { return serve_with(std::move(args), AppOptions{}); }

int serve_with(ServeArgs args, const AppOptions& options) {
  auto made = runtime::host_runtime();
  if (!made) return kExitFailure;
  std::unique_ptr<HostRuntime> runtime = std::move(*made);
  const Emit emit = args.emit;

  // Only serve_locked changes this, so an unusable support folder, a conflict and a failed lock
  // all return 3.
  int code = kExitNoLock;
  std::exception_ptr fault;
  UniqueFd lock;
  try {
    const auto support = host::support_dir(args.home);
    if (!make_support_dir(support)) {
      emit_lock_failed(emit);
    } else {
      const auto wait_value = exec_path::env_get(args.env, "QVN_HELPER_LOCK_WAIT_MS");
      const std::uint64_t wait = timed_fs::ms_from_env(
          wait_value ? std::optional<std::string_view>(*wait_value) : std::nullopt, kDefaultLockWaitMs);
      auto outcome = instance::take(support / "instance.lock", wait, [&] {
        emit.emit(event::status_global(event::kConnectingText, "connecting"));
      });
      if (auto* locked = std::get_if<instance::Locked>(&outcome)) {
        lock = std::move(locked->file);
        code = serve_locked(args, lock.get(), support, *runtime, options);
      } else if (auto* conflict = std::get_if<instance::Conflict>(&outcome)) {
        emit.emit(event::status_global_arg(event::kInstanceConflictText, "instance_conflict", conflict->exe));
      } else {
        emit_lock_failed(emit);
      }
    }
  } catch (...) {
    // Kept rather than passed on at once, so that the closing steps still run before it is
    // rethrown.
    fault = std::current_exception();
  }

  // The order matters: the runtime is gone before the lock is released, so a waiting host cannot
  // start while this one's tasks still run. The two limits add up to 1500 ms.
  emit.flush(kFlushLimit);
  runtime->shutdown_for(kRuntimeGrace);
  runtime.reset();
  lock.reset();
  if (fault) std::rethrow_exception(fault);
  return code;
}

}  // namespace qvn::serve

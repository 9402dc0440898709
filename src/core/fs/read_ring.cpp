#include "core/fs/read_ring.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "base/fault.hpp"

namespace qvn {

namespace asio = boost::asio;

namespace {

constexpr unsigned kEntries = 256;       // submission slots; a read takes at most four
constexpr unsigned kDirectSlots = 64;    // files being reopened at once
constexpr std::size_t kMaxInFlight = 128;  // so that the completion queue (twice kEntries) never overflows

// How long the thread that handed a read over gives the kernel's worker to do it before it goes
// back to its event loop: enough for a small read from memory, little enough that a read held by
// another party delays nothing else noticeably.
constexpr std::chrono::microseconds kHandOverWait{50};
// A yield that comes back this late says the CPU is contended; yielding stays off this long.
constexpr std::chrono::microseconds kContended{500};
constexpr std::chrono::seconds kContendedPause{1};

// Newer than the headers of Debian 12 (kernel 6.8): turns a direct descriptor into an ordinary one.
constexpr std::uint8_t kFixedFdInstall = 54;

enum Step : std::uint64_t { kOpen = 0, kRead = 1, kInstall = 2, kClose = 3 };

// The executor a strand runs on, or `executor` itself.
asio::any_io_executor beneath_strands(const asio::any_io_executor& executor) {
  if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return executor;
}

}  // namespace

asio::execution_context::id ReadRing::id;

struct ReadRing::Ring : std::enable_shared_from_this<ReadRing::Ring> {
  struct Op {
    std::shared_ptr<const UniqueFd> held;  // the path descriptor, or the descriptor read
    std::string path;                      // "/proc/self/fd/N" of the path descriptor
    open_how how{};
    std::string buf;
    int slot = -1;
    Step last = kRead;  // the step whose completion ends it: every other one has come by then
    int read_res = -ECANCELED;
    int installed = -1;
    Done done;
  };

  ~Ring() {
    wakeup.reset();
    if (ready) io_uring_queue_exit(&uring);
  }

  static std::shared_ptr<Ring> make(const asio::any_io_executor& executor);

  // The operation's number, or 0 when the ring cannot take it now.
  std::uint64_t reopen_and_read(std::shared_ptr<const UniqueFd> node, std::size_t limit, bool keep, Done&& done);
  std::uint64_t read(std::shared_ptr<const UniqueFd> fd, std::size_t limit, Done&& done);
  std::size_t in_flight() const {
    const std::lock_guard lock(mutex);
    return ops.size();
  }
  // Takes every completion there is and tells each finished read's caller.
  void drain();
  // Lets the worker just handed operation `id` run and takes its completion here, for a moment
  // at most (see kHandOverWait).
  void take_soon(std::uint64_t id);
  // Waits for the ring's descriptor in the event loop, then drains.
  void arm();
  // The context ends: callers are told nothing more, the event loop no longer waits here.
  void stop();
  // Blocks until the kernel is done with everything handed over (see shutdown).
  void reap();

  using Finished = std::vector<std::pair<Done, Read>>;
  // Under the lock.
  io_uring_sqe* sqe();
  Op& add(std::unique_ptr<Op> op, Step last);
  // Keeps the kernel's workers on the CPU this thread runs on.
  void keep_workers_here();
  void take_completions(Finished& finished);
  bool submit_self_test();

  io_uring uring{};
  bool ready = false;  // queue made
  bool can_keep = false;
  bool can_skip = false;  // successes can go without a completion (kernels from 5.17 on)
  std::unique_ptr<asio::posix::stream_descriptor> wakeup;
  mutable std::mutex mutex;
  std::vector<int> free_slots;
  std::unordered_map<std::uint64_t, std::unique_ptr<Op>> ops;
  std::uint64_t next_id = 1;
  int workers_cpu = -1;   // the CPU the workers are kept on, when they are
  bool follow_cpu = true;  // false once the kernel refused to keep them there
  std::chrono::steady_clock::time_point no_yield_until{};  // see take_soon
};

namespace {

std::uint64_t tag(std::uint64_t id, Step step) { return (id << 2) | step; }

// Whether the kernel runs the operations this module needs.
struct Support {
  bool runs = false;
  bool keeps = false;
};
Support probe(io_uring& uring) {
  io_uring_probe* p = io_uring_get_probe_ring(&uring);
  if (!p) return {};
  Support s;
  s.runs = io_uring_opcode_supported(p, IORING_OP_OPENAT2) && io_uring_opcode_supported(p, IORING_OP_READ) &&
           io_uring_opcode_supported(p, IORING_OP_CLOSE);
  s.keeps = io_uring_opcode_supported(p, kFixedFdInstall);
  io_uring_free_probe(p);
  return s;
}

}  // namespace

io_uring_sqe* ReadRing::Ring::sqe() {
  io_uring_sqe* s = io_uring_get_sqe(&uring);
  if (s) return s;
  io_uring_submit(&uring);
  return io_uring_get_sqe(&uring);
}

// The worker a read is handed to is woken on the CPU of the thread that hands it over, and that
// thread's completion comes back there: no wake-up crosses to another CPU (an interrupt to it,
// and, when it is idle, its wait to be woken, which costs most in a virtual machine), and the
// two take turns on one CPU, as a read done in place would use it. The thread may move; the
// workers follow at its next read.
void ReadRing::Ring::keep_workers_here() {
  if (!follow_cpu) return;
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || cpu == workers_cpu) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (io_uring_register_iowq_aff(&uring, sizeof set, &set) == 0) {
    workers_cpu = cpu;
    return;
  }
  // Refused (a CPU set that changed under us, or a kernel without it): the workers go where the
  // scheduler puts them.
  follow_cpu = false;
  if (workers_cpu >= 0) io_uring_unregister_iowq_aff(&uring);
}

ReadRing::Ring::Op& ReadRing::Ring::add(std::unique_ptr<Op> op, Step last) {
  op->last = last;
  Op& ref = *op;
  ops.emplace(next_id++, std::move(op));
  return ref;
}

std::uint64_t ReadRing::Ring::reopen_and_read(std::shared_ptr<const UniqueFd> node, std::size_t limit, bool keep,
                                              Done&& done) {
  keep = keep && can_keep;
  const unsigned steps = keep ? 4 : 3;
  const std::lock_guard lock(mutex);
  if (free_slots.empty() || ops.size() >= kMaxInFlight) return 0;
  if (io_uring_sq_space_left(&uring) < steps) io_uring_submit(&uring);
  if (io_uring_sq_space_left(&uring) < steps) return 0;
  auto owned = std::make_unique<Op>();
  owned->path = "/proc/self/fd/" + std::to_string(node->get());
  owned->held = std::move(node);
  // Through the path descriptor: the file opened is the one the caller checked. Non-blocking,
  // no controlling terminal, and no access-time update (no journal write for a read).
  owned->how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOATIME;
  owned->buf.resize(limit);
  owned->slot = free_slots.back();
  owned->done = std::move(done);
  free_slots.pop_back();
  const std::uint64_t id = next_id;
  Op& op = add(std::move(owned), kClose);
  const auto slot = static_cast<unsigned>(op.slot);

  // Each step runs on the kernel's workers, never in place (see the header). A failed open ends
  // the chain; the steps after the read run whatever it gave, so the slot is always emptied. An
  // open that succeeds says nothing: each completion can wake the thread that waits for them.
  io_uring_sqe* s = io_uring_get_sqe(&uring);
  io_uring_prep_openat2_direct(s, AT_FDCWD, op.path.c_str(), &op.how, slot);
  s->flags |= IOSQE_ASYNC | IOSQE_IO_LINK | (can_skip ? IOSQE_CQE_SKIP_SUCCESS : 0);
  s->user_data = tag(id, kOpen);
  s = io_uring_get_sqe(&uring);
  io_uring_prep_read(s, static_cast<int>(slot), op.buf.data(), static_cast<unsigned>(op.buf.size()), 0);
  s->flags |= IOSQE_FIXED_FILE | IOSQE_ASYNC | IOSQE_IO_HARDLINK;
  s->user_data = tag(id, kRead);
  if (keep) {
    s = io_uring_get_sqe(&uring);
    io_uring_prep_rw(kFixedFdInstall, s, static_cast<int>(slot), nullptr, 0, 0);
    s->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;  // the new descriptor is close-on-exec
    s->user_data = tag(id, kInstall);
  }
  s = io_uring_get_sqe(&uring);
  io_uring_prep_close_direct(s, slot);
  s->user_data = tag(id, kClose);
  keep_workers_here();
  io_uring_submit(&uring);
  return id;
}

std::uint64_t ReadRing::Ring::read(std::shared_ptr<const UniqueFd> fd, std::size_t limit, Done&& done) {
  const std::lock_guard lock(mutex);
  if (ops.size() >= kMaxInFlight) return 0;
  io_uring_sqe* s = sqe();
  if (!s) return 0;
  auto owned = std::make_unique<Op>();
  owned->held = std::move(fd);
  owned->buf.resize(limit);
  owned->done = std::move(done);
  const std::uint64_t id = next_id;
  Op& op = add(std::move(owned), kRead);
  io_uring_prep_read(s, op.held->get(), op.buf.data(), static_cast<unsigned>(op.buf.size()), 0);
  s->flags |= IOSQE_ASYNC;
  s->user_data = tag(id, kRead);
  keep_workers_here();
  io_uring_submit(&uring);
  return id;
}

void ReadRing::Ring::take_completions(Finished& finished) {
  unsigned head = 0;
  unsigned seen = 0;
  io_uring_cqe* cqe = nullptr;
  io_uring_for_each_cqe(&uring, head, cqe) {
    ++seen;
    const auto it = ops.find(cqe->user_data >> 2);
    if (it == ops.end()) continue;
    Op& op = *it->second;
    const auto step = static_cast<Step>(cqe->user_data & 3);
    if (step == kRead) op.read_res = cqe->res;
    if (step == kInstall) op.installed = cqe->res;
    if (step != op.last) continue;
    Read read;
    if (op.read_res >= 0) {
      op.buf.resize(static_cast<std::size_t>(op.read_res));
      read.bytes = std::move(op.buf);
    }
    if (op.installed >= 0) read.opened = UniqueFd(op.installed);
    if (op.slot >= 0) free_slots.push_back(op.slot);
    finished.emplace_back(std::move(op.done), std::move(read));
    ops.erase(it);
  }
  io_uring_cq_advance(&uring, seen);
}

void ReadRing::Ring::drain() {
  Finished finished;
  {
    const std::lock_guard lock(mutex);
    take_completions(finished);
  }
  for (auto& [done, read] : finished)
    if (done) done(std::move(read));
}

// The worker was woken on this CPU (keep_workers_here): yielding lets it run now, and its
// completion is taken here instead of this thread sleeping in its event loop and being woken for
// it. A read that takes longer (held by a permission hook, or the CPU busy with others) is left
// to the event loop after kHandOverWait.
//
// On a CPU that others want too, a yield can hand it to them for a whole time slice, while a
// thread woken from its event loop is let back in soon: a yield that came back that late turns
// the yielding off for a while.
void ReadRing::Ring::take_soon(std::uint64_t id) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  if (start < no_yield_until) return;
  for (;;) {
    ::sched_yield();
    const auto now = Clock::now();
    if (now - start > kContended) {
      no_yield_until = now + kContendedPause;
      return;
    }
    if (io_uring_cq_ready(&uring) > 0) {
      drain();
      const std::lock_guard lock(mutex);
      if (!ops.contains(id)) return;
    }
    if (now - start >= kHandOverWait) return;
  }
}

void ReadRing::Ring::arm() {
  if (!wakeup) return;
  wakeup->async_wait(asio::posix::descriptor_base::wait_read,
                     [weak = weak_from_this()](boost::system::error_code ec) {
                       const auto self = weak.lock();
                       if (ec || !self) return;
                       // Armed again before draining: a completion that lands in between wakes
                       // the next wait instead of being missed.
                       self->arm();
                       self->drain();
                     });
}

void ReadRing::Ring::stop() {
  std::vector<Done> dropped;  // outside the lock: dropping one may complete its waiter
  {
    const std::lock_guard lock(mutex);
    for (auto& [id, op] : ops) dropped.push_back(std::move(op->done));
  }
  // Gone now, while the context's reactor still exists: a ring still held by the kernel is let
  // go on a thread of its own, possibly after the context itself has gone.
  wakeup.reset();
}

void ReadRing::Ring::reap() {
  Finished finished;
  for (;;) {
    {
      const std::lock_guard lock(mutex);
      take_completions(finished);
      if (ops.empty()) return;
    }
    finished.clear();
    io_uring_cqe* cqe = nullptr;
    io_uring_wait_cqe(&uring, &cqe);
  }
}

// One read of a memory file, waited for here: some kernels take the requests but not a
// direct descriptor in an open.
bool ReadRing::Ring::submit_self_test() {
  const UniqueFd memory(::memfd_create("qvn-read-ring", MFD_CLOEXEC));
  if (!memory || ::write(memory.get(), "x", 1) != 1) return false;
  auto node = std::make_shared<const UniqueFd>(
      ::open(("/proc/self/fd/" + std::to_string(memory.get())).c_str(), O_PATH | O_CLOEXEC));
  if (!*node) return false;
  std::optional<Read> got;
  Done done = [&got](Read read) { got = std::move(read); };
  if (reopen_and_read(node, 2, can_keep, std::move(done)) == 0) return false;
  __kernel_timespec limit{1, 0};
  while (!got) {
    io_uring_cqe* cqe = nullptr;
    if (io_uring_wait_cqe_timeout(&uring, &cqe, &limit) != 0) return false;
    drain();
  }
  return got->bytes == "x" && (!can_keep || got->opened.valid());
}

std::shared_ptr<ReadRing::Ring> ReadRing::Ring::make(const asio::any_io_executor& executor) {
  auto ring = std::make_shared<Ring>();
  io_uring_params params{};
  if (io_uring_queue_init_params(kEntries, &ring->uring, &params) < 0) {
    return nullptr;  // refused: disabled by the sysctl, a seccomp filter, or no io_uring at all
  }
  ring->ready = true;
  ring->can_skip = (params.features & IORING_FEAT_CQE_SKIP) != 0;
  const Support support = probe(ring->uring);
  if (!support.runs) return nullptr;
  ring->can_keep = support.keeps;
  const std::vector<int> empty(kDirectSlots, -1);
  if (io_uring_register_files(&ring->uring, empty.data(), kDirectSlots) < 0) return nullptr;
  for (unsigned i = kDirectSlots; i > 0; --i) ring->free_slots.push_back(static_cast<int>(i - 1));
  if (!ring->submit_self_test()) {
    // A request still in the kernel's hands keeps the ring, never to be freed under it.
    if (ring->in_flight() > 0) new std::shared_ptr<Ring>(ring);  // NOLINT: deliberately kept
    return nullptr;
  }
  const int watched = ::fcntl(ring->uring.ring_fd, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) return nullptr;
  ring->wakeup = std::make_unique<asio::posix::stream_descriptor>(executor, watched);
  ring->arm();
  return ring;
}

ReadRing::ReadRing(asio::execution_context& context) : asio::execution_context::service(context) {}

ReadRing::~ReadRing() = default;

ReadRing* ReadRing::of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  auto& service = asio::use_service<ReadRing>(context);
  return service.ring(executor) ? &service : nullptr;
}

ReadRing::Ring* ReadRing::ring(const asio::any_io_executor& executor) {
  // Completions are taken on the context itself, never on the strand of the connection that
  // happened to read first.
  std::call_once(once_, [&] { ring_ = Ring::make(beneath_strands(executor)); });
  return ring_.get();
}

bool ReadRing::reopen_and_read(std::shared_ptr<const UniqueFd> node, std::size_t limit, bool keep, Done&& done) {
  const std::uint64_t handed = ring_ ? ring_->reopen_and_read(std::move(node), limit, keep, std::move(done)) : 0;
  if (handed) ring_->take_soon(handed);
  return handed != 0;
}

bool ReadRing::read(std::shared_ptr<const UniqueFd> fd, std::size_t limit, Done&& done) {
  const std::uint64_t handed = ring_ ? ring_->read(std::move(fd), limit, std::move(done)) : 0;
  if (handed) ring_->take_soon(handed);
  return handed != 0;
}

bool ReadRing::can_keep() const { return ring_ && ring_->can_keep; }

std::size_t ReadRing::in_flight() const { return ring_ ? ring_->in_flight() : 0; }

void ReadRing::shutdown() {
  const std::shared_ptr<Ring> ring = std::move(ring_);
  if (!ring) return;
  ring->stop();
  if (ring->in_flight() == 0) return;
  // A worker still held (a permission hook that never answers) writes into the ring's buffers
  // whenever it is let go: they stay until then, on a thread of their own, so the context's end
  // never waits for it. Without a thread they stay for the process's life: freeing them under
  // the kernel's write would be worse than the memory.
  if (auto reaper = fault::try_spawn_thread([ring] { ring->reap(); })) {
    reaper->detach();
    return;
  }
  static_cast<void>(std::make_unique<std::shared_ptr<Ring>>(ring).release());
}

}  // namespace qvn

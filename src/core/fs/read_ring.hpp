#pragma once
// Reads of small files done by the kernel's own workers (io_uring), so that the thread serving
// the connections never opens or reads a file, and no thread of ours is woken to do it.
//
// The caller finds the file from the kernel's name cache alone (a path descriptor and its
// attributes, which no permission hook sees) and hands the rest over as one linked request: the
// file reopened for reading through that path descriptor, read, and then handed back as an
// ordinary descriptor to keep or closed. Every step is forced onto the kernel's workers
// (IOSQE_ASYNC): tried in place, an open or a read waits right there for a permission hook (a
// scanner's fanotify listener holds both), which is the wait this module exists to avoid. The
// workers are kept on the CPU of the thread that hands the reads over, which yields to them for
// a moment and takes a completion that is there by then; later ones arrive through the ring's
// descriptor in the caller's own event loop.
//
// An io_context gets its ring on first use. Where the kernel refuses io_uring (the
// io_uring_disabled sysctl, a container's seccomp filter, a kernel without direct descriptors)
// there is none, and callers take the blocking pool instead.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include "base/unique_fd.hpp"

namespace qvn {

class ReadRing : public boost::asio::execution_context::service {
 public:
  // What a read handed over came back with.
  struct Read {
    std::optional<std::string> bytes;  // nothing when a step failed
    UniqueFd opened;  // the descriptor the file was reopened with, when asked for and handed back
  };
  // Told the outcome once, on a thread running the ring's io_context (possibly before the call
  // that handed the read over returns); dropped uncalled when the context ends first. Move-only,
  // so it may own a permit or a waiter's way back.
  class Done {
   public:
    Done() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Done>>>
    Done(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit by design
    void operator()(Read read) { impl_->run(std::move(read)); }
    explicit operator bool() const { return impl_ != nullptr; }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void run(Read read) = 0;
    };
    template <class F>
    struct Impl final : Base {
      explicit Impl(F fn) : f(std::move(fn)) {}
      void run(Read read) override { f(std::move(read)); }
      F f;
    };
    std::unique_ptr<Base> impl_;
  };

  static boost::asio::execution_context::id id;

  explicit ReadRing(boost::asio::execution_context& context);
  ~ReadRing() override;

  // The ring of the io_context behind `executor`, or null where the kernel refuses one.
  static ReadRing* of(const boost::asio::any_io_executor& executor);

  // Reopens the regular file `node` (a path descriptor) for reading without an access-time
  // update, reads up to `limit` bytes from its start, and hands the descriptor back with the
  // bytes when `keep` is set and the kernel can (see can_keep); closes it otherwise. `node` is
  // held until the kernel is done with it. False when the ring cannot take it now (full): then
  // `done` is left as it was.
  bool reopen_and_read(std::shared_ptr<const UniqueFd> node, std::size_t limit, bool keep, Done&& done);
  // Reads up to `limit` bytes from the start of the open descriptor `fd`, held until the kernel
  // is done with it.
  bool read(std::shared_ptr<const UniqueFd> fd, std::size_t limit, Done&& done);
  // Whether reopen_and_read can hand descriptors back (kernels from 6.8 on).
  bool can_keep() const;
  // Operations handed over and not yet complete.
  std::size_t in_flight() const;

 private:
  struct Ring;
  void shutdown() override;
  // Made on first use; null where refused.
  Ring* ring(const boost::asio::any_io_executor& executor);

  std::once_flag once_;
  std::shared_ptr<Ring> ring_;
};

}  // namespace qvn

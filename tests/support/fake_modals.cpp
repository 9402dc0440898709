/*
 * Opening, answering and aborting share the one slot `open_`, which holds a window's reply until
 * `answer` takes it, so a second window throws, and so does an answer with none open.
 */
#include "fake_modals.hpp"

#include <stdexcept>
#include <utility>

namespace qvn::test {

app::ModalOp FakeModals::modal(std::string name) {
  return [this, name = std::move(name)](app::ModalReply reply) {
    if (open_) throw std::logic_error("two modals open at once: " + open_->name + " and " + name);
    open_ = Open{name, std::move(reply)};
    shown_.push_back(name);
  };
}

void FakeModals::abort_modal() {
  ++aborts_;
  answer(app::kModalAbort);
}

void FakeModals::answer(int response) {
  if (!open_) throw std::logic_error("no modal is open");
  auto reply = std::move(open_->reply);
  // Emptied before the reply runs, because the reply may open the next window and `modal` throws
  // while the slot is taken.
  open_.reset();
  reply(response);
}

std::optional<std::string> FakeModals::open_name() const {
  if (!open_) return std::nullopt;
  return open_->name;
}

}  // namespace qvn::test

#pragma once
// Modal windows for tests: a modal operation made here "opens" a named window that stays open
// until the test answers it (or the quit aborts it), like a dialog opened without a nested loop.

#include <optional>
#include <string>
#include <vector>

#include "app/app_termination.hpp"

namespace qvn::test {

class FakeModals : public app::ModalWindows {
 public:
  // An operation that opens the window `name`.
  app::ModalOp modal(std::string name);

  bool has_modal() const override { return open_.has_value(); }
  void abort_modal() override;

  // Closes the open window with the response.
  void answer(int response);
  std::optional<std::string> open_name() const;
  // Names of the windows opened so far, in order.
  const std::vector<std::string>& shown() const { return shown_; }
  int aborts() const { return aborts_; }

 private:
  struct Open {
    std::string name;
    app::ModalReply reply;
  };
  std::optional<Open> open_;
  std::vector<std::string> shown_;
  int aborts_ = 0;
};

}  // namespace qvn::test

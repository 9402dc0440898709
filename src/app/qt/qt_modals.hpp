#pragma once
// Modals on Qt: dialogs opened with `QDialog::open()` (never a nested `exec()` loop), answering
// through the modal queue when they finish, and the quit's view of whatever modal window is open.

#include <QDialog>

#include "app/app_termination.hpp"

namespace qvn::app {

// A modal operation that opens the dialog application-modal and replies with its result code
// when it finishes. The dialog is deleted once it has closed; if the operation never runs (a quit
// came first) it is deleted unopened.
ModalOp open_dialog(QDialog* dialog);

class QtModalWindows : public ModalWindows {
 public:
  bool has_modal() const override;
  // A dialog finishes with kModalAbort; any other modal window is closed.
  void abort_modal() override;
};

}  // namespace qvn::app

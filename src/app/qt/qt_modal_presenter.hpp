#pragma once
// The supervisor's modal windows on Qt: the command confirmation and the folder chooser, each a
// dialog opened with open() (never a nested event loop) through the modal queue. The confirmation
// comes up without taking the keyboard; the chooser, which the user asked for, comes up active.

#include "app/modal_presenter.hpp"

namespace qvn::app {

class QtModalPresenter : public ModalPresenter {
 public:
  void show_confirm(const ConfirmPrompt& prompt, ModalReply reply) override;
  void choose_folder(const std::string& title, const std::string& message,
                     std::shared_ptr<std::optional<std::string>> chosen, ModalReply reply) override;
};

}  // namespace qvn::app

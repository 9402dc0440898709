#pragma once
// The supervisor's two modal windows, opened without a nested event loop. Each reports its
// response once through the reply, also when it is closed by the quit (kModalAbort).

#include <functional>
#include <optional>
#include <string>

#include "app/app_termination.hpp"
#include "app/confirm_prompt.hpp"

namespace qvn::app {

// The response of a folder chooser whose choice was taken.
inline constexpr int kPanelOk = 1;

class ModalPresenter {
 public:
  virtual ~ModalPresenter() = default;
  // The confirmation of a command: replies with the response of the pressed button, or with a
  // response that denies (closed, Escape).
  virtual void show_confirm(const ConfirmPrompt& prompt, ModalReply reply) = 0;
  // A chooser of one existing folder (new folders may be made in it): stores the chosen folder's
  // path in `chosen` and replies kPanelOk, or replies another response without a choice.
  virtual void choose_folder(const std::string& title, const std::string& message,
                             std::shared_ptr<std::optional<std::string>> chosen, ModalReply reply) = 0;
};

}  // namespace qvn::app

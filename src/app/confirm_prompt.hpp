#pragma once
// What the user sees when the agent wants to run a command: the whole command (never cut), with
// every character that could hide or reorder what runs shown as a visible mark, the folder and
// the sandbox line, and the answers on offer; and how an answer becomes the host's choice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/l10n.hpp"
#include "ffi/records.hpp"

namespace qvn::app {

// The responses of the answer buttons, in button order: run; run all (only when offered); deny.
inline constexpr int kConfirmRun = 1000;
inline constexpr int kConfirmSecond = 1001;
inline constexpr int kConfirmThird = 1002;

struct ConfirmRequest {
  std::uint64_t id = 0;
  std::string command;
  std::optional<std::string> taskId;
  std::string base;  // the folder the command runs in
  bool sandboxed = false;
};

// A piece of the shown command: its own text, or the mark that stands for a hidden character.
struct CommandRun {
  std::string text;
  bool mark = false;
  bool operator==(const CommandRun&) const = default;
};

struct ConfirmButton {
  std::string label;
  int response = 0;
  bool operator==(const ConfirmButton&) const = default;
};

struct ConfirmPrompt {
  std::string title;
  std::vector<CommandRun> command;  // the whole command, in shown form
  std::string details;              // folder, sandbox line, run-all hint
  std::vector<ConfirmButton> buttons;
  bool run_all_offered = false;
};

// The command in shown form. Line feeds and tabs stay what they are (white space on screen, and
// to the shell); every other C0 control and DEL becomes its name ("[ESC]", "[CR]"); C1 controls,
// bidirectional controls, zero-width and other invisible characters become marks such as
// "[U+202E]"; a byte that is not UTF-8 becomes "[0xFF]".
std::vector<CommandRun> visible_command(std::string_view command);
// The runs joined.
std::string joined(const std::vector<CommandRun>& runs);

// Run-all is offered only for a sandboxed command of a task.
bool run_all_offered(const ConfirmRequest& request);

ConfirmPrompt confirm_prompt(const Localizer& texts, const ConfirmRequest& request);

// The choice for a response: run -> yes; the second button -> all when run-all was offered;
// everything else (deny, a closed or aborted dialog) -> no.
ffi::ConfirmChoice confirm_choice(bool run_all_offered, int response);

}  // namespace qvn::app

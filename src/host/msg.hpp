#pragma once
// The host loop's messages: the application's commands, the start-up discovery's result, and
// what the folders' tool cores ask of the loop.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/one_shot.hpp"
#include "core/exec/exec_types.hpp"

namespace qvn {

// The application's commands, in their tag order.
namespace host_command {
struct SetKey {
  std::string key;
};
struct Connect {
  std::string folder;
};
struct Disconnect {
  std::optional<std::string> folder;  // absent: every folder
};
struct Answer {
  std::uint64_t id = 0;
  ConfirmAnswer answer = ConfirmAnswer::Refuse;
};
struct ClearAutoApprove {};
struct BrowserUserControl {
  bool user = false;
};
struct StopBrowser {};
struct Shutdown {};
struct HandleDropped {};
struct Abort {};
}  // namespace host_command

using HostCommand =
    std::variant<host_command::SetKey, host_command::Connect, host_command::Disconnect, host_command::Answer,
                 host_command::ClearAutoApprove, host_command::BrowserUserControl, host_command::StopBrowser,
                 host_command::Shutdown, host_command::HandleDropped, host_command::Abort>;

namespace msg {
struct Command {
  HostCommand command;
};
// The start-up discovery's result.
struct Ready {
  std::string bridge_url;
  std::string web_url;
  bool discovered = false;
  std::string host_name;
};
// A command of a folder's tool core waiting for the user's decision.
struct Confirm {
  ConfirmRequest request;
  std::string folder;  // the connected folder's real path
  OneShot<ConfirmAnswer>::Sender responder;
};
struct AutoApproveChanged {};
}  // namespace msg

using Msg = std::variant<msg::Command, msg::Ready, msg::Confirm, msg::AutoApproveChanged>;

}  // namespace qvn

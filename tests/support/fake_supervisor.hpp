/*
 * `SupervisorWorld` owns the fakes and hands them to a `HelperManager` through `deps()`. Each host
 * start lands in `starts`, and the calls that host then gets go to the shared `log` under its
 * number. Events travel the other way, from `deliver` through the listener kept in `starts`. Work
 * the supervisor sends to the background waits in a queue until the test calls `run_background`,
 * so the test decides when each step happens.
 */
#pragma once
// A host supervisor wired to fakes: a virtual clock, fake modal windows, a host that records the
// calls it gets, settings and a key in memory, recorded notifications and opened pages. Tests of
// the supervisor and of what drives it (the menu, the settings form) build on it.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/helper_manager.hpp"
#include "ffi/bridge_host.hpp"
#include "support/fake_modals.hpp"
#include "support/virtual_executor.hpp"

namespace qvn::test {

using Strings = std::vector<std::string>;
using app::AppTermination;
using app::ConfirmPrompt;
using app::HelperDeps;
using app::HelperManager;
using app::HostHandle;
using app::Keychain;
using app::Localizer;
using app::MemorySecretStore;
using app::MemorySettingsStore;
using app::ModalPresenter;
using app::ModalReply;
using app::Notification;
using app::Notifier;
using app::UrlOpener;
using ffi::HostEvent;

// A host that records the calls it gets.
class FakeHost : public ffi::BridgeHostProtocol {
 public:
  explicit FakeHost(Strings& log) : log_(log) {}
  ffi::HostCall answerConfirm(std::uint64_t id, ffi::ConfirmChoice choice) override {
    return add("answer " + std::to_string(id) + " " + std::to_string(static_cast<int>(choice)));
  }
  ffi::HostCall clearAutoApprove() override { return add("clearAutoApprove"); }
  ffi::HostCall connect(const std::string& folder) override { return add("connect " + folder); }
  ffi::HostCall disconnect(const std::optional<std::string>& folder) override {
    // `*` marks a call without a folder, so disconnecting everything on the first host reads
    // "host1: disconnect *".
    return add("disconnect " + folder.value_or("*"));
  }
  ffi::HostCall setBrowserUserControl(bool user) override { return add(user ? "user on" : "user off"); }
  ffi::HostCall shutdown() override { return add("shutdown"); }
  ffi::HostCall stopBrowser() override { return add("stopBrowser"); }

  // The world sets this to the place of the start in `starts`, counted from 1.
  int number = 0;

 private:
  ffi::HostCall add(const std::string& call) {
    log_.push_back("host" + std::to_string(number) + ": " + call);
    return std::monostate{};  // a stopped host would fail; the supervisor never looks
  }
  // One log serves all hosts of a world, which keeps the order of calls across restarts. It must
  // outlive the hosts.
  Strings& log_;
};

// Shows the supervisor's modals as named fake windows and keeps what they showed.
class FakePresenter : public ModalPresenter {
 public:
  explicit FakePresenter(FakeModals& modals) : modals_(modals) {}
  void show_confirm(const ConfirmPrompt& prompt, ModalReply reply) override {
    prompts.push_back(prompt);
    // `modal` only makes the operation; the second call opens the window, and throws if another is
    // open. The prompt has been recorded by then either way.
    modals_.modal("confirm")(std::move(reply));
  }
  void choose_folder(const std::string& title, const std::string&, std::shared_ptr<std::optional<std::string>> chosen,
                     ModalReply reply) override {
    // Shared with the caller, so a test can write the picked folder through it and then answer the
    // window.
    chooser_target = chosen;
    modals_.modal("chooser: " + title)(std::move(reply));
  }
  std::vector<ConfirmPrompt> prompts;
  std::shared_ptr<std::optional<std::string>> chooser_target;

 private:
  FakeModals& modals_;
};

struct RecordingNotifier : Notifier {
  // `calls` keeps posts and removals in one sequence, while `posted` keeps the full content of the
  // posts.
  void post(const Notification& n) override { calls.push_back("post " + n.identifier); posted.push_back(n); }
  void remove(const std::string& id) override { calls.push_back("remove " + id); }
  Strings calls;
  std::vector<Notification> posted;
};

struct RecordingOpener : UrlOpener {
  void open(const std::string& url) override { opened.push_back(url); }
  Strings opened;
};

struct Start {
  ffi::HostConfig config;
  std::string key;
  std::shared_ptr<ffi::HostListener> listener;
};

class SupervisorWorld {
 public:
  SupervisorWorld() { secrets.set_stored("sk-stored"); }

  // Built on the first call, so a test can fill the settings, the key or the environment before
  // the supervisor's constructor runs. Later calls return the same object.
  HelperManager& manager() {
    if (!manager_) manager_ = std::make_unique<HelperManager>(deps());
    return *manager_;
  }

  // The lambdas hold `this` and read `start_error`, `env` and the maps when they are called, so a
  // test may change these between steps. The world must therefore stay in place and outlive
  // whatever uses the result.
  HelperDeps deps() {
    return HelperDeps{
        executor, termination, settings, keychain, texts, presenter, notifier, opener,
        [this](const ffi::HostConfig& config, const std::string& key,
               std::shared_ptr<ffi::HostListener> listener) -> Expected<HostHandle, ffi::HostStartError> {
          // Recorded before the error check, so a failed start takes a number too: if the first
          // start fails and the second succeeds, that host is number 2 and is reached with
          // `deliver(2, ...)`.
          starts.push_back({config, key, listener});
          if (start_error) return unexpected(*start_error);
          auto host = std::make_shared<FakeHost>(log);
          host->number = static_cast<int>(starts.size());
          return HostHandle(host);
        },
        dev_key,
        [this](const std::string& name) -> std::optional<std::string> {
          const auto it = env.find(name);
          return it == env.end() ? std::nullopt : std::optional(it->second);
        },
        [this](const std::string& path) -> std::optional<std::string> {
          // An entry in the map wins, even for a path under "/missing". Without one, "/missing/a"
          // resolves to nothing and "/work" to itself.
          const auto it = real_paths.find(path);
          if (it != real_paths.end()) return it->second;
          return path.starts_with("/missing") ? std::nullopt : std::optional(path);
        },
        [this](const std::string& server) -> std::optional<std::string> {
          // Noted before the lookup, so servers without an address are in `resolved` as well.
          resolved.push_back(server);
          const auto it = web_urls.find(server);
          return it == web_urls.end() ? std::nullopt : std::optional(it->second);
        },
        [this](std::function<void()> work) { background.push_back(std::move(work)); },
        [this] { ++task_refreshes; },
    };
  }

  // An event of host `n` (1 = the first started), through its relay as the library delivers it.
  void deliver(std::size_t n, HostEvent event) {
    // `at` throws for a number that was not started, 0 included. An earlier host's listener stays
    // in `starts`, so a late event from a replaced host can be delivered too.
    starts.at(n - 1).listener->onEvent(std::move(event));
    executor.run_ready();
  }
  void run_background() {
    while (!background.empty()) {
      // Taken off the queue before it runs, because a job may queue another; the loop runs those
      // as well before the executor gets its turn.
      auto work = std::move(background.front());
      background.pop_front();
      work();
    }
    executor.run_ready();
  }
  static HostEvent status(std::optional<std::string> folder, std::string code, std::optional<std::string> arg = {},
                          std::string text = "core text") {
    // The event takes the text before the code, while this helper takes the code first so that the
    // text can have a default.
    return host_event::status{std::move(folder), std::move(text), std::move(code), std::move(arg)};
  }
  std::string t(std::string_view key) const { return texts.text(key); }
  std::string f(std::string_view key, std::string arg) const { return texts.format(key, {std::move(arg)}); }

  // Members are built in this order, and `termination`, `keychain` and `presenter` are made from
  // members above them, so those must stay first.
  VirtualExecutor executor;
  FakeModals modals;
  AppTermination termination{executor, modals, [] {}};
  MemorySettingsStore settings;
  MemorySecretStore secrets;
  Keychain keychain{secrets};
  Localizer texts{{"en"}};
  FakePresenter presenter{modals};
  RecordingNotifier notifier;
  RecordingOpener opener;
  std::optional<std::string> dev_key;
  std::optional<ffi::HostStartError> start_error;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> real_paths;
  std::map<std::string, std::string> web_urls;
  Strings resolved;
  std::deque<std::function<void()>> background;
  int task_refreshes = 0;
  Strings log;
  std::vector<Start> starts;
  // Declared last so that it is destroyed first, while the fakes it was given still exist.
  std::unique_ptr<HelperManager> manager_;
};

}  // namespace qvn::test

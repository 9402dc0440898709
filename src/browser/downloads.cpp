/*
 * Follows browser downloads from their start event to a report for the task they belong to, with
 * the files held in a staging folder meanwhile. begin() records a download with its task's current
 * handler, progress() claims it once on a final state and returns the coroutine that places or
 * removes the file, and report() waits for results and hands out states not yet told. The lists
 * are guarded by one mutex, which is released before a placement is awaited. Other helpers write
 * the staging folder into the browser profile and run placements through a gate.
 */
#include "browser/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/fs_io.hpp"
#include "base/one_shot.hpp"
#include "base/timeout.hpp"
#include "base/unique_fd.hpp"
#include "base/utf.hpp"
#include "browser/cdp.hpp"
#include "browser/download_place.hpp"
#include "browser/js_value.hpp"
#include "core/core.hpp"
#include "core/fs/timed_fs.hpp"
#include "core/js/node_error.hpp"
#include "core/js/node_path.hpp"

namespace qvn {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A profile's preferences are a few kilobytes; anything past this is not read.
constexpr std::size_t kPreferencesMax = 256u << 20;
constexpr std::string_view kLaunchDefaultsFailed = "Chrome 다운로드 기본 폴더를 설정하지 못해 브라우저를 띄우지 않았습니다: ";

std::string id_of(const json& params) {
  const json* guid = params.is_object() && params.contains("guid") ? &params["guid"] : nullptr;
  return js_value::str_of(guid);
}

// The id names the staged file: only one plain path segment may do so.
bool plain_segment(std::string_view id) {
  // An id of ".." would make staged_path() point at the parent of the staging folder, and a slash
  // could lead to some other folder.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// The result is dropped because the file may be gone already: place_download() unlinks it itself,
// and finish() still calls this after a failed placement.
void remove_file(const std::string& path) { ::unlink(path.c_str()); }

// Reads errno, so it must be called before anything else can change it.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// The preferences as an object: missing, unreadable as JSON or not an object counts as empty.
Expected<json> read_preferences(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only a missing file counts as empty here. Other open errors are returned, so that
    // preferences which exist but cannot be opened are not replaced by a nearly empty object.
    if (errno == ENOENT) return json::object();
    return unexpected(node_error::format(errno_code(), "open", path));
  }
  auto text = fs_io::read_all(fd.get(), kPreferencesMax);
  // A folder can be opened read-only and fails only at the read, so EISDIR is reported as a read
  // error.
  if (!text) return unexpected(node_error::format(text.error(), text.error() == EISDIR ? "read" : "open", path));
  auto parsed = cdp::parse_lenient(utf::sanitize_utf8(*text));
  if (!parsed || !parsed->is_object()) return json::object();
  return std::move(*parsed);
}

// Writes the object beside the preferences file and renames it over them.
std::optional<std::string> replace_preferences(const std::string& path, const json& prefs) {
  // Writes compact JSON; the replace handler substitutes invalid UTF-8, where the default handler
  // would throw.
  const std::string text = prefs.dump(-1, ' ', false, json::error_handler_t::replace);
  const fs_io::WriteOptions options{.stem = "Preferences.qvn", .mode = 0600};
  auto written = fs_io::replace_file(path, text, options);
  if (written) return std::nullopt;
  const auto& failure = written.error();
  // When the failure names no temporary file, the error text names the preferences file itself.
  const std::string temp = failure.temp.empty() ? path : node_path::join({node_path::dirname(path), failure.temp});
  const std::error_code code(failure.err, std::generic_category());
  // Only a failed rename gets the text with both paths; a failure at an earlier step is worded as
  // a failed open.
  if (failure.step != fs_io::WriteError::Step::rename) return node_error::format(code, "open", temp);
  return node_error::format(code, "rename", temp) + " -> '" + path + "'";
}

// Returns an error text, or nothing on success. The folders come first and the replacement last,
// so a failure on the way leaves the existing preferences as they were. For the profile "/p" the
// file is "/p/Default/Preferences".
std::optional<std::string> rewrite_preferences(const std::string& profile, const std::string& staging) {
  const std::string path = node_path::join({profile, "Default", "Preferences"});
  if (const auto ec = downloads::mkdir_private(staging)) return node_error::format(ec, "mkdir", staging);
  const std::string folder = node_path::dirname(path);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return node_error::format(ec, "mkdir", folder);
  auto prefs = read_preferences(path);
  if (!prefs) return std::move(prefs.error());
  // Other settings inside "download" are kept; a value that is not an object is replaced by a new
  // one.
  json download = prefs->contains("download") && (*prefs)["download"].is_object() ? (*prefs)["download"] : json::object();
  download["default_directory"] = staging;
  download["prompt_for_download"] = false;
  (*prefs)["download"] = std::move(download);
  return replace_preferences(path, *prefs);
}

// One placement through the gate. When the gate gives up on a placement that has already
// started, the outcome is the placement's own once it ends: a file placed late is reported as
// saved, never as failed while it sits in the folder.
asio::awaitable<PlaceOutcome> place_gated(FsGate gate, Folder working, GitGuard guard, std::string name,
                                          std::string staged) {
  // Settles the race between the operation and a gate that gives up. Both flags are read and set
  // under the mutex, and at most one of them becomes true.
  struct Start {
    std::mutex mu;
    bool started = false;
    bool abandoned = false;
  };
  const auto start = std::make_shared<Start>();
  const PlaceOutcome internal = unexpected(PlaceError{PlaceError::Kind::failed, std::string(timed_fs::kInternalError)});
  auto [tx, rx] = OneShot<PlaceOutcome>::make(internal);
  auto sender = std::make_shared<OneShot<PlaceOutcome>::Sender>(std::move(tx));
  // The operation holds its own copies and shared pointers, so it can go on after the gate has
  // stopped waiting for it.
  auto op = [start, sender, working, guard, name, staged]() -> Expected<std::monostate> {
    {
      // The lock covers only the decision, not the placement, so the coroutine never waits here
      // for file work.
      std::lock_guard lock(start->mu);
      if (start->abandoned) return std::monostate{};
      start->started = true;
    }
    sender->send(download_place::place_download(working, guard, name, staged));
    return std::monostate{};
  };
  auto gated = gate.run(std::string(downloads::kGateLabel), std::move(op));
  auto ran = co_await std::move(gated);
  // If the operation has not started, it is marked abandoned and will do nothing should it run
  // later; the failure can be returned at once. If it has started, the gate's error is dropped and
  // the real outcome is awaited below.
  if (!ran) {
    std::lock_guard lock(start->mu);
    if (!start->started) {
      start->abandoned = true;
      co_return unexpected(PlaceError{PlaceError::Kind::failed, std::move(ran.error())});
    }
  }
  // The operation has its own reference to the sender, so the fallback is given only when both
  // references are gone and nothing was sent.
  sender.reset();  // a placement that never ran gives the internal-error fallback
  co_return co_await rx.receive();
}

}  // namespace

std::string_view download_state_text(DownloadState state) {
  switch (state) {
    case DownloadState::saved:
      return "saved";
    case DownloadState::rejected:
      return "rejected";
    case DownloadState::failed:
      return "failed";
    case DownloadState::canceled:
      return "canceled";
    case DownloadState::in_progress:
      break;
  }
  // in_progress leaves the switch and ends here, as would a value outside the enumeration.
  return "inProgress";
}

Obj DownloadReport::to_obj() const {
  Obj out = Obj::of({{"name", name}, {"state", download_state_text(state)}});
  if (saved_as) out.set("savedAs", *saved_as);
  if (error) out.set("error", *error);
  return out;
}

namespace downloads {

// The suffix is joined as plain text: "/p/main" gives "/p/main-downloads", a folder beside the
// profile and not inside it. This relies on a profile path without a trailing slash.
std::string staging_folder(const std::string& profile) { return profile + "-downloads"; }

// Creates each missing folder along the path, for its owner alone; folders that exist keep their
// mode. The search starts at 1 to pass over the root slash: "/a/b" gives "/a" and then "/a/b".
std::error_code mkdir_private(const std::string& path) {
  if (path.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    // A part that ends in a slash comes from a doubled or trailing slash and names a folder
    // already handled.
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno_code();
    if (at == std::string::npos) break;
  }
  // EEXIST is also what mkdir gives for a plain file, so the end of the path is checked. stat
  // follows links, so a link to a folder is accepted.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno_code();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

PlacementHandler placement_handler(Folder working, GitGuard guard, FsGate gate) {
  // The handler can be called many times, so it passes its folder, guard and gate as copies; each
  // running placement keeps its own and does not depend on the handler's lifetime.
  return [working = std::move(working), guard = std::move(guard), gate = std::move(gate)](std::string name,
                                                                                         std::string staged) {
    return place_gated(gate, working, guard, std::move(name), std::move(staged));
  };
}

PlacementHandler placement_handler(const BridgeCore& core, Folder working) {
  return placement_handler(std::move(working), core.git_guard(), core.gate());
}

}  // namespace downloads

// ---- the tracker ----------------------------------------------------------------------------------

std::shared_ptr<DownloadTracker> DownloadTracker::create(std::string staging) {
  // Trackers have to be owned by a shared_ptr, because progress() calls shared_from_this().
  return std::shared_ptr<DownloadTracker>(new DownloadTracker(std::move(staging)));
}

std::string DownloadTracker::staged_path(const std::string& id) const { return node_path::join({staging_, id}); }

// Replaces the task's entry, so each task has one at most. Without a handler a null pointer is
// stored, and downloads begun under it end as failed with kNowhere. Downloads already begun keep
// the handler they got in begin().
void DownloadTracker::configure(const std::string& task_key, std::optional<PlacementHandler> handler) {
  std::shared_ptr<const PlacementHandler> shared;
  if (handler) shared = std::make_shared<const PlacementHandler>(std::move(*handler));
  std::lock_guard guard(mu_);
  auto& handlers = inner_.handlers;
  std::erase_if(handlers, [&](const auto& entry) { return entry.first == task_key; });
  handlers.emplace_back(task_key, std::move(shared));
}

void DownloadTracker::begin(const json& params, std::optional<std::string> task_key) {
  std::string id = id_of(params);
  // An unusable id is not recorded, so later progress events for it find no entry and do nothing.
  if (!plain_segment(id)) return;
  {
    std::lock_guard guard(mu_);
    auto& list = inner_.downloads;
    // A repeated start event is ignored; the first name, task and handler stay.
    if (std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry.first == id; })) return;
    Download download;
    const json* suggested =
        params.is_object() && params.contains("suggestedFilename") ? &params["suggestedFilename"] : nullptr;
    download.report.name = js_value::str_of(suggested);
    if (task_key) {
      // The handler is fixed at the start of the download, so a later configure() or forget() does
      // not change where this file goes.
      for (const auto& [key, handler] : inner_.handlers) {
        if (key == *task_key) download.handler = handler;
      }
    }
    download.task_key = std::move(task_key);
    download.done = std::make_shared<bool>(false);
    list.emplace_back(std::move(id), std::move(download));
  }
  done_.notify_all();
}

// Gives a coroutine only for the first final event of a known download. The caller has to run it:
// once the entry is claimed, abandon() passes it over and only finish() can settle it.
std::optional<asio::awaitable<void>> DownloadTracker::progress(const json& params) {
  std::string id = id_of(params);
  const json* state = params.is_object() && params.contains("state") ? &params["state"] : nullptr;
  if (!state || !state->is_string()) return std::nullopt;
  const std::string& text = state->get_ref<const std::string&>();
  if (text != "completed" && text != "canceled") return std::nullopt;
  {
    std::lock_guard guard(mu_);
    auto& list = inner_.downloads;
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == id; });
    if (found == list.end() || found->second.finishing) return std::nullopt;
    // Set under the same lock as the search, so two final events cannot both start a finish.
    found->second.finishing = true;
  }
  // The coroutine gets the tracker, the id and a flag by value, because the event's JSON may be
  // gone before it runs.
  return finish(shared_from_this(), std::move(id), text == "completed");
}

// The caller must hold the mutex. The name recorded by begin() is kept, since the incoming reports
// do not carry one. An entry without a task is erased at once, as no report() would ever collect
// it.
void DownloadTracker::settle(Inner& inner, const std::string& id, DownloadReport report) {
  auto& list = inner.downloads;
  const auto found = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == id; });
  if (found == list.end()) return;
  report.name = found->second.report.name;
  found->second.report = std::move(report);
  *found->second.done = true;
  if (!found->second.task_key) list.erase(found);
}

asio::awaitable<void> DownloadTracker::finish(std::shared_ptr<DownloadTracker> self, std::string id, bool completed) {
  const std::string staged = self->staged_path(id);
  std::string name;
  std::shared_ptr<const PlacementHandler> handler;
  {
    // Name and handler are copied out so that the placement is awaited without the lock. The list
    // may change meanwhile, which is why settle() looks the id up again.
    std::lock_guard guard(self->mu_);
    auto& list = self->inner_.downloads;
    const auto found = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == id; });
    if (found == list.end()) co_return;
    name = found->second.report.name;
    handler = found->second.handler;
  }
  DownloadReport report;
  if (!completed) {
    remove_file(staged);
    report.state = DownloadState::canceled;
  } else if (!handler) {
    remove_file(staged);
    report.state = DownloadState::failed;
    report.error = std::string(downloads::kNowhere);
  } else {
    auto placing = (*handler)(name, staged);
    auto placed = co_await std::move(placing);
    if (placed) {
      report.state = DownloadState::saved;
      report.saved_as = std::move(*placed);
    } else {
      // Needed for a placement that was abandoned before it started, since place_download() then
      // never ran to remove the file.
      remove_file(staged);
      report.state = placed.error().kind == PlaceError::Kind::refused ? DownloadState::rejected : DownloadState::failed;
      report.error = std::move(placed.error().text);
    }
  }
  {
    std::lock_guard guard(self->mu_);
    self->settle(self->inner_, id, std::move(report));
  }
  self->done_.notify_all();
}

// Fails the downloads that have no final event yet. Those already finishing are left alone,
// because their own coroutine will settle them.
void DownloadTracker::abandon() {
  {
    std::lock_guard guard(mu_);
    // The ids are collected first, because settle() can erase entries and would break a loop over
    // the list.
    std::vector<std::string> lost;
    for (const auto& [id, download] : inner_.downloads) {
      if (download.report.state == DownloadState::in_progress && !download.finishing) lost.push_back(id);
    }
    for (const auto& id : lost) {
      remove_file(staged_path(id));
      DownloadReport report;
      report.state = DownloadState::failed;
      report.error = std::string(downloads::kConnectionLost);
      settle(inner_, id, std::move(report));
    }
  }
  done_.notify_all();
}

// Drops the task's handler and its finished downloads. Running ones only lose their task key: they
// still finish with the handler they hold, and settle() then erases them.
void DownloadTracker::forget(std::string_view task_key) {
  std::lock_guard guard(mu_);
  std::erase_if(inner_.handlers, [&](const auto& entry) { return entry.first == task_key; });
  auto& list = inner_.downloads;
  std::erase_if(list, [&](const auto& entry) {
    return entry.second.task_key == task_key && entry.second.report.state != DownloadState::in_progress;
  });
  for (auto& [id, download] : list) {
    if (download.task_key == task_key) download.task_key.reset();
  }
}

// Tells report() whether to stop waiting; the caller must hold the mutex. A running download of
// the task always means no. With none recorded, started = true keeps waiting for one to begin,
// while false ends the wait at once. A finished download counts as news only if it was never
// reported, not even as in progress.
bool DownloadTracker::settled(const std::string& task_key, bool started) const {
  bool unreported = false;
  for (const auto& [id, download] : inner_.downloads) {
    if (download.task_key != task_key) continue;
    if (!*download.done) return false;
    if (!download.last_reported) unreported = true;
  }
  return unreported || !started;
}

asio::awaitable<std::vector<Obj>> DownloadTracker::report(std::string task_key, std::uint64_t wait_ms, bool started) {
  const auto deadline = timeout::deadline_after(wait_ms);
  // The epoch is read before the first check, so a change between that check and the wait is not
  // missed.
  for (auto seen = done_.epoch();;) {
    {
      std::lock_guard guard(mu_);
      if (settled(task_key, started)) break;
    }
    auto waiting = done_.wait(seen);
    auto woke = co_await timeout::race(deadline, std::move(waiting));
    // On timeout the records are still built, and a download that is still running appears as in
    // progress.
    if (!woke) break;
    seen = *woke;
  }

  std::vector<Obj> records;
  std::lock_guard guard(mu_);
  auto& list = inner_.downloads;
  for (auto it = list.begin(); it != list.end();) {
    Download& download = it->second;
    // Skips other tasks and states already told: a download reported as in progress appears again
    // only after its state has changed.
    if (download.task_key != task_key || download.last_reported == download.report.state) {
      ++it;
      continue;
    }
    records.push_back(download.report.to_obj());
    download.last_reported = download.report.state;
    // A final state is handed out once and its entry erased; a running download stays for a later
    // report.
    if (download.report.state != DownloadState::in_progress) {
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  co_return records;
}

// Removes the staging folder with its contents but leaves the recorded downloads alone. Errors are
// ignored, and set_launch_defaults() creates the folder again.
void DownloadTracker::clear() {
  std::error_code ignored;
  std::filesystem::remove_all(staging_, ignored);
}

std::optional<std::string> DownloadTracker::set_launch_defaults(const std::string& profile) {
  // The prefix added to an error says that the browser was not launched, so a caller that gets a
  // text back must not go on to launch it.
  auto error = rewrite_preferences(profile, staging_);
  if (!error) return std::nullopt;
  return std::string(kLaunchDefaultsFailed) + *error;
}

}  // namespace qvn

#include "browser/road.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "browser/browser_host.hpp"
#include "browser/browser_kind.hpp"
#include "browser/chrome.hpp"
#include "browser/flow.hpp"
#include "browser/local_browser.hpp"
#include "browser/page.hpp"
#include "browser/policy_block.hpp"
#include "browser/run.hpp"
#include "browser/site_policy.hpp"
#include "core/core.hpp"

namespace qvn {

namespace asio = boost::asio;
using Value = nlohmann::json;

namespace {

const Value* optional_ptr(const std::optional<Value>& value) { return value ? &*value : nullptr; }

// The first MAX_ACTIONS_PER_CALL items of `actions` when it is an array; later ones are dropped
// without a word (the records show how many ran); anything else is an empty list.
Value action_list(const std::optional<Value>& actions) {
  Value list = Value::array();
  if (!actions || !actions->is_array()) return list;
  const std::size_t n = std::min(actions->size(), flow::kMaxActionsPerCall);
  for (std::size_t k = 0; k < n; ++k) list.push_back((*actions)[k]);
  return list;
}

// The object of a request refused because the user holds the browser.
Obj user_control_refusal(const std::optional<Value>& actions) {
  const Value* first = actions && actions->is_array() && !actions->empty() ? &actions->front() : nullptr;
  Obj object = run::failed(std::string(ctx::kUserControl));
  object.set("userControl", true);
  object.set("policyBlock", run::policy_block_obj(policy_block::user_control_block(first)));
  return object;
}

}  // namespace

namespace road {

std::shared_ptr<LocalBrowser> browser_for_profile(const std::string& profile, const BrowserEnv& env) {
  if (!chrome::find_chrome(env)) return nullptr;
  return LocalBrowser::for_profile_with_host(profile, env, std::make_shared<ChromeHost>());
}

BrowserRunOptions run_options(const BridgeCore& core, const Folder& working, std::optional<std::string> task_id,
                              std::uint64_t upload_limit, std::shared_ptr<UploadStage> stage) {
  BrowserRunOptions options;
  options.task_id = std::move(task_id);
  options.save = saved_files::save_file(core, working);
  options.place = downloads::placement_handler(core, working);
  options.upload = uploads::resolve_upload(core, working, upload_limit, std::move(stage));
  return options;
}

BrowserAnswer answer_of(const Obj& object) {
  BrowserAnswer answer;
  answer.ok = object.truthy("ok");
  answer.content = object.to_json_string();
  answer.user_control = object.truthy("userControl");
  if (const Json* block = object.get("policyBlock")) answer.policy_block = browser_kind::json_value(*block);
  return answer;
}

}  // namespace road

asio::awaitable<BrowserAnswer> LocalBrowser::run_request(const BridgeCore& core, Folder working,
                                                         std::optional<std::string> task_id, BrowserSpec fields) {
  const auto self = shared_from_this();
  std::shared_ptr<UploadStage> stage = upload_stage(local_browser::task_key(task_id));
  BrowserRunOptions options =
      road::run_options(core, working, std::move(task_id), env_.upload_max_file_bytes, std::move(stage));
  auto running = run(std::move(fields), std::move(options));
  const Obj object = co_await std::move(running);
  co_return road::answer_of(object);
}

asio::awaitable<Obj> LocalBrowser::run(BrowserSpec fields, BrowserRunOptions options) {
  const auto self = shared_from_this();  // the clients a run uses live no longer than their browser
  std::string key = local_browser::task_key(options.task_id);
  auto waiting = scheduler_->run(key);
  const Turn turn = co_await std::move(waiting);
  auto running = run_in_turn(fields, std::move(options), std::move(key));
  co_return co_await std::move(running);
}

asio::awaitable<Obj> LocalBrowser::run_in_turn(const BrowserSpec& fields, BrowserRunOptions options,
                                               std::string task_key) {
  if (is_user_control()) co_return user_control_refusal(fields.actions);
  const Value list = action_list(fields.actions);
  const StopCheck stop = scheduler_->stop_check();
  if (auto invalid = flow::validate(&list)) co_return run::failed(std::move(*invalid));

  std::optional<PlacementHandler> place = options.place;
  auto starting = run_now(task_key, std::move(place));
  auto start = co_await std::move(starting);
  if (!start) co_return run::failed(std::move(start.error()));

  Ctx ctx(Ctx::Parts{site_policy::parse_policy(optional_ptr(fields.sitePolicy)),
                     site_policy::parse_approved_hosts(optional_ptr(fields.approvedHosts)),
                     defs::parse_approved_uploads(optional_ptr(fields.approvedUploads)), shared_from_this(),
                     start->client, start->tab, task_key, stop, std::move(options)});
  Runner runner(ctx, flow::kMaxActionsPerCall);
  auto running = runner.run_list(list, std::nullopt, std::nullopt);
  co_await std::move(running);
  std::vector<Obj> records = std::move(runner).take_records();

  Obj object;
  object.set("ok", std::all_of(records.begin(), records.end(), [](const Obj& r) { return r.truthy("ok"); }));
  // The task's tab now: a popup followed during the run has taken the place of the first one (and
  // its opener the popup's, once it closed). Read without waiting on a load still pending.
  auto reading = ctx.url();
  if (auto url = co_await std::move(reading)) object.set("finalUrl", Json(std::move(*url)));
  object.set("results", Json(std::move(records)));
  if (auto block = ctx.take_block()) object.set("policyBlock", run::policy_block_obj(*block));
  // A stopped run does not wait for its downloads; it reports those already finished.
  const std::uint64_t wait_ms = stop.stopped() ? 0 : env_.download_wait_ms;
  auto reporting = tracker_->report(task_key, wait_ms, ctx.started_download());
  std::vector<Obj> downloads = co_await std::move(reporting);
  if (!downloads.empty()) object.set("downloads", Json(std::move(downloads)));
  co_return object;
}

}  // namespace qvn

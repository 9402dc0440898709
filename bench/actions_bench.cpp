// The time of each action type on a local page of a real headless chromium, through the run
// context (policy check, readiness, the action and its record), one action after another in one
// task's tab. The page is served from 127.0.0.1. Counter `ms`: milliseconds per action.
//
// The peer is a browser started the same way (bench/cdp_pipe_client.js) driven by node over raw
// DevTools commands that do what a minimal
// automation library does for the same action (no policy check, no record): `peer_ms` is its
// time per action and `ratio` ours / the peer's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser_host.hpp"
#include "browser/ctx.hpp"
#include "browser/local_browser.hpp"
#include "browser/tabs.hpp"
#include "support/child_process.hpp"
#include "support/headless_chromium.hpp"
#include "support/io_runner.hpp"
#include "support/page_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qvn;
namespace asio = boost::asio;
using Value = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The peer: connects to the browser, opens its own tab on the page, and runs the named step
// `count` times; prints the milliseconds per step.
constexpr const char* kPeer = R"JS(
const [chrome, page, step, count] = [process.argv[1], process.argv[2], process.argv[3], Number(process.argv[4])];
const Client = require(process.env.QVN_PIPE_CLIENT);
const ws = new Client(chrome);
let next = 0;
const pending = new Map(), waiters = [];
const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
  const id = ++next;
  pending.set(id, { resolve, reject });
  const m = { id, method, params };
  if (sessionId) m.sessionId = sessionId;
  ws.send(JSON.stringify(m));
});
const event = (method, sessionId) => new Promise((resolve) => waiters.push({ method, sessionId, resolve }));
ws.onmessage = (ev) => {
  const m = JSON.parse(typeof ev.data === 'string' ? ev.data : ev.data.toString());
  if (m.id !== undefined) {
    const p = pending.get(m.id); pending.delete(m.id);
    if (m.error) p.reject(new Error(m.error.message)); else p.resolve(m.result);
  } else {
    for (let i = 0; i < waiters.length; i++) {
      const w = waiters[i];
      if (w.method === m.method && w.sessionId === m.sessionId) { waiters.splice(i, 1); w.resolve(m.params); break; }
    }
  }
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
ws.onopen = async () => {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId: s } = await send('Target.attachToTarget', { targetId, flatten: true });
  for (const d of ['Page.enable', 'Runtime.enable', 'DOM.enable']) await send(d, {}, s);
  const evaluate = async (expression) => (await send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true }, s)).result.value;
  const goto = async () => { const loaded = event('Page.domContentEventFired', s); await send('Page.navigate', { url: page }, s); await loaded; };
  const ready = async () => { while ((await evaluate('document.readyState')) === 'loading') await sleep(100); };
  const click = async (sel) => {
    const p = await evaluate(`(() => { const el = document.querySelector(${JSON.stringify(sel)}); el.scrollIntoView({block:'center'}); const r = el.getBoundingClientRect(); return {x: r.left + r.width/2, y: r.top + r.height/2}; })()`);
    for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) await send('Input.dispatchMouseEvent', { type, x: p.x, y: p.y, button: 'left', clickCount: 1 }, s);
    await sleep(250); await ready();
  };
  const steps = {
    goto,
    click: () => click('#save'),
    fill: async () => { await evaluate(`(() => { const el = document.querySelector('#name'); el.focus(); el.select(); })()`); await send('Input.insertText', { text: 'bench' }, s); await evaluate(`document.querySelector('#name').value`); },
    press: async () => { await send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'a', text: 'a', windowsVirtualKeyCode: 65 }, s); await send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'a', windowsVirtualKeyCode: 65 }, s); await sleep(250); await ready(); },
    wait: () => sleep(0),
    waitFor: () => evaluate(`!!document.querySelector('#save')`),
    snapshot: () => send('Accessibility.getFullAXTree', {}, s),
    smartClick: async () => { await send('Accessibility.getFullAXTree', {}, s); await click('#draft'); },
    smartFill: async () => { await send('Accessibility.getFullAXTree', {}, s); await steps.fill(); },
    extractText: () => evaluate('document.body ? document.body.innerText : ""'),
    extractHtml: () => evaluate('document.documentElement.outerHTML'),
    screenshot: () => send('Page.captureScreenshot', { format: 'png' }, s),
    uploadFile: async () => { const { result } = await send('Runtime.evaluate', { expression: `document.querySelector('#one')` }, s); await send('DOM.setFileInputFiles', { files: [process.argv[5]], objectId: result.objectId }, s); },
    dialog: async () => {},
  };
  await goto();
  if (step === 'uploadFile') { const loaded = event('Page.domContentEventFired', s); await send('Page.navigate', { url: page.replace('form.html', 'files.html') }, s); await loaded; }
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) await steps[step]();
  console.log(Number(process.hrtime.bigint() - start) / 1e6 / count);
  process.exit(0);
};
)JS";

// State shared by the action benchmarks: one page server, one browser and one tab, so browser
// start-up is paid once. Members are destroyed in reverse order, so the tab, client and browser
// handles held here are released before the runner that started them, and before the page server
// and the profile folder.
struct Shared {
  test::TempDir profile;
  test::PageServer pages{"browser/pages"};
  test::IoRunner io;
  std::shared_ptr<LocalBrowser> browser;
  std::shared_ptr<CdpClient> client;
  std::shared_ptr<Tab> tab;
  std::string upload_file = "/etc/hostname";

  // Blocks until the browser is up. A failed start throws, and because the object is a
  // function-local static, it then stays unbuilt.
  Shared() {
    browser = LocalBrowser::for_profile_with_host((profile / "browser-profile").string(), test::headless_env(),
                                                  std::make_shared<ChromeHost>());
    // The task name "bench" is the one ctx() passes again, so every context works in the tab this
    // call opened.
    auto started = io.run(browser->run_now("bench", std::nullopt));
    if (!started) throw std::runtime_error(started.error());
    client = started->client;
    tab = started->tab;
  }

  // Builds a fresh run context around the same browser, client and tab. Contexts are cheap next to
  // the browser, and page state left in the tab carries over from one to the next.
  std::unique_ptr<Ctx> ctx() {
    // Ignores the requested files and answers with the one fixed path, the same file the peer
    // uploads. The captured path lives in the closure and not in the coroutine frame, so the
    // stored function must outlive the awaitable it returns.
    UploadResolver upload = [path = upload_file](Value) -> asio::awaitable<Expected<std::vector<std::string>>> {
      co_return std::vector<std::string>{path};
    };
    // Drops the data and reports success, so storing an artifact adds nothing to the measured
    // time.
    ArtifactSaver save = [](std::string, std::string) -> asio::awaitable<Expected<std::monostate>> {
      co_return std::monostate{};
    };
    Ctx::Parts parts{SitePolicy{{"127.0.0.1"}, {}},
                     {},
                     {{"127.0.0.1", {"f.txt"}}},
                     browser,
                     client,
                     tab,
                     "bench",
                     browser->scheduler()->stop_check(),
                     BrowserRunOptions{std::nullopt, save, std::nullopt, upload}};
    return std::make_unique<Ctx>(std::move(parts));
  }
};

// Builds the state on first use, which is inside the first benchmark to run and before its clock
// starts. Listing the benchmarks therefore launches no browser.
Shared& shared() {
  static Shared s;
  return s;
}

// Looks the action up in a table built once. An unknown type makes at() throw std::out_of_range.
Value action_of(const std::string& type, const std::string& page) {
  static const std::map<std::string, Value> actions = {
      {"click", {{"type", "click"}, {"selector", "#save"}}},
      {"fill", {{"type", "fill"}, {"selector", "#name"}, {"text", "bench"}}},
      {"press", {{"type", "press"}, {"key", "a"}}},
      {"wait", {{"type", "wait"}, {"ms", 0}}},
      {"waitFor", {{"type", "waitFor"}, {"selector", "#save"}}},
      {"snapshot", {{"type", "snapshot"}}},
      {"smartClick", {{"type", "smartClick"}, {"role", "button"}, {"name", "save draft"}}},
      {"smartFill", {{"type", "smartFill"}, {"role", "textbox"}, {"name", "name"}, {"text", "bench"}}},
      {"extractText", {{"type", "extractText"}}},
      {"extractHtml", {{"type", "extractHtml"}}},
      {"screenshot", {{"type", "screenshot"}}},
      {"uploadFile", {{"type", "uploadFile"}, {"selector", "#one"}, {"files", {"f.txt"}}}},
      {"dialog", {{"type", "dialog"}, {"accept", true}}},
  };
  // Kept out of the static table because its URL depends on the argument, while the table is
  // filled only on the first call.
  if (type == "goto") return {{"type", "goto"}, {"url", page}};
  return actions.at(type);
}

// Runs the same action in a separate node process with its own browser. Under `node -e` the first
// extra argument is process.argv[1], so the order here must match the script: browser, page, step,
// count, then the upload file as argv[5].
double peer_ms(const std::string& type, const std::string& page, int count) {
  test::ChildProcess peer({"node", "-e", kPeer, test::chromium_wrapper(), page, type, std::to_string(count),
                           shared().upload_file},
                          {"QVN_PIPE_CLIENT=" + std::string(QVN_SOURCE_DIR) + "/bench/cdp_pipe_client.js"});
  // The limit covers starting the browser, loading the page and all the steps, though the script
  // times only the steps. With no line in that time the result is 0, which the caller treats as
  // "no figure".
  const auto line = peer.read_line(std::chrono::seconds(120));
  return line ? std::stod(*line) : 0.0;
}

// Times our side first and starts the peer only after our clock has been read, so the peer's
// process does not compete with the measured actions.
void BM_Action(benchmark::State& state, const std::string& type) {
  Shared& s = shared();
  const std::string page = s.pages.url("/form.html");
  auto ctx = s.ctx();
  const auto open = [&](const std::string& path) {
    s.io.run(ctx->run_simple(Value{{"type", "goto"}, {"url", s.pages.url(path)}}, 0, std::nullopt));
  };
  // Replaces whatever page the previous benchmark left in the shared tab. The uploadFile action
  // needs files.html, and the peer makes the same switch before it starts timing.
  open(type == "uploadFile" ? "/files.html" : "/form.html");
  const Value action = action_of(type, page);
  std::int64_t n = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const Obj record = s.io.run(ctx->run_simple(action, 0, std::nullopt));
    // Passes the whole record as the error text, so the report shows why the action failed.
    if (!record.truthy("ok")) state.SkipWithError(record.to_json_string().c_str());
    ++n;
  }
  // A plain mean over the loop: 10 clicks in 3000 ms give 300 ms each. The registered iteration
  // counts keep n above zero.
  const double ours = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / static_cast<double>(n);
  // The peer repeats the action as often as our side did, with a floor of 3 so that its mean never
  // rests on one or two runs.
  const double theirs = peer_ms(type, page, static_cast<int>(std::max<std::int64_t>(n, 3)));
  state.counters["ms"] = ours;
  state.counters["peer_ms"] = theirs;
  // Above 1 means our side was slower. A missing peer figure gives 0 instead of a division by
  // zero.
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

// The initializer runs before main, so the benchmarks are registered by the time the library looks
// for them. The value itself carries no meaning.
const int kRegistered = [] {
  // Each name is used three times: in the benchmark's title, as the key in action_of (goto apart)
  // and as the step name in the peer script. A new action needs an entry in all three.
  for (const std::string type : {"goto", "click", "fill", "press", "wait", "waitFor", "snapshot", "smartClick",
                                 "smartFill", "extractText", "extractHtml", "screenshot", "uploadFile", "dialog"}) {
    // Iterations are fixed, so the library does not search for a count. The three clicking or
    // key-pressing types get 10 because the peer sleeps 250 ms after each of them: 2.5 s of sleep
    // at 10 runs, against 7.5 s at 30.
    benchmark::RegisterBenchmark(("Action/" + type).c_str(), BM_Action, type)
        ->Iterations(type == "click" || type == "press" || type == "smartClick" ? 10 : 30)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();

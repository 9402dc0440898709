// The Playwright peer of the browser benchmark. It starts Debian's chromium and drives one page
// with npm `playwright-core`; for each line of its standard input (a JSON action list in the
// `browser` request's form) it runs the list and prints one JSON line with the time the list
// took, the time of each action and the texts it extracted.
//
// Two ways to reach the browser:
//   cdp     (default) chromium started with exactly the road's launch flags and wrapper, then
//           `connectOverCDP` to its DevTools WebSocket: the same browser, transport and profile
//           kind on both sides;
//   launch  Playwright's own `chromium.launch` with `executablePath` /usr/bin/chromium and its own
//           default flags (and a pipe instead of the WebSocket).
// Its first line is {"ready": true, "startMs": ...}: the time until the page was open.
//
//   node playwright_side.js PLAYWRIGHT_DIR CHROME_WRAPPER cdp|launch
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const [playwrightDir, wrapper, mode = 'cdp'] = process.argv.slice(2);
const { chromium } = require(path.join(playwrightDir, 'node_modules', 'playwright-core'));
const print = (value) => console.log(JSON.stringify(value));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-pw-profile-'));
let child = null;

// The road's launch: the same wrapper and flags, the endpoint read from the browser's stderr.
function startLikeTheRoad() {
  return new Promise((resolve, reject) => {
    child = spawn(wrapper, ['--remote-debugging-port=0', '--user-data-dir=' + profile, '--profile-directory=Default',
                            '--no-first-run', '--no-default-browser-check', '--headless=new', 'about:blank'],
                  { stdio: ['ignore', 'ignore', 'pipe'] });
    const lines = readline.createInterface({ input: child.stderr });
    lines.on('line', (line) => {
      const m = /DevTools listening on (ws:\/\/\S+)/.exec(line);
      if (m) resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error('chromium ended with ' + code + ' before it listened')));
  });
}

async function open() {
  if (mode === 'launch') {
    const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
    return { browser, page: await browser.newPage() };
  }
  const browser = await chromium.connectOverCDP(await startLikeTheRoad());
  const context = browser.contexts()[0] || (await browser.newContext());
  return { browser, page: await context.newPage() };
}

// One action of the list, with the Playwright call a script author would write for it: goto
// waits for DOMContentLoaded as the road's does; extractText reads innerText as the road's does.
async function run(page, action) {
  switch (action.type) {
    case 'goto': await page.goto(action.url, { waitUntil: 'domcontentloaded' }); return null;
    case 'fill': await page.fill(action.selector, action.text); return null;
    case 'click': await page.click(action.selector); return null;
    case 'extractText':
      return action.selector ? page.innerText(action.selector)
                             : page.evaluate(() => (document.body ? document.body.innerText : ''));
    default: throw new Error('no Playwright form for ' + action.type);
  }
}

async function close(browser) {
  await browser.close().catch(() => {});
  if (child && child.exitCode === null) {
    child.kill('SIGTERM');
    await new Promise((resolve) => child.once('exit', resolve));
  }
  fs.rmSync(profile, { recursive: true, force: true });
}

(async () => {
  const t0 = process.hrtime.bigint();
  const { browser, page } = await open();
  print({ ready: true, startMs: Number(process.hrtime.bigint() - t0) / 1e6 });
  const queue = readline.createInterface({ input: process.stdin });
  for await (const line of queue) {
    const started = process.hrtime.bigint();
    const texts = [];
    const steps = [];
    for (const action of JSON.parse(line)) {
      const begun = process.hrtime.bigint();
      const text = await run(page, action);
      steps.push(Number(process.hrtime.bigint() - begun) / 1e6);
      if (text !== null) texts.push(text);
    }
    print({ ms: Number(process.hrtime.bigint() - started) / 1e6, texts, steps });
  }
  await close(browser);
})().catch((e) => {
  print({ error: String(e && e.stack || e) });
  if (child) child.kill('SIGKILL');
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(1);
});

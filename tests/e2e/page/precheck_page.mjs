#!/usr/bin/env node
// The pre-check tab in a real browser against the lab: Debian's chromium driven by playwright-core,
// the real `vorn --serve`, and the lab's CM, SBC and Proxy, the Hub through CM as jump host, and one
// address where nothing answers (a closed port on loopback). Every call the page makes is recorded
// from the network.
//
// The list is built and edited by hand, survives a reload without its passwords, goes out and comes
// back through the server-list file; a run of all shows each server as its result arrives (one
// answer is held back on its way to show that the others do not wait for it); the report names
// every server and check. Then fifty entries (the lab's hosts repeated) in one run: the page answers
// a click on another tab meanwhile, at most four checks run at once, and the program's peak memory
// and the run's time are printed.
//
//   VORN_BINARY=build/vorn node tests/e2e/page/precheck_page.mjs
//   VORN_SCREENSHOTS=<folder>   also saves the tab in both themes and both languages
//
// Exits 77 (a skip for CTest) when the lab is down, unless CI=true.
import {
  addAccount,
  check,
  checkAccessible,
  eventually,
  folders,
  fs,
  launchBrowser,
  os,
  path,
  prerequisites,
  readLabEnv,
  requireLab,
  runner,
  startServer,
  stopServer,
} from './harness.mjs';

const NAME = 'pre-check page e2e';
const ADMIN = { name: 'admin', password: 'e2e-pre-Admin-71c2' };
const LONG = 180_000;
const FIFTY = 50;

requireLab(NAME);

const labEnv = readLabEnv();
const USER = labEnv.LAB_OPERATOR_USER;
const PASSWORD = labEnv.LAB_OPERATOR_PASSWORD;
const HOSTS = [
  { name: 'cm', type: 'cm', ip: labEnv.LAB_CM_PUBLIC },
  { name: 'sbc', type: 'sbc', ip: labEnv.LAB_SBC_PUBLIC },
  { name: 'proxy', type: 'proxy', ip: labEnv.LAB_PROXY_PUBLIC },
];
// a closed port on loopback: refused at once, never an outside address
const DEAD = { name: 'dead', type: 'sbc', ip: '127.0.0.1', port: '1' };
const HUB = { name: 'hub', type: 'hub', ip: labEnv.LAB_HUB_INTERNAL };
const CHECKS = ['swap', 'kernel', 'ubuntu', 'network', 'cpu', 'memory', 'ram', 'disk', 'block', 'locale', 'sse42', 'sudo', 'history', 'ulimit', 'gui', 'bandwidth', 'secureboot', 'fstab', 'firewall'];

const chromium = prerequisites(NAME);
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-pre-e2e-'));
const { test, fail, summary } = runner();
let browser;
let run;
let dirs;

// ---- the page -----------------------------------------------------------------------------------

async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: run.origin });
  const page = await context.newPage();
  const w = { context, page, calls: [], answers: [], dialogs: [], console: [], inFlight: 0, peakInFlight: 0 };
  page.on('console', (m) => w.console.push(m.text()));
  page.on('pageerror', (e) => w.console.push(`pageerror: ${e.message}`));
  page.on('request', (r) => {
    const m = /\/api\/call\/(\w+)$/.exec(new URL(r.url()).pathname);
    if (!m) return;
    w.calls.push({ name: m[1], args: JSON.parse(r.postData() || '[]') });
    if (m[1] === 'RunPreCheck') w.peakInFlight = Math.max(w.peakInFlight, ++w.inFlight);
  });
  const settled = async (r, failed) => {
    if (!r.url().endsWith('/api/call/RunPreCheck')) return;
    w.inFlight--;
    const resp = failed ? null : await r.response();
    const server = JSON.parse(r.postData())[0];
    w.answers.push({ ip: server.publicIP || server.privateIP, status: resp?.status(), body: resp ? await resp.json().catch(() => null) : null });
  };
  page.on('requestfinished', (r) => settled(r, false));
  page.on('requestfailed', (r) => settled(r, true));
  page.on('dialog', async (d) => {
    w.dialogs.push(d.message());
    await d.accept();
  });
  await page.goto(run.address);
  await login(w);
  return w;
}

async function login({ page }) {
  await page.getByTestId('login-screen').waitFor();
  await page.fill('#login-username', ADMIN.name);
  await page.fill('#login-password', ADMIN.password);
  await page.getByTestId('login-submit').click();
  await page.getByTestId('hub-wizard').waitFor();
  await page.getByTestId('tab-precheck').click();
  await page.getByTestId('precheck-page').waitFor();
}

const byId = (w, id) => w.page.getByTestId(id);
const row = (w, name) => w.page.locator(`[data-testid=pc-server][data-name="${name}"]`);
const rowState = (w, name) => row(w, name).getAttribute('data-state');
const names = (w) => w.page.$$eval('[data-testid=pc-server]', (rows) => rows.map((r) => r.dataset.name));
const stored = (w) => w.page.evaluate(() => localStorage.getItem('precheckServers'));
const notice = (w) => byId(w, 'pc-notice').innerText();

async function fillForm(w, { name, type, ip, port, password, privateIP }) {
  const set = async (id, v) => v !== undefined && (await byId(w, id).fill(v));
  await set('pc-name', name);
  await set('pc-type', type);
  await set('pc-public-ip', ip);
  await set('pc-private-ip', privateIP);
  await set('pc-port', port);
  await set('pc-user', USER);
  await set('pc-password', password);
}

async function addServer(w, server, password = PASSWORD) {
  await byId(w, 'pc-add').click();
  await fillForm(w, { ...server, password });
  await byId(w, 'pc-save').click();
  await byId(w, 'pc-form').waitFor({ state: 'detached' });
}

/** Runs action and answers the file it downloads. */
async function downloaded(w, action) {
  const [d] = await Promise.all([w.page.waitForEvent('download', { timeout: LONG }), action()]);
  return { name: d.suggestedFilename(), text: fs.readFileSync(await d.path(), 'utf8') };
}

async function screenshots(w, label) {
  // every view shown here is held against axe first, in both themes and both languages
  await checkAccessible(w.page, `precheck-${label}`);
  const out = process.env.VORN_SCREENSHOTS;
  if (!out) return;
  fs.mkdirSync(out, { recursive: true });
  for (const theme of ['light', 'dark']) {
    for (const lang of ['en', 'zh']) {
      await w.page.evaluate(([t, l]) => {
        if (document.documentElement.getAttribute('data-theme') !== t) document.querySelector('[data-testid=theme-toggle]').click();
        if ((localStorage.getItem('language') ?? 'en') !== l) document.querySelector('[data-testid=language-toggle]').click();
        window.scrollTo(0, 0);
      }, [theme, lang]);
      // the theme's colours fade in: let the transition end
      await w.page.waitForTimeout(400);
      await w.page.screenshot({ path: path.join(out, `precheck-${label}-${theme}-${lang}.png`), fullPage: true });
    }
  }
  await w.page.evaluate(() => {
    if (document.documentElement.getAttribute('data-theme') !== 'light') document.querySelector('[data-testid=theme-toggle]').click();
    if ((localStorage.getItem('language') ?? 'en') !== 'en') document.querySelector('[data-testid=language-toggle]').click();
  });
}

/** The program's peak resident memory so far, in MiB (VmHWM). */
function peakMemory(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

/** A server list file as the program writes it, passwords included. */
function listFile(servers) {
  const record = (s) => ({ type: s.type, publicIP: s.ip, privateIP: '', sshPort: Number(s.port ?? 22), sshUser: USER, sshPassword: PASSWORD, domain: '', netmask: '' });
  return JSON.stringify({ version: '1.0', exportDate: '', servers: Object.fromEntries(servers.map((s) => [s.name, record(s)])) }, null, 2);
}

/** Clicks Import and hands the page's own file picker the text (browser mode has no dialog). */
async function importFile(w, name, text) {
  const [chooser] = await Promise.all([w.page.waitForEvent('filechooser', { timeout: 10_000 }), byId(w, 'pc-import').click()]);
  await chooser.setFiles({ name, mimeType: 'application/json', buffer: Buffer.from(text) });
}

// ---- the cases ----------------------------------------------------------------------------------

async function cases() {
  const w = await openPage();
  let ok = true;
  const step = async (name, fn) => {
    if (!ok) return fail(name, 'not run: an earlier step failed');
    ok = await test(name, fn);
  };

  await step('the list: add with checks on the form, edit, remove; stored without passwords', async () => {
    check((await byId(w, 'pc-title').innerText()) === 'Server Pre-check', 'title');
    check((await byId(w, 'pc-empty').count()) === 1, 'empty list text');
    for (const h of HOSTS) await addServer(w, h);
    // a taken name and a missing address are refused on the form
    await byId(w, 'pc-add').click();
    await fillForm(w, { name: 'cm', ip: '' });
    await byId(w, 'pc-save').click();
    check((await byId(w, 'pc-form-problem').innerText()) === 'Another server already has this name', 'taken name');
    await fillForm(w, { name: 'dead' });
    await byId(w, 'pc-save').click();
    check((await byId(w, 'pc-form-problem').innerText()) === 'Enter a public or private IP', 'no address');
    await screenshots(w, 'form');
    await fillForm(w, { ip: DEAD.ip, type: DEAD.type, password: 'whatever' });
    await byId(w, 'pc-save').click();
    // edit: the port, the password left empty keeps the one typed
    await row(w, 'dead').getByTestId('pc-edit').click();
    check((await byId(w, 'pc-password').inputValue()) === '', 'the form shows a typed password');
    await fillForm(w, { port: DEAD.port });
    await byId(w, 'pc-save').click();
    // the Hub has only a private address: through CM as jump host
    await byId(w, 'pc-add').click();
    await fillForm(w, { ...HUB, ip: '', privateIP: HUB.ip, password: PASSWORD });
    await byId(w, 'pc-jump').selectOption('cm');
    await byId(w, 'pc-save').click();
    check((await row(w, 'hub').innerText()).includes(`${HUB.ip} · via cm`), `hub row ${await row(w, 'hub').innerText()}`);
    await addServer(w, { name: 'spare', type: 'hub', ip: '198.51.100.250' });
    await row(w, 'spare').getByTestId('pc-remove').click();
    await eventually('spare removed', () => names(w), ['cm', 'sbc', 'proxy', 'dead', 'hub']);
    check(w.dialogs.at(-1) === 'Remove spare from the list?', `remove asks ${w.dialogs.at(-1)}`);
    check((await row(w, 'dead').innerText()).includes(`${DEAD.ip}:${DEAD.port}`), 'edited port shown');

    const s = await stored(w);
    check(!s.includes(PASSWORD) && !s.includes('whatever') && !s.includes('sshPassword'), `password stored: ${s}`);
    check(JSON.parse(s).map((e) => e.name).join() === 'cm,sbc,proxy,dead,hub', `stored ${s}`);

    // a reload keeps the list and forgets the passwords: nothing starts without one
    await w.page.reload();
    await login(w);
    check(JSON.stringify(await names(w)) === '["cm","sbc","proxy","dead","hub"]', 'list after reload');
    check((await row(w, 'cm').getByTestId('pc-state').innerText()).includes('Password needed'), 'password needed');
    check(await row(w, 'cm').getByTestId('pc-run').isDisabled(), 'run open without password');
    await byId(w, 'pc-run-all').click();
    check((await notice(w)) === '5 server(s) without a password were not started', `notice ${await notice(w)}`);
    check(!w.calls.some((c) => c.name === 'RunPreCheck'), 'a check ran without a password');
    for (const name of ['cm', 'sbc', 'proxy', 'dead', 'hub']) {
      await row(w, name).getByTestId('pc-edit').click();
      await fillForm(w, { password: PASSWORD });
      await byId(w, 'pc-save').click();
    }
    await screenshots(w, 'list');
  });

  await step('run all: four at once, each result as it arrives, the unreachable one fails alone', async () => {
    // the Proxy's answer is held on its way: the others must show while it still runs
    let release;
    const released = new Promise((r) => (release = r));
    let arrived;
    const held = new Promise((r) => (arrived = r));
    await w.page.route('**/api/call/RunPreCheck', async (route) => {
      if (route.request().postData().includes(`"${labEnv.LAB_PROXY_PUBLIC}"`)) {
        arrived();
        await released;
      }
      await route.continue();
    });
    await byId(w, 'pc-run-all').click();
    check((await byId(w, 'pc-run-all').innerText()) === 'Running checks...', 'run-all button while running');
    check(await byId(w, 'pc-run-all').isDisabled(), 'run-all open while running');
    await held;
    check((await row(w, 'proxy').getByTestId('pc-state').innerText()).includes('Checking...'), 'proxy not checking');
    for (const name of ['cm', 'sbc', 'dead', 'hub']) await eventually(`${name} settled`, () => rowState(w, name).then((s) => s === 'passed' || s === 'failed'), true, LONG);
    check((await rowState(w, 'proxy')) === 'running', `proxy ${await rowState(w, 'proxy')} before its answer`);
    check((await byId(w, 'pc-counts').innerText()).endsWith('1 running, 0 waiting'), `counts ${await byId(w, 'pc-counts').innerText()}`);
    await screenshots(w, 'running');
    release();
    await eventually('proxy settled', () => rowState(w, 'proxy').then((s) => s === 'passed' || s === 'failed'), true, LONG);
    await w.page.unroute('**/api/call/RunPreCheck');
    check(w.peakInFlight === 4, `peak of checks at once: ${w.peakInFlight}`);

    const dead = await row(w, 'dead').getByTestId('pc-error').innerText();
    check(/^Error: failed to create pre-check checker: failed to create SSH executor: .+/.test(dead), `dead error ${dead}`);
    check((await rowState(w, 'dead')) === 'failed', 'dead state');
    for (const h of [...HOSTS, HUB]) {
      const answer = w.answers.find((a) => a.ip === h.ip)?.body;
      check(answer?.items?.length === 19, `${h.name} answer ${JSON.stringify(answer)?.slice(0, 200)}`);
      const rate = await row(w, h.name).getByTestId('pc-pass-rate').innerText();
      const want = `Pass Rate: ${answer.passedItems}/19 (${Math.round((answer.passedItems / 19) * 100)}%)`;
      check(rate === want, `${h.name} shows ${rate}, answer says ${want}`);
      check((await row(w, h.name).getByTestId('pc-duration').innerText()) === `Duration: ${answer.duration} seconds`, `${h.name} duration`);
      check((await rowState(w, h.name)) === (answer.success ? 'passed' : 'failed'), `${h.name} verdict`);
      check((await row(w, h.name).getByTestId('pc-items').count()) === 0, `${h.name} items shown before asked`);
      // a failed server names the required checks that failed, with their messages
      const named = await row(w, h.name).getByTestId('pc-failed-check').evaluateAll((els) => els.map((e) => e.dataset.check));
      const failedRequired = answer.items.filter((i) => i.required && i.status === 'error').map((i) => i.name);
      check(JSON.stringify(named) === JSON.stringify(answer.success ? [] : failedRequired), `${h.name} names ${named}, answer ${failedRequired}`);
    }
    check((await byId(w, 'pc-run-all').innerText()) === '▶ Run All Checks', 'run-all button after');

    // Re-run failed: only the servers that failed or could not be reached, the others keep theirs
    const failedNames = [];
    for (const n of await names(w)) if ((await rowState(w, n)) === 'failed') failedNames.push(n);
    check(failedNames.includes('dead'), `failed servers ${failedNames}`);
    const kept = {};
    for (const h of [...HOSTS, HUB]) if (!failedNames.includes(h.name)) kept[h.name] = await row(w, h.name).getByTestId('pc-state').innerText();
    const listOrder = await names(w);
    const callsBefore = w.calls.length;
    check((await byId(w, 'pc-rerun-failed').innerText()) === `⟳ Re-run failed (${failedNames.length})`, 'Re-run failed button');
    await byId(w, 'pc-rerun-failed').click();
    for (const n of failedNames) await eventually(`${n} run again`, () => rowState(w, n).then((s) => s === 'passed' || s === 'failed'), true, LONG);
    await eventually('run over', () => byId(w, 'pc-run-all').isDisabled(), false, LONG);
    const again = w.calls.slice(callsBefore).filter((c) => c.name === 'RunPreCheck').map((c) => c.args[0].publicIP || c.args[0].privateIP);
    const want = failedNames.map((n) => (n === 'dead' ? DEAD.ip : [...HOSTS, HUB].find((h) => h.name === n).ip));
    check(JSON.stringify(again.sort()) === JSON.stringify(want.sort()), `re-run checked ${again}, want ${want}`);
    check(JSON.stringify(await names(w)) === JSON.stringify(listOrder), 'the list keeps its order');
    for (const [n, shown] of Object.entries(kept)) check((await row(w, n).getByTestId('pc-state').innerText()) === shown, `${n} kept its result`);

    // the checks on demand, an item's output on demand
    await row(w, 'cm').getByTestId('pc-toggle').click();
    const items = row(w, 'cm').getByTestId('pc-item');
    check((await items.count()) === 19, 'cm items');
    const order = await items.evaluateAll((els) => els.map((e) => e.dataset.check));
    check(JSON.stringify(order) === JSON.stringify(CHECKS), `order ${order}`);
    const answer = w.answers.find((a) => a.ip === labEnv.LAB_CM_PUBLIC).body;
    const kernel = row(w, 'cm').locator('[data-check=kernel]');
    check((await kernel.getByTestId('pc-item-status').innerText()) === 'Info', 'kernel status');
    check((await kernel.getByTestId('pc-item-message').innerText()) === answer.items[1].message, 'kernel message');
    check((await kernel.getByTestId('pc-item-output').count()) === 0, 'output shown before asked');
    await kernel.getByTestId('pc-item-details').click();
    check((await kernel.getByTestId('pc-item-output').innerText()).trim() === answer.items[1].output, 'kernel output');
    await screenshots(w, 'results');
  });

  await step('the report names every server and check; exported and copied alike', async () => {
    const before = w.calls.length;
    const file = await downloaded(w, () => byId(w, 'pc-export-report').click());
    const sent = w.calls.slice(before).find((c) => c.name === 'ExportValidationReport');
    check(sent && sent.args[0] === file.text, 'the report export was not called with the downloaded text');
    check(/^precheck-report-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.txt$/.test(file.name), `file name ${file.name}`);
    await byId(w, 'pc-copy-report').click();
    await eventually('copied', () => notice(w), '✓ Report copied to clipboard');
    const copied = await w.page.evaluate(() => navigator.clipboard.readText());
    const timeless = (t) => t.replace(/^Time: .*$/m, 'Time:');
    check(timeless(copied) === timeless(file.text), 'copied and exported reports differ');
    const text = file.text;
    check(text.startsWith('Server Pre-check Report\n'), 'report title');
    check(text.includes('Servers: 5, passed: '), 'report summary');
    for (const [i, name] of ['cm', 'sbc', 'proxy', 'dead', 'hub'].entries()) check(text.includes(`\n${i + 1}. ${name} - `), `report lacks ${name}`);
    for (const h of [...HOSTS, HUB]) {
      const section = text.slice(text.indexOf(`. ${h.name} - `));
      for (const c of CHECKS) check(section.includes(`[${c}]`), `report lacks ${h.name}'s ${c}`);
    }
    check(/\n4\. dead - 127\.0\.0\.1\n {3}Result: ✗ Failed\n {3}Error: failed to create pre-check checker: /.test(text), 'report dead section');
    check(!text.includes(PASSWORD), 'password in the report');
  });

  await step('the list goes out and comes back through the server-list file, passwords left out', async () => {
    const before = w.calls.length;
    const file = await downloaded(w, () => byId(w, 'pc-export').click());
    check(w.calls.slice(before).some((c) => c.name === 'ExportConfig'), 'ExportConfig not called');
    check(/^vorn-servers-config-\d{4}-\d\d-\d\d\.json$/.test(file.name), `file name ${file.name}`);
    const data = JSON.parse(file.text);
    check(JSON.stringify(Object.keys(data.servers)) === '["cm","dead","hub","proxy","sbc"]', `servers ${Object.keys(data.servers)}`);
    check(data.version === '1.0' && data.servers.dead.sshPort === 1 && !file.text.includes(PASSWORD), `file ${file.text}`);
    check(data.servers.hub.jumpHost?.publicIP === labEnv.LAB_CM_PUBLIC && !('jumpHost' in data.servers.cm), 'jump host in the file');
    for (const name of ['cm', 'sbc', 'proxy', 'dead', 'hub']) await row(w, name).getByTestId('pc-remove').click();
    await eventually('list emptied', () => names(w), []);
    const n = w.calls.length;
    await importFile(w, file.name, file.text);
    await eventually('imported', () => names(w), ['cm', 'dead', 'hub', 'proxy', 'sbc']);
    check(w.calls.slice(n).some((c) => c.name === 'ImportConfig'), 'ImportConfig not called');
    check((await notice(w)) === 'Imported: 5 added, 0 updated', `notice ${await notice(w)}`);
    check((await row(w, 'cm').getByTestId('pc-state').innerText()).includes('Password needed'), 'imported without passwords');
    check((await row(w, 'hub').innerText()).includes('via cm'), 'the jump host lost on the way');
  });

  await step(`${FIFTY} entries in one run: the page answers meanwhile, four at a time, memory measured`, async () => {
    for (const name of ['cm', 'dead', 'hub', 'proxy', 'sbc']) await row(w, name).getByTestId('pc-remove').click();
    const many = Array.from({ length: FIFTY }, (_, i) => ({ ...HOSTS[i % 3], name: `lab-${String(i + 1).padStart(2, '0')}` }));
    await importFile(w, 'fifty.json', listFile(many));
    await eventually('fifty listed', async () => (await names(w)).length, FIFTY);
    w.peakInFlight = 0;
    w.answers.length = 0;
    const started = Date.now();
    await byId(w, 'pc-run-all').click();
    // while it runs: another tab answers a click, and the way back shows the run going on
    await eventually('some results in', () => w.answers.length >= 4, true, LONG);
    const clicked = Date.now();
    await byId(w, 'tab-hub').click();
    await byId(w, 'hub-wizard').waitFor({ state: 'visible', timeout: 10_000 });
    const answeredMs = Date.now() - clicked;
    check(await byId(w, 'precheck-page').count().then((c) => c === 0), 'pre-check still shown on the Hub tab');
    await byId(w, 'tab-precheck').click();
    await byId(w, 'precheck-page').waitFor();
    check((await byId(w, 'pc-run-all').innerText()) === 'Running checks...', 'the run did not go on across tabs');
    await eventually('all fifty answered', () => w.answers.length, FIFTY, 20 * 60_000);
    await eventually('all fifty shown', () => w.page.$$eval('[data-testid=pc-server]', (rs) => rs.filter((r) => ['passed', 'failed'].includes(r.dataset.state)).length), FIFTY, 30_000);
    const seconds = (Date.now() - started) / 1000;
    const mib = peakMemory(run.proc.pid);
    console.log(`  ${FIFTY} entries: ${seconds.toFixed(1)} s; tab click answered in ${answeredMs} ms; at most ${w.peakInFlight} checks at once; program peak memory ${mib.toFixed(1)} MiB`);
    check(w.answers.every((a) => a.status === 200 && a.body?.items?.length === 19), 'a lab entry without its nineteen items');
    check(w.peakInFlight <= 4 && w.peakInFlight >= 2, `checks at once: ${w.peakInFlight}`);
    check(mib < 1024, `peak memory ${mib} MiB`);
    const counts = await byId(w, 'pc-counts').innerText();
    check(/^\d+ passed, \d+ failed, 0 running, 0 waiting$/.test(counts), `counts ${counts}`);
    const [passed, failed] = counts.match(/\d+/g).map(Number);
    check(passed + failed === FIFTY, `counts ${counts}`);
    await screenshots(w, 'fifty');

    // the grid of the fifty: one row each, nineteen cells a row, no sideways scrolling
    await byId(w, 'pc-view-grid').click();
    await byId(w, 'pc-grid').waitFor();
    check((await w.page.locator('[data-testid=pc-grid-row]').count()) === FIFTY, 'grid rows');
    check((await w.page.locator('[data-testid=pc-grid-row][data-name="lab-50"] [data-testid=pc-cell]').count()) === 19, 'grid cells of a row');
    const sideways = await w.page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    check(!sideways, 'the grid of fifty scrolls sideways');
    const lab07 = w.page.locator('[data-testid=pc-grid-row][data-name="lab-07"] [data-check=kernel]');
    await lab07.click();
    const answered = w.answers.find((a) => a.ip === HOSTS[0].ip).body.items[1];
    check((await byId(w, 'pc-cell-output').innerText()).includes(answered.output.split('\n')[0]), 'a cell opens its output');
    await screenshots(w, 'fifty-grid');
    await byId(w, 'pc-view-list').click();
  });

  await step('logout forgets the typed passwords and the results; the list stays', async () => {
    await byId(w, 'logout').click();
    await login(w);
    check((await names(w)).length === FIFTY, 'list after logout');
    check((await byId(w, 'pc-summary').count()) === 0, 'results after logout');
    check((await row(w, 'lab-01').getByTestId('pc-state').innerText()).includes('Password needed'), 'password kept after logout');
  });

  await test('no password in storage, page console, program output or logs', async () => {
    const storage = await w.page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    const places = { 'page storage': storage, 'page console': w.console.join('\n'), 'program output': run.out + run.err };
    for (const f of fs.readdirSync(dirs.tmp).filter((f) => f.endsWith('.log'))) places[`log ${f}`] = fs.readFileSync(path.join(dirs.tmp, f), 'utf8');
    for (const [where, text] of Object.entries(places)) check(!text.includes(PASSWORD), `the password in the ${where}`);
    check(!w.console.some((l) => l.startsWith('pageerror')), `page errors: ${w.console.filter((l) => l.startsWith('pageerror'))}`);
  });
  await w.context.close();
}

try {
  const f = folders(base, 'run');
  dirs = f.dirs;
  addAccount(f.env, ADMIN, 'admin');
  run = await startServer(f.env);
  browser = await launchBrowser(chromium);
  await cases();
} catch (e) {
  fail('set-up', e.message);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (run) {
    const code = await stopServer(run);
    if (code !== 0) fail('clean end', `vorn --serve ended with ${code} after SIGTERM; stderr:\n${run.err.slice(-4000)}`);
  }
  fs.rmSync(base, { recursive: true, force: true });
}
process.exit(summary());

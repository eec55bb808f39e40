#!/usr/bin/env node
// The Hub wizard in a real browser against the lab: Debian's chromium driven by playwright-core,
// the real `vorn --serve`, and the lab's servers (CM as ORV with its database, the package host,
// the Hub behind CM). The page's clock is faked so that the minute of the installer's follow-up
// can be skipped; every call the page makes is recorded from the network.
//
// First a fresh program for the refusals that show in the install rows; then one ordered run of
// the whole wizard, each step checked on the page and on the servers; then Finish, a reload and
// Clear Config; at the end no secret may be anywhere the page or the program put text.
//
//   VORN_BINARY=build/vorn node tests/e2e/page/hub_wizard.mjs
//   VORN_SCREENSHOTS=<folder>   also saves every step in both themes and both languages
//
// Exits 77 (a skip for CTest) when the lab is down, unless CI=true.
import { spawnSync } from 'node:child_process';
import {
  BINARY,
  checkAccessible,
  addAccount,
  check,
  eventually,
  folders,
  fs,
  launchBrowser,
  os,
  path,
  prerequisites,
  readLabEnv,
  requireLab,
  root,
  runner,
  startServer,
  stopServer,
} from './harness.mjs';

const NAME = 'hub wizard e2e';
const LAB_SH = path.join(root, 'lab/lab.sh');
const ADMIN = { name: 'admin', password: 'e2e-hub-Admin-4d1e' };
const MINUTE = 60_000;
const LONG = 180_000;

// ---- the lab ------------------------------------------------------------------------------------

function lab(...args) {
  const r = spawnSync(LAB_SH, args, { encoding: 'utf8', timeout: LONG });
  if (r.status !== 0) throw new Error(`lab.sh ${args.join(' ')} failed (${r.status}): ${r.stderr || r.error}`);
  return r.stdout;
}
/** A shell script as root inside a lab host; its standard output. */
const onHost = (host, script) => lab('exec', host, '--', 'bash', '-c', script);
const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;

requireLab(NAME);

// the lab's values, as its shell file gives them
const labEnv = readLabEnv();
const REGION = labEnv.LAB_REGION_KEY;
const HUB_IP = labEnv.LAB_HUB_INTERNAL;
const PKG = (name) => `http://${labEnv.LAB_PROXY_INTERNAL}:${labEnv.LAB_PKG_PORT}/pkg/${name}`;
const ORV = { host: labEnv.LAB_CM_PUBLIC, user: labEnv.LAB_OPERATOR_USER, password: labEnv.LAB_OPERATOR_PASSWORD };
const HUB = { ip: HUB_IP, user: 'root', password: labEnv.LAB_ROOT_PASSWORD };
const SECRETS = {
  'ORV password': ORV.password,
  'Hub password': HUB.password,
  'database password': labEnv.LAB_DB_PASSWORD,
  'authorisation code': labEnv.LAB_AUTH_CODE,
  'shell-quoted ORV password': quote(ORV.password),
  'shell-quoted authorisation code': quote(labEnv.LAB_AUTH_CODE),
  'shell-quoted database password': quote(labEnv.LAB_DB_PASSWORD),
};

const sql = (statement) => onHost('cm', `mariadb --defaults-extra-file=/etc/lab/db-root.cnf -N -e ${quote(statement)}`);
const hubRows = () => sql(`SELECT COUNT(*) FROM qv_dm.cluster_server_node WHERE ip = '${HUB_IP}'`).trim();
const activations = () => Number(onHost('cm', 'grep -c "activate sn=" /var/log/lab-activate.log || true').trim());
/** How often the Hub's console says WHAT ("reboot: stopping", "reboot: ready"). */
const labState = spawnSync(LAB_SH, ['state'], { encoding: 'utf8' }).stdout.trim();
const hubConsoleCount = (what) => fs.readFileSync(path.join(labState, 'hub/console.log'), 'utf8').split(what).length - 1;
const installerConf = (text) => onHost('hub', `printf '%s\\n' ${text.split('\n').map(quote).join(' ')} > /etc/lab/hub-install.conf`);
const installLog = () => onHost('hub', 'cat /tmp/pbxhub-install.log 2>/dev/null || true');
/** pids of the Hub's processes whose program is PATH (the lab's own processes, found by their program file) */
const pidsOf = (program) =>
  onHost('hub', `for p in /proc/[0-9]*; do [ "$(readlink $p/exe)" = ${quote(program)} ] && echo \${p#/proc/}; done; true`)
    .split('\n')
    .filter(Boolean);

const chromium = prerequisites(NAME);
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-hub-e2e-'));
const { test, fail, summary } = runner();
const runs = [];
const consoleLines = [];
const exported = [];
const copied = [];
let browser;

// ---- the page -----------------------------------------------------------------------------------

/** One browser context on one program run, with the calls and the boxes it sees recorded. */
async function openWizard(run, { storage } = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 }, acceptDownloads: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: run.origin });
  const page = await context.newPage();
  await page.clock.install();
  const w = { context, page, run, calls: [], dialogs: [], confirmAnswer: true };
  page.on('console', (m) => consoleLines.push(m.text()));
  page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
  page.on('request', (r) => {
    const m = /\/api\/call\/(\w+)$/.exec(new URL(r.url()).pathname);
    if (m) w.calls.push({ name: m[1], args: JSON.parse(r.postData() || '[]') });
  });
  page.on('dialog', async (d) => {
    w.dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm' && !w.confirmAnswer) await d.dismiss();
    else await d.accept();
  });
  await page.goto(run.address);
  if (storage) await page.evaluate(([k, v]) => localStorage.setItem(k, v), storage);
  await login(w);
  return w;
}

async function login({ page }) {
  await page.getByTestId('login-screen').waitFor();
  await page.fill('#login-username', ADMIN.name);
  await page.fill('#login-password', ADMIN.password);
  await page.getByTestId('login-submit').click();
  await page.getByTestId('hub-wizard').waitFor();
}

const byId = (w, id) => w.page.getByTestId(id);
const textOf = (w, id) => byId(w, id).innerText();
const valueOf = (w, id) => byId(w, id).inputValue();
const disabled = (w, id) => byId(w, id).isDisabled();
const stepShown = async (w) => Number(await byId(w, 'hub-step').getAttribute('data-step'));
const stored = (w) => w.page.evaluate(() => JSON.parse(localStorage.getItem('hubExpansionConfig') ?? 'null'));
const callsOf = (w, name) => w.calls.filter((c) => c.name === name);

/** Runs action and waits for the box it opens; answers its text. */
async function box(w, action) {
  const before = w.dialogs.length;
  await action();
  await eventually('a message box', () => w.dialogs.length > before, true, LONG);
  return w.dialogs[before].message;
}

/** Clicks Next and checks that the given step shows. */
async function next(w, step) {
  await byId(w, 'next').click();
  await eventually('step shown', () => stepShown(w), step);
}

async function fillStep1(w, hubUser = HUB.user) {
  await byId(w, 'orv-host').fill(ORV.host);
  await byId(w, 'orv-user').fill(ORV.user);
  await byId(w, 'orv-password').fill(ORV.password);
  await byId(w, 'hub-ip').fill(HUB.ip);
  await byId(w, 'hub-user').fill(hubUser);
  await byId(w, 'hub-password').fill(HUB.password);
  await byId(w, 'sbc-ip').fill(labEnv.LAB_SBC_INTERNAL);
}

async function fetchConfig(w) {
  const answered = w.page.waitForResponse((r) => r.url().endsWith('/api/call/GetORVConfig'), { timeout: LONG });
  await byId(w, 'fetch-config').click();
  await answered;
  await byId(w, 'fetched-config').waitFor();
}

async function skipConfigFile(w) {
  w.confirmAnswer = true;
  const message = await box(w, () => byId(w, 'skip').click());
  check(message === 'Are you sure you want to skip the config file creation step?\n\nNote: Skipping means you need to create the config file manually, or it already exists.', `skip asks ${JSON.stringify(message)}`);
  await eventually('step 4 after Skip', () => stepShown(w), 4);
}

// ---- install rows ----

const rowOf = (w, id) => w.page.getByTestId(`row-${id}`);
async function readRow(w, id) {
  const row = rowOf(w, id);
  const opt = async (testid) => ((await row.getByTestId(testid).count()) ? row.getByTestId(testid).innerText() : null);
  return {
    state: (await row.getAttribute('class')).replace('hw-row', '').trim(),
    button: await row.getByTestId('row-run').innerText(),
    shown: await opt('row-state'),
    output: await opt('row-output'),
    error: await opt('row-error'),
  };
}

const LAST_CALL = { 0: 'DownloadHubPackageChecked', 1: 'ExtractHubPackage' };

/**
 * Clicks a row's button; while its call is held on the way, checks that it runs (Executing..., every
 * row button disabled); then lets it go and waits for the row's end.
 */
async function runRow(w, id, { during, whileHeld } = {}) {
  const last = LAST_CALL[id] ?? 'ExecuteHubInstallStep';
  const hold = await holdNext(w, last);
  const answered = w.page.waitForResponse((r) => r.url().endsWith(`/api/call/${last}`), { timeout: 10 * MINUTE });
  await rowOf(w, id).getByTestId('row-run').click();
  await hold.held;
  const running = await readRow(w, id);
  check(running.state === 'executing' && running.button === 'Executing...', `row ${id} while running: ${JSON.stringify(running)}`);
  const open = await w.page.$$eval('[data-testid=row-run]', (bs) => bs.map((b, i) => (b.disabled ? -1 : i)).filter((i) => i >= 0));
  check(open.length === 0, `rows ${open} open while row ${id} runs`);
  if (whileHeld) await whileHeld();
  hold.release();
  if (during) await during();
  await answered;
  await eventually(`row ${id} ended`, async () => (await readRow(w, id)).state !== 'executing', true, LONG);
  return readRow(w, id);
}

const SUCCESS = /^✓ Success \(\d+\.\d\ds\)$/;

function expectSuccess(id, r, output) {
  check(r.state === 'success', `row ${id}: ${JSON.stringify(r)}`);
  check(SUCCESS.test(r.shown), `row ${id} shows ${JSON.stringify(r.shown)}`);
  check(r.button === 'Re-execute', `row ${id} button ${r.button}`);
  check(r.error === null, `row ${id} error ${r.error}`);
  if (output !== undefined) check(r.output === output, `row ${id} output ${JSON.stringify(r.output)}`);
}

function expectFailure(id, r, error) {
  check(r.state === 'error' && r.shown === '✗ Failed' && r.button === 'Retry', `row ${id}: ${JSON.stringify(r)}`);
  const ok = typeof error === 'string' ? r.error === error : error.test(r.error ?? '');
  check(ok, `row ${id} error ${JSON.stringify(r.error)}`);
}

/** Moves the page's clock on by a minute; answers how many status checks this started. */
async function minutePasses(w) {
  const before = callsOf(w, 'CheckHubInstallStatus').length;
  await w.page.clock.fastForward(MINUTE);
  // a call started by the firing reaches the recorder a little later (real time)
  await new Promise((r) => setTimeout(r, 1000));
  return callsOf(w, 'CheckHubInstallStatus').length - before;
}

/** Holds the page's next call of NAME on its way to the program until the answer is released. */
async function holdNext(w, name) {
  let release;
  const released = new Promise((r) => (release = r));
  let arrived;
  const held = new Promise((r) => (arrived = r));
  await w.page.route(
    `**/api/call/${name}`,
    async (route) => {
      arrived();
      await released;
      await route.continue();
    },
    { times: 1 },
  );
  return { held, release: () => release() };
}

// ---- screenshots ----

async function screenshots(w, name) {
  // every view shown here is held against axe first, in both themes and both languages
  await checkAccessible(w.page, `hub-${name}`);
  const out = process.env.VORN_SCREENSHOTS;
  if (!out) return;
  fs.mkdirSync(out, { recursive: true });
  const { page } = w;
  for (const theme of ['light', 'dark']) {
    for (const lang of ['en', 'zh']) {
      await page.evaluate(([t, l]) => {
        if (document.documentElement.getAttribute('data-theme') !== t) document.querySelector('[data-testid=theme-toggle]').click();
        if ((localStorage.getItem('language') ?? 'en') !== l) document.querySelector('[data-testid=language-toggle]').click();
        window.scrollTo(0, 0);
      }, [theme, lang]);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
      await page.screenshot({ path: path.join(out, `hub-${name}-${theme}-${lang}.png`), fullPage: true });
    }
  }
  await page.evaluate(() => {
    if (document.documentElement.getAttribute('data-theme') !== 'light') document.querySelector('[data-testid=theme-toggle]').click();
    if ((localStorage.getItem('language') ?? 'en') !== 'en') document.querySelector('[data-testid=language-toggle]').click();
  });
}

// ---- the verification report, as the page must write it ----

const VERIFY_WORDS = {
  en: ['Hub Installation Verification Report', 'Verification Time: ', 'Hub Internal IP: ', 'Verification Status: ', '✓ Passed', '✗ Failed', 'Check Results:', 'Status', 'Message', 'Output', 'ORV Database Verification:', '✓ Record found', '✗ Record not found', 'Data', 'ORV Database'],
  zh: ['Hub安装验证报告', '验证时间: ', 'Hub内网IP: ', '验证状态: ', '✓ 通过', '✗ 失败', '检查项结果:', '状态', '消息', '输出', 'ORV数据库验证:', '✓ 找到记录', '✗ 未找到记录', '数据', 'ORV数据库'],
};
const TIME = {
  en: /^\d{1,2}\/\d{1,2}\/\d{4}, \d{1,2}:\d{2}:\d{2}\s(AM|PM)$/,
  zh: /^\d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}$/,
};

/** The report's lines, the time as TIME. */
function expectedReport(result, lang) {
  const [title, time, address, status, passed, failed, checks, st, msg, out, db, found, notFound, data] = VERIFY_WORDS[lang];
  const lines = [title, '='.repeat(43), `${time}TIME`, address + HUB_IP, status + (result.success ? passed : failed), '='.repeat(43), '', checks, '-'.repeat(43)];
  result.checks.forEach((c, i) => {
    lines.push(`${i + 1}. ${c.name}`, `   ${st}: ${c.status}`, `   ${msg}: ${c.message}`);
    if (c.output) lines.push(`   ${out}:`, ...c.output.replace(/\n$/, '').split('\n').map((l) => `   ${l}`));
    lines.push('');
  });
  const d = result.database_info;
  if (d) {
    lines.push('', db, '-'.repeat(43), `${st}: ${d.found ? found : notFound}`, `${msg}: ${d.message}`);
    if (d.data) lines.push(`${data}:`, ...d.data.replace(/\n$/, '').split('\n'));
  }
  return lines;
}

function expectedCopy(result, lang) {
  const w = VERIFY_WORDS[lang];
  const lines = [w[0], `${w[1]}TIME`, w[2] + HUB_IP, w[3] + (result.success ? w[4] : w[5]), ''];
  result.checks.forEach((c, i) => lines.push(`${i + 1}. ${c.name}: ${c.status} - ${c.message}`));
  if (result.database_info) lines.push('', `${w[14]}: ${result.database_info.message}`);
  return lines;
}

/** Compares a text with expected lines, the time line by its pattern. */
function sameReport(what, text, expected, lang, finalLineFeed) {
  check(text.endsWith('\n') === finalLineFeed, `${what}: final line feed ${!finalLineFeed ? 'present' : 'missing'}`);
  const got = (finalLineFeed ? text.slice(0, -1) : text).split('\n');
  check(got.length === expected.length, `${what}: ${got.length} lines, expected ${expected.length}:\n${text}`);
  expected.forEach((line, i) => {
    if (line.endsWith('TIME')) {
      const prefix = line.slice(0, -4);
      check(got[i].startsWith(prefix) && TIME[lang].test(got[i].slice(prefix.length)), `${what}: time line ${JSON.stringify(got[i])}`);
    } else check(got[i] === line, `${what}: line ${i + 1} is ${JSON.stringify(got[i])}, expected ${JSON.stringify(line)}`);
  });
}

async function exportReport(w) {
  const download = w.page.waitForEvent('download', { timeout: MINUTE });
  const rejected = w.page.waitForResponse((r) => r.url().endsWith('/api/call/ExportValidationReport'));
  await byId(w, 'export').click();
  const answer = await rejected;
  check(answer.status() !== 200 && (await answer.text()).includes('no file dialog'), 'ExportValidationReport did not refuse in browser mode');
  const file = await download;
  const text = fs.readFileSync(await file.path(), 'utf8');
  exported.push(text);
  return { name: file.suggestedFilename(), text };
}

async function copyReport(w, lang) {
  const message = await box(w, () => byId(w, 'copy').click());
  check(message === (lang === 'en' ? '✓ Copied to clipboard' : '✓ 已复制到剪贴板'), `copy box ${JSON.stringify(message)}`);
  const text = await w.page.evaluate(() => navigator.clipboard.readText());
  copied.push(text);
  return text;
}

const PROCESS_NAMES = ['nginx', 'dockerd', 'node_expor', 'clusterapi', 'java'];

/** The seven checks on the page, each icon, name and message in the language shown. */
async function shownChecks(w) {
  const items = w.page.getByTestId('verify-check');
  const out = [];
  for (let i = 0; i < (await items.count()); i++) {
    const item = items.nth(i);
    out.push({
      cls: (await item.getAttribute('class')).replace('hw-check', '').trim(),
      icon: await item.getByTestId('check-icon').innerText(),
      name: await item.getByTestId('check-name').innerText(),
      message: await item.getByTestId('check-message').innerText(),
    });
  }
  return out;
}

function expectedShownChecks(result, lang) {
  const en = lang === 'en';
  return result.checks.map((c, i) => {
    const p = c.messageParams ?? {};
    let name;
    let message;
    if (i === 0) [name, message] = en ? ['Mount Check', '✓ /mnt/pbxdata and /mnt/recording mounted successfully'] : ['挂载检查', '✓ /mnt/pbxdata 和 /mnt/recording 已正常挂载'];
    else if (i === 6) [name, message] = en ? ['Block Device Check', '✓ Block device info retrieved'] : ['块设备检查', '✓ 块设备信息已获取'];
    else {
      name = en ? `${PROCESS_NAMES[i - 1]} Check` : `${PROCESS_NAMES[i - 1]} 检查`;
      message = en
        ? `✓ ${p.process} running normally (processes: ${p.count}, ports: ${p.ports})`
        : `✓ ${p.process} 运行正常 (进程: ${p.count}, 端口: ${p.ports})`;
    }
    return { cls: 'ok', icon: '✓', name, message };
  });
}

// ---- the cases ----------------------------------------------------------------------------------

async function run() {
  browser = await launchBrowser(chromium);

  // A fresh program: before row 0 ever ran in it there is no Hub connection.
  const fresh = folders(base, 'fresh');
  addAccount(fresh.env, ADMIN, 'admin');
  const freshRun = await startServer(fresh.env);
  runs.push({ run: freshRun, dirs: fresh.dirs });
  lab('hub-reset');

  await test('in a fresh program row 3 fails with "Hub未连接"; a missing and an empty package fail row 0', async () => {
    const w = await openWizard(freshRun);
    await fillStep1(w);
    await next(w, 2);
    await fetchConfig(w);
    await next(w, 3);
    await skipConfigFile(w);
    check((await textOf(w, 'sn-prefix')) === `Host Name Prefix: ${REGION}-pbxhub-a-1 (default)`, `prefix line ${await textOf(w, 'sn-prefix')}`);
    const disks = onHost('hub', 'cat /etc/lab/disks').trim().split('\n');
    await byId(w, 'disk1').fill(disks[0]);
    await byId(w, 'disk2').fill(disks[1]);
    await byId(w, 'package-url').fill(PKG('no-such.tar.gz'));
    expectFailure(3, await runRow(w, 3), 'Hub未连接');
    check((await readRow(w, 3)).output === null, 'the failure also shown as output');
    check(onHost('hub', `lsblk -nlo NAME ${disks[0]} | wc -l`).trim() === '1', 'disk 1 was partitioned');

    expectFailure(0, await runRow(w, 0), /^下载安装包失败: ./);
    await byId(w, 'package-url').fill(PKG('empty.tar.gz'));
    expectFailure(0, await runRow(w, 0), '下载安装包失败：文件不存在或大小为0，请检查URL是否正确');
    check(w.dialogs.length === 1, `boxes besides the skip question: ${JSON.stringify(w.dialogs)}`);
    await w.context.close();
  });

  // ---- the whole wizard, in order ----
  const main = folders(base, 'main');
  addAccount(main.env, ADMIN, 'admin');
  const mainRun = await startServer(main.env);
  runs.push({ run: mainRun, dirs: main.dirs });
  lab('hub-reset');
  lab('mem', 'hub', '8'); // the memory check script gets edited
  const disks = onHost('hub', 'cat /etc/lab/disks').trim().split('\n');
  const [d1, d2] = disks;
  const w = await openWizard(mainRun);
  let ok = true;
  const step = async (name, fn) => {
    if (!ok) return fail(name, 'not run: an earlier step of the wizard failed');
    ok = await test(name, fn);
  };

  await step('step 1: defaults, the buttons opening as the fields fill, both tests, the port sent as 22', async () => {
    check((await textOf(w, 'hub-step-title')) === 'Step 1: Configure SSH Connection', 'title');
    const defaults = [await valueOf(w, 'orv-port'), await valueOf(w, 'orv-user'), await valueOf(w, 'hub-port'), await valueOf(w, 'hub-user'), await valueOf(w, 'orv-host')];
    check(JSON.stringify(defaults) === JSON.stringify(['22', 'root', '22', 'root', '']), `defaults ${defaults}`);
    check((await byId(w, 'orv-password').getAttribute('type')) === 'password', 'password shown');
    const eye = byId(w, 'orv-password-toggle');
    check((await eye.getAttribute('aria-label')) === 'Show password' && (await eye.getAttribute('aria-pressed')) === 'false', 'toggle while hidden');
    await eye.click();
    check((await byId(w, 'orv-password').getAttribute('type')) === 'text' && (await eye.getAttribute('aria-pressed')) === 'true', 'toggle');
    await byId(w, 'orv-password-toggle').click();
    check((await disabled(w, 'test-orv')) && (await disabled(w, 'test-hub')) && (await disabled(w, 'next')), 'buttons open on an empty form');

    await byId(w, 'orv-host').fill(ORV.host);
    await byId(w, 'orv-user').fill(ORV.user);
    await byId(w, 'orv-password').fill(ORV.password);
    check(!(await disabled(w, 'test-orv')) && (await disabled(w, 'test-hub')), 'ORV test should open, Hub test not');
    await byId(w, 'hub-ip').fill(HUB.ip);
    await byId(w, 'hub-user').fill(HUB.user);
    await byId(w, 'hub-password').fill(HUB.password);
    await byId(w, 'hub-port').fill(''); // emptied: sent as 22
    check(!(await disabled(w, 'test-hub')) && (await disabled(w, 'next')), 'Hub test should open, Next not (no SBC)');

    await byId(w, 'test-orv').click();
    await eventually('ORV test', () => textOf(w, 'orv-test-result').catch(() => ''), 'SSH connection successful', LONG);
    check((await byId(w, 'orv-test-result').getAttribute('class')).includes('ok'), 'ORV box style');
    await byId(w, 'test-hub').click();
    await eventually('Hub test', async () => (await textOf(w, 'hub-test-result').catch(() => '')).trim(), 'Connected! Host: hub', LONG);
    const [hubTest] = callsOf(w, 'TestHubConnectionViaJumphost');
    check(JSON.stringify(hubTest.args.slice(1)) === JSON.stringify([HUB.ip, 22, HUB.user, HUB.password]), `Hub test arguments ${JSON.stringify(hubTest.args.slice(1, 4))}`);
    check(JSON.stringify(hubTest.args[0]) === JSON.stringify({ type: 'cm', publicIP: ORV.host, privateIP: ORV.host, domain: '', netmask: '', sshPort: 22, sshUser: ORV.user, sshPassword: ORV.password }), 'ORV record');

    // a wrong Hub password: the test says so, Next is not gated by tests
    await byId(w, 'hub-password').fill('wrong-password');
    await byId(w, 'test-hub').click();
    await eventually('failed Hub test', async () => (await byId(w, 'hub-test-result').getAttribute('class')).includes('error'), true, LONG);
    check((await textOf(w, 'hub-test-result')).length > 0, 'empty failure box');
    await byId(w, 'hub-password').fill(HUB.password);

    await byId(w, 'sbc-ip').fill(labEnv.LAB_SBC_INTERNAL);
    check(!(await disabled(w, 'next')), 'Next closed with every field filled');
    const s = await stored(w);
    check(s.orvHost === ORV.host && s.hubPort === 22 && s.sbcInternalIP === labEnv.LAB_SBC_INTERNAL, `stored ${JSON.stringify(s)}`);
    check(!('orvPassword' in s) && !('hubPassword' in s) && !('authCode' in s), `secret stored: ${Object.keys(s)}`);
    check(!onHost('cm', `ls /home/clusters/${REGION}`).includes('pbxhub'), 'a Hub file before step 3');
    await screenshots(w, '1');
    await next(w, 2);
  });

  await step('step 2: the region key and code come from the database, the code is not stored', async () => {
    check((await textOf(w, 'hub-step-title')) === 'Step 2: Get Config from ORV Database', 'title');
    check(await disabled(w, 'next'), 'Next open before a fetch');
    const n = w.calls.length;
    await fetchConfig(w);
    check(JSON.stringify(w.calls.slice(n).map((c) => c.name)) === '["ConnectORV","GetORVConfig"]', `calls ${w.calls.slice(n).map((c) => c.name)}`);
    const [key, code] = sql('SELECT `key`, auth_code FROM qv_dm.cluster_region LIMIT 1').trim().split('\t');
    check((await textOf(w, 'region-key')) === key && key === REGION, `region key ${await textOf(w, 'region-key')} (database ${key})`);
    check((await valueOf(w, 'auth-code')) === code && code === labEnv.LAB_AUTH_CODE, 'auth code');
    check((await byId(w, 'auth-code').getAttribute('rows')) === '4' && (await byId(w, 'auth-code').getAttribute('readonly')) !== null, 'code area');
    const s = await stored(w);
    check(s.regionKey === REGION && !('authCode' in s), `stored ${JSON.stringify(s)}`);
    check(!(await disabled(w, 'next')) && !(await disabled(w, 'prev')), 'Next or Previous closed');
    await screenshots(w, '2');
    await next(w, 3);
  });

  await step('step 3: Skip asks and can be declined; the file is created on CM and the prefix kept', async () => {
    check((await textOf(w, 'hub-step-title')) === 'Step 3: Create Hub Config File on ORV', 'title');
    check((await textOf(w, 'next')) === 'Next Step (not available)' && (await disabled(w, 'next')), `Next ${await textOf(w, 'next')}`);
    check((await byId(w, 'skip').getAttribute('title')) === 'Skip when the config file already exists', 'skip title');
    w.confirmAnswer = false;
    await box(w, () => byId(w, 'skip').click());
    check((await stepShown(w)) === 3, 'declined Skip moved on');
    w.confirmAnswer = true;

    await byId(w, 'create-config').click();
    await byId(w, 'config-created').waitFor({ timeout: LONG });
    check((await textOf(w, 'config-created')) === '✓ Config file created successfully', 'created line');
    check((await textOf(w, 'next')) === 'Next Step (available)' && !(await disabled(w, 'next')), `Next ${await textOf(w, 'next')}`);
    const [create] = callsOf(w, 'CreateHubConfigFile');
    const c = create.args[0];
    check(c.SBCInternalIP === labEnv.LAB_SBC_INTERNAL && c.RegionKey === REGION && c.AuthCode === labEnv.LAB_AUTH_CODE && c.HubPort === 22, 'configuration record');
    const file = `/home/clusters/${REGION}/${REGION}-pbxhub-a-1.ini`;
    const content = onHost('cm', `cat ${file}`);
    check(/^local_ip=198\.18\.0\.20 /m.test(content) && new RegExp(`^sbc_cluster_local_ip=${labEnv.LAB_SBC_INTERNAL}`, 'm').test(content), 'file content');
    check(onHost('cm', `stat -c %U ${file}`).trim() === ORV.user, 'file owner');
    check((await stored(w)).snPrefix === `${REGION}-pbxhub-a-1`, 'prefix not stored');
    await screenshots(w, '3');

    // step 3 follows the Hub: another address makes the created file stale; the same Hub again
    // finds its own file, no second one
    const back = async (to) => {
      await byId(w, 'prev').click();
      await eventually('step shown', () => stepShown(w), to);
    };
    await back(2);
    await back(1);
    await byId(w, 'hub-ip').fill('198.18.0.21');
    await next(w, 2);
    await next(w, 3);
    check((await byId(w, 'config-created').count()) === 0 && (await disabled(w, 'next')), 'step 3 open for another Hub');
    check((await stored(w)).snPrefix === '', 'the prefix of another Hub kept');
    await back(2);
    await back(1);
    await byId(w, 'hub-ip').fill(HUB.ip);
    await next(w, 2);
    await next(w, 3);
    check(await disabled(w, 'next'), 'step 3 open before the file was looked for again');
    await byId(w, 'create-config').click();
    await byId(w, 'config-created').waitFor({ timeout: LONG });
    check((await stored(w)).snPrefix === `${REGION}-pbxhub-a-1`, 'the same Hub got another prefix');
    check(onHost('cm', `ls /home/clusters/${REGION} | grep -c pbxhub || true`).trim() === '1', 'a second file for one Hub');
    await next(w, 4);
  });

  await step('step 4: rows 0 to 13 in order, each checked on the Hub', async () => {
    check((await textOf(w, 'hub-step-title')) === 'Step 4: Hub Server Installation', 'title');
    check((await textOf(w, 'sn-prefix')) === `Host Name Prefix: ${REGION}-pbxhub-a-1`, `prefix line ${await textOf(w, 'sn-prefix')}`);
    check(await disabled(w, 'next'), 'Next open without URL and disks');
    for (let id = 0; id < 15; id++) {
      const r = await readRow(w, id);
      check(r.state === 'pending' && r.button === 'Execute' && r.shown === null, `row ${id} at first: ${JSON.stringify(r)}`);
    }
    await byId(w, 'package-url').fill(PKG('hub-package.tar.gz'));
    await byId(w, 'disk1').fill(d1);
    check(await disabled(w, 'next'), 'Next open without disk 2');
    await byId(w, 'disk2').fill(d2);
    check(!(await disabled(w, 'next')), 'Next closed');

    expectSuccess(0, await runRow(w, 0));
    check(onHost('hub', 'test -s /root/hub-package.tar.gz && echo yes').trim() === 'yes', 'no package in /root');
    const sum = onHost('hub', 'sha256sum /root/hub-package.tar.gz').slice(0, 64);
    check((await readRow(w, 0)).output === `Package download complete\nSHA-256: ${sum}`, `row 0 shows the sum ${sum}`);
    // the sum as the operator pastes it (upper case, a sha256sum line) is checked, and it holds; the
    // package host sends it slowly (about eight seconds): the running row's bar moves as wget reports
    await byId(w, 'package-sha256').fill(`${sum.toUpperCase()}  hub-package.tar.gz`);
    const size = Number(onHost('proxy', 'stat -c %s /srv/pkg/hub-package.tar.gz'));
    await byId(w, 'package-url').fill(PKG(`hub-package.tar.gz?rate=${Math.ceil(size / 8)}`));
    const widths = [];
    const slowed = await runRow(w, 0, {
      during: async () => {
        const fill = rowOf(w, 0).getByTestId('live-fill');
        const width = async () => Number.parseFloat((await fill.count()) ? await fill.evaluate((e) => e.style.width) : '') || 0;
        const shot = async (n) => {
          if (process.env.VORN_SCREENSHOTS) await rowOf(w, 0).screenshot({ path: path.join(process.env.VORN_SCREENSHOTS, `hub-download-${n}.png`) });
        };
        await eventually('the bar shows a part done', async () => (await width()) > 0, true, MINUTE);
        widths.push(await width());
        await shot(1);
        await eventually('the bar moves on', async () => (await width()) > widths[0], true, MINUTE);
        widths.push(await width());
        await shot(2);
      },
    });
    expectSuccess(0, slowed, `Package download complete\nSHA-256: ${sum}`);
    check(widths.length === 2 && widths[0] < widths[1] && widths[1] <= 100, `the bar at two moments: ${widths}`);
    await byId(w, 'package-url').fill(PKG('hub-package.tar.gz'));
    expectSuccess(0, await runRow(w, 0), `Package download complete\nSHA-256: ${sum}`);
    expectSuccess(1, await runRow(w, 1), 'Package extraction complete');
    check(onHost('hub', 'test -x /home/env/install.sh && test -x /usr/local/cluster_java/script/active.sh && echo yes').trim() === 'yes', 'not extracted');
    const part = (d) => `${d}p1`;
    const hubState = {
      2: () => onHost('hub', `parted -s ${d1} print | grep -c 'Partition Table: gpt'; lsblk -nlo NAME,TYPE ${d1} | grep -c part`) === '1\n1\n',
      3: () => onHost('hub', `parted -s ${d2} print | grep -c 'Partition Table: gpt'; lsblk -nlo NAME,TYPE ${d2} | grep -c part`) === '1\n1\n',
      4: () => onHost('hub', `blkid -s TYPE -o value ${part(d1)}`).trim() === 'ext4',
      5: () => onHost('hub', `blkid -s TYPE -o value ${part(d2)}`).trim() === 'ext4',
      6: () => onHost('hub', 'test -d /mnt/pbxdata && test -d /mnt/recording && echo yes').trim() === 'yes',
      7: () => onHost('hub', 'findmnt -no SOURCE /mnt/pbxdata').trim() === part(d1),
      8: () => onHost('hub', 'findmnt -no SOURCE /mnt/recording').trim() === part(d2),
      9: () =>
        onHost('hub', `grep -c "^UUID=$(blkid -s UUID -o value ${part(d1)}) /mnt/pbxdata " /etc/fstab; grep -c "^UUID=$(blkid -s UUID -o value ${part(d2)}) /mnt/recording " /etc/fstab`) === '1\n1\n',
      10: () => onHost('hub', "grep -c '^#if .*pbxhub.*storage_mode' /home/env/check_env_config_correct.sh || true").trim() === '1',
      11: () => onHost('hub', 'test -s /home/env/config.ini && echo yes').trim() === 'yes' && hubRows() === '1' && activations() === activated + 1,
      13: () => onHost('hub', "grep -c 'expr 32 ' /home/env/install_precheck.sh; grep -c 'expr 320 ' /home/env/install_precheck.sh || true") === '1\n0\n',
    };
    check(hubRows() === '0', 'the Hub registered before activation');
    const activated = activations();
    for (let id = 2; id <= 13; id++) {
      const r = await runRow(w, id);
      expectSuccess(id, r);
      if (id === 12) {
        const config = onHost('hub', 'cat /home/env/config.ini');
        check(r.output.includes(config.trim()), `row 12 does not show config.ini: ${JSON.stringify(r.output)}`);
      } else check(hubState[id](), `row ${id}: the Hub is not as it should be`);
    }
    const [install] = callsOf(w, 'ExecuteHubInstallStep').filter((c) => c.args[0] === 11);
    check(JSON.stringify(install.args[1]) === JSON.stringify({ RegionKey: REGION, AuthCode: labEnv.LAB_AUTH_CODE, SNPrefix: `${REGION}-pbxhub-a-1`, Disk1: d1, Disk2: d2 }), 'install settings');
    await screenshots(w, '4-rows');
  });

  await step('row 14 with a failing installer: the follow-up reports the failure and stops', async () => {
    installerConf('seconds=1\nmode=fail');
    const before = w.dialogs.length;
    const r = await runRow(w, 14);
    check(r.state === 'running' && r.shown === '⏳ ⏳ Installing...' && r.button === 'Re-execute', `row 14: ${JSON.stringify(r)}`);
    await eventually('the installer failed', () => installLog().includes('install fail'), true, MINUTE);
    // the follow-up looks at once, then a minute after each look that answered at once
    await eventually(
      'failure box',
      async () => w.dialogs.length > before || ((await minutePasses(w)) >= 0 && w.dialogs.length > before),
      true,
      3 * MINUTE,
    );
    check(w.dialogs[before].message === '安装脚本执行失败，请检查前置步骤是否全部成功（如激活配置步骤）', `box ${w.dialogs[before].message}`);
    const after = await readRow(w, 14);
    expectFailure(14, after, '安装脚本执行失败，请检查前置步骤是否全部成功（如激活配置步骤）');
    check(after.output.includes('install fail'), 'the log is not shown');
    check((await minutePasses(w)) === 0, 'the follow-up went on after a failure');
  });

  await step('row 14 in progress: elapsed time ticks, the log shows as it is written, the follow-up answers at the result', async () => {
    installerConf('seconds=40\nmode=succ');
    // the follow-up's first look is held on its way, so that the minute can pass while it waits
    const look = await holdNext(w, 'CheckHubInstallStatus');
    const r = await runRow(w, 14, {
      whileHeld: () => screenshots(w, '4-executing'),
      during: async () => {
        check(await disabled(w, 'check-status'), 'status button open while a row runs');
        await w.page.waitForTimeout(2600);
        const shown = await rowOf(w, 14).getByTestId('row-elapsed').innerText();
        check(/^\d+s$/.test(shown) && Number.parseInt(shown) >= 2, `elapsed ${shown}`);
      },
    });
    check(r.state === 'running' && r.shown === '⏳ ⏳ Installing...', `row 14: ${JSON.stringify(r)}`);
    check(await rowOf(w, 14).getByTestId('row-run').isDisabled(), 'row 14 open while its installer is followed');
    check(onHost('hub', 'pgrep -f install.sh >/dev/null && echo yes || true').trim() === 'yes', 'the installer does not run');
    await look.held;
    check((await readRow(w, 14)).button === 'Re-execute' && (await rowOf(w, 3).getByTestId('row-run').isDisabled()), 'row buttons open while a look runs');
    check((await minutePasses(w)) === 0, 'a look overlapping a look');
    const boxes = w.dialogs.length;
    look.release();

    // the look follows the log: the row shows the installer's lines while it still runs
    const live = rowOf(w, 14).getByTestId('live-output');
    await eventually(
      'a progress line shown before the result',
      async () => {
        const views = await rowOf(w, 14).getByTestId('live-run').count();
        const looks = callsOf(w, 'CheckHubInstallStatus').length;
        const shown = (await live.count()) > 0 ? await live.innerText() : `(no live output; ${views} live view(s), ${looks} look(s))`;
        if (installLog().includes('install succ')) return `the result came first; shown: ${shown.slice(-400)}`;
        return /installing pbxhub components \(\d+\/\d+\)/.test(shown) ? 'shown' : `not yet: ${shown.slice(-400)}`;
      },
      'shown',
      MINUTE,
    );
    await screenshots(w, '4-running');
    check(w.dialogs.length === boxes, 'in progress should stay quiet');

    // it answers at the installer's result, without a minute passing
    await eventually('success box', () => w.dialogs.length > boxes, true, 2 * MINUTE);
    check(w.dialogs[boxes].message === '✓ Installation completed successfully!', `box ${w.dialogs[boxes].message}`);
    const done = await readRow(w, 14);
    check(done.state === 'success' && /^✓ Success \(\d+s\)$/.test(done.shown) && done.output.includes('install succ'), `row 14: ${JSON.stringify(done)}`);
    check((await minutePasses(w)) === 0, 'the follow-up went on after success');
    check(onHost('hub', 'ss -ltnH | grep -c ":9008 "').trim() === '1', 'java does not listen');
    await screenshots(w, '4-done');
  });

  await step('the manual status check: the same boxes, and a reboot stops a running follow-up', async () => {
    const message = await box(w, () => byId(w, 'check-status').click());
    check(message === '✓ Installation completed successfully!', `box ${message}`);
    // the installer started again (a long run): in progress, the follow-up runs until the reboot
    installerConf('seconds=600\nmode=succ');
    const r = await runRow(w, 14);
    check(r.state === 'running', `row 14 ${JSON.stringify(r)}`);
    await next(w, 5);
    onHost('hub', 'echo 20 > /etc/lab/reboot-seconds');
  });

  await step('step 5: the reboot answers when the Hub is back, the verification passes', async () => {
    check((await textOf(w, 'hub-step-title')) === 'Step 5: Reboot Hub Server', 'title');
    check((await textOf(w, 'reboot-warning')) === '⚠️ Reboot required after installation to apply configuration', 'warning');
    const [stops, reboots] = [hubConsoleCount('reboot: stopping'), hubConsoleCount('reboot: ready')];
    await byId(w, 'reboot').click();
    await byId(w, 'reboot-message').waitFor({ timeout: LONG });
    check(
      (await textOf(w, 'reboot-message')) ===
        '✓ Reboot command sent via reboot.sh!\n\n⏰ Please wait about 2-3 minutes for the server to complete reboot, then click the verify button below',
      `reboot message ${JSON.stringify(await textOf(w, 'reboot-message'))}`,
    );
    check(await disabled(w, 'reboot'), 'reboot open after a reboot');
    check((await minutePasses(w)) === 0, 'status checks after the reboot was sent');
    // the reboot answers once the Hub is back with a new boot id
    check(hubConsoleCount('reboot: stopping') > stops && hubConsoleCount('reboot: ready') > reboots, 'the reboot answered before the Hub was back');
    await eventually('java listens', () => onHost('hub', 'ss -ltnH | grep -c ":9008 " || true').trim(), '1', MINUTE);
    const answer = w.page.waitForResponse((r) => r.url().endsWith('/api/call/VerifyHubInstallation'), { timeout: LONG });
    const n = w.calls.length;
    await byId(w, 'verify').click();
    w.result = await (await answer).json();
    check(JSON.stringify(w.calls.slice(n).map((c) => c.name)) === '["ConnectORV","ConnectHub","VerifyHubInstallation"]', 'verification calls');
    await byId(w, 'verify-status').waitFor();
    check((await textOf(w, 'verify-status')) === '✓ Verification Passed', `status ${await textOf(w, 'verify-status')}`);
    check(w.result.checks.length === 7, `${w.result.checks.length} checks`);
    const shown = await shownChecks(w);
    check(JSON.stringify(shown) === JSON.stringify(expectedShownChecks(w.result, 'en')), `checks ${JSON.stringify(shown)}`);
    check((await textOf(w, 'db-message')) === `✓ Hub record found for IP ${HUB_IP}`, `database ${await textOf(w, 'db-message')}`);
    check((await textOf(w, 'db-data')).includes(HUB_IP), 'database row not shown');
    check(onHost('hub', 'findmnt -no SOURCE /mnt/pbxdata; findmnt -no SOURCE /mnt/recording') === `${d1}p1\n${d2}p1\n`, 'mounts did not come back from fstab');
    await screenshots(w, '5');
  });

  await step('export falls back to a download; the report and the copied text in English and in Chinese', async () => {
    for (const lang of ['en', 'zh']) {
      if (lang === 'zh') {
        await w.page.getByTestId('language-toggle').click();
        const shown = await shownChecks(w);
        check(JSON.stringify(shown) === JSON.stringify(expectedShownChecks(w.result, 'zh')), `Chinese checks ${JSON.stringify(shown)}`);
        check((await textOf(w, 'db-message')) === `✓ 在数据库中找到IP为 ${HUB_IP} 的Hub记录`, 'Chinese database message');
      }
      const { name, text } = await exportReport(w);
      check(/^hub-verify-198\.18\.0\.20-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.txt$/.test(name), `file name ${name}`);
      const stamp = name.slice('hub-verify-198.18.0.20-'.length, -4);
      const utc = new Date(`${stamp.slice(0, 10)}T${stamp.slice(11).replaceAll('-', ':')}Z`);
      const pageNow = await w.page.evaluate(() => Date.now()); // the page's clock, moved on by the skipped minutes
      check(Math.abs(utc - pageNow) < MINUTE, `file name time ${stamp} is not the page's time in UTC`);
      sameReport(`${lang} report`, text, expectedReport(w.result, lang), lang, true);
      sameReport(`${lang} copy`, await copyReport(w, lang), expectedCopy(w.result, lang), lang, false);
    }
    await w.page.getByTestId('language-toggle').click();
  });

  await step('Finish keeps the form and the rows; activation twice is refused without running again', async () => {
    await byId(w, 'finish').click();
    await eventually('step 1', () => stepShown(w), 1);
    check((await valueOf(w, 'orv-password')) === ORV.password && (await valueOf(w, 'hub-ip')) === HUB.ip, 'form lost');
    await next(w, 2);
    check((await byId(w, 'fetched-config').count()) === 0 && (await disabled(w, 'next')), 'the fetched record kept');
    await fetchConfig(w);
    await next(w, 3);
    check((await byId(w, 'config-created').count()) === 0 && (await disabled(w, 'next')), 'the created flag kept');
    await skipConfigFile(w);
    const rows = await Promise.all([0, 5, 13].map((id) => readRow(w, id)));
    check(rows.every((r) => r.state === 'success'), `rows lost: ${JSON.stringify(rows)}`);
    const count = activations();
    expectFailure(11, await runRow(w, 11), 'Hub 已激活（/home/env/config.ini 已存在），请勿重复激活。如需重新安装请先初始化云盘。');
    check(activations() === count, 'active.sh ran again');
  });

  await step('a killed java listener: "✗ java process not running" and "✗ Verification Issues Found"', async () => {
    const pids = pidsOf('/opt/pbxhub/bin/java');
    check(pids.length === 1, `java processes ${pids}`);
    onHost('hub', `kill ${pids.join(' ')}`);
    await next(w, 5);
    check((await byId(w, 'reboot-message').count()) === 0 && !(await disabled(w, 'reboot')), 'the reboot message kept after Finish');
    check((await byId(w, 'verify-status').count()) === 0, 'the result kept after Finish');
    await byId(w, 'verify').click();
    await byId(w, 'verify-status').waitFor({ timeout: LONG });
    check((await textOf(w, 'verify-status')) === '✗ Verification Issues Found', 'status');
    const java = (await shownChecks(w))[5];
    check(JSON.stringify(java) === JSON.stringify({ cls: 'error', icon: '✗', name: 'java Check', message: '✗ java process not running' }), `java ${JSON.stringify(java)}`);
  });

  await step('the history tab and `vorn history` show the installation step by step, by the page user', async () => {
    const listed = spawnSync(BINARY, ['history', '--json'], { env: main.env, encoding: 'utf8' });
    check(listed.status === 0, `vorn history: ${listed.stderr}`);
    const hubRuns = JSON.parse(listed.stdout).filter((r) => r.kind === 'hub');
    check(hubRuns.length === 1, `hub runs ${JSON.stringify(hubRuns)}`);
    const [run] = hubRuns;
    check(run.user === ADMIN.name && run.cluster.includes(HUB.ip), `run ${JSON.stringify(run)}`);
    const detail = JSON.parse(spawnSync(BINARY, ['history', run.id, '--json'], { env: main.env, encoding: 'utf8' }).stdout);
    const ids = detail.steps.map((x) => x.stepId);
    for (const id of ['download', 'extract', '2', '14']) check(ids.includes(id), `step ${id} missing: ${ids}`);
    check(detail.steps.every((x) => x.outcome === 'success' || x.outcome === 'failed'), `outcomes ${detail.steps.map((x) => x.outcome)}`);
    check(detail.steps.some((x) => x.outcome === 'failed' && x.stepId === '11' && x.error.includes('已激活')), 'the refused activation is not recorded as failed');
    check(detail.steps.filter((x) => x.command).length >= 10, 'commands missing');
    const text = spawnSync(BINARY, ['history', run.id], { env: main.env, encoding: 'utf8' }).stdout;
    check(text.includes(`Run:      ${run.id}`) && text.includes('command: '), `report ${text.slice(0, 400)}`);

    await byId(w, 'tab-history').click();
    await byId(w, `hs-run-${run.id}`).click();
    await byId(w, 'hs-detail').waitFor();
    const shown = await w.page.$$eval('[data-testid^=hs-step-] [data-testid=hs-step-outcome]', (els) => els.map((e) => e.textContent.trim()));
    const want = detail.steps.map((x) => (x.outcome === 'success' ? 'Success' : 'Failed'));
    check(JSON.stringify(shown) === JSON.stringify(want), `page outcomes ${shown} want ${want}`);
    const download = w.page.locator('[data-testid=hs-step-download]').last(); // the download ran twice
    await download.locator('summary').click();
    check((await download.getByTestId('hs-step-command').innerText()).includes('download'), 'the download command is not shown');
    await screenshots(w, 'history');
    await byId(w, 'tab-hub').click();
  });

  await step('a reload brings the form back without secrets; Clear Config asks, then resets', async () => {
    await w.page.reload();
    await login(w);
    const values = await Promise.all(['orv-host', 'orv-port', 'orv-user', 'orv-password', 'hub-ip', 'hub-port', 'hub-user', 'hub-password', 'sbc-ip'].map((id) => valueOf(w, id)));
    check(JSON.stringify(values) === JSON.stringify([ORV.host, '22', ORV.user, '', HUB.ip, '22', HUB.user, '', labEnv.LAB_SBC_INTERNAL]), `after reload ${values}`);
    check((await disabled(w, 'test-orv')) && (await disabled(w, 'test-hub')) && (await disabled(w, 'next')), 'buttons open without passwords');
    await byId(w, 'orv-password').fill(ORV.password);
    await byId(w, 'hub-password').fill(HUB.password);
    check(!(await disabled(w, 'test-orv')) && !(await disabled(w, 'test-hub')) && !(await disabled(w, 'next')), 'buttons closed with passwords');

    w.confirmAnswer = false;
    check((await box(w, () => byId(w, 'hub-clear').click())) === 'Are you sure you want to clear all saved config?', 'clear question');
    check((await valueOf(w, 'orv-host')) === ORV.host, 'declined Clear Config cleared');
    w.confirmAnswer = true;
    await box(w, () => byId(w, 'hub-clear').click());
    const cleared = await Promise.all(['orv-host', 'orv-port', 'orv-user', 'orv-password', 'hub-ip', 'hub-user', 'hub-password', 'sbc-ip'].map((id) => valueOf(w, id)));
    check(JSON.stringify(cleared) === JSON.stringify(['', '22', 'root', '', '', 'root', '', '']), `after Clear ${cleared}`);
    const s = await stored(w);
    check(s === null || (s.orvHost === '' && s.regionKey === '' && s.snPrefix === ''), `stored after Clear ${JSON.stringify(s)}`);
  });

  await test('no password or code in storage, reports, clipboard, console, program output or logs', async () => {
    const storage = await w.page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    const places = { 'page storage': storage, 'exported reports': exported.join('\n'), clipboard: copied.join('\n'), 'page console': consoleLines.join('\n') };
    for (const { run, dirs } of runs) {
      places['program output'] = (places['program output'] ?? '') + run.out + run.err;
      for (const f of fs.readdirSync(dirs.tmp).filter((f) => f.endsWith('.log'))) {
        places[`log ${f}`] = (places[`log ${f}`] ?? '') + fs.readFileSync(path.join(dirs.tmp, f), 'utf8');
      }
      const journal = path.join(dirs.data, 'vorn', 'journal');
      for (const f of fs.existsSync(journal) ? fs.readdirSync(journal) : []) {
        places[`journal ${f}`] = fs.readFileSync(path.join(journal, f), 'utf8');
      }
    }
    check(exported.length === 2 && copied.length === 2, 'reports missing');
    check(Object.keys(places).some((k) => k.startsWith('log vorn-operator-')) && 'log hub-install.log' in places, `logs: ${Object.keys(places)}`);
    check(Object.keys(places).some((k) => k.startsWith('journal ')), `no journal: ${Object.keys(places)}`);
    for (const [where, text] of Object.entries(places)) {
      for (const [what, secret] of Object.entries(SECRETS)) check(!text.includes(secret), `the ${what} in the ${where}`);
    }
  });
  await w.context.close();
}

let exitCode = 0;
try {
  await run();
} catch (e) {
  fail('set-up', e.message);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const { run } of runs) {
    const code = await stopServer(run);
    if (code !== 0) fail('clean end', `vorn --serve ended with ${code} after SIGTERM; stderr:\n${run.err.slice(-4000)}`);
  }
  try {
    lab('hub-reset'); // the Hub as before an installation, its knobs back
  } catch (e) {
    fail('lab reset', e.message);
  }
  fs.rmSync(base, { recursive: true, force: true });
}
exitCode = summary();
process.exit(exitCode);

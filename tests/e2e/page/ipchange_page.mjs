#!/usr/bin/env node
// The IP change page in a real browser against the lab's installed cluster: Debian's chromium
// driven by playwright-core, the real `vorn --serve`, the lab's four servers. A whole change there
// and back through the page alone: the configuration (its refusals at their fields, the fetches,
// the connection test), every step with its rows, a row failed and retried, a reload in the middle
// that resumes at the same row, the switch's confirmation, the restarts row by row (the 60 s pause
// of 5.6 left out, gone on past with the confirm box), validation and its report. The hosts are
// re-addressed between the database step and the switch, as an operator's network would be; at
// the end the cluster's files and tables are as before, and no password was ever in storage.
//
//   VORN_BINARY=build/vorn node tests/e2e/page/ipchange_page.mjs
//   VORN_SCREENSHOTS=<folder>   also saves both phases in both themes and both languages
//
// Exits 77 (a skip for CTest) when the lab is down, unless CI=true.
import { spawnSync } from 'node:child_process';
import { BINARY, addAccount, check, checkAccessible, eventually, folders, fs, launchBrowser, os, path, prerequisites, readLabEnv, requireLab, root, runner, startServer, stopServer } from './harness.mjs';

const NAME = 'ip change page e2e';
const LAB_SH = path.join(root, 'lab/lab.sh');
const ADMIN = { name: 'admin', password: 'e2e-ipc-Admin-7c2a' };
const MINUTE = 60_000;
const LONG = 180_000;

function lab(...args) {
  const r = spawnSync(LAB_SH, args, { encoding: 'utf8', timeout: 5 * MINUTE });
  if (r.status !== 0) throw new Error(`lab.sh ${args.join(' ')} failed (${r.status}): ${r.stderr || r.error}`);
  return r.stdout;
}
const onHost = (host, script) => lab('exec', host, '--', 'bash', '-c', script);
const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;

requireLab(NAME);

const labEnv = readLabEnv();
const KINDS = ['cm', 'sbc', 'proxy'];
const OLD = { cm: labEnv.LAB_CM_PUBLIC, sbc: labEnv.LAB_SBC_PUBLIC, proxy: labEnv.LAB_PROXY_PUBLIC };
const NEW = { cm: '198.51.100.20', sbc: '198.51.100.21', proxy: '198.51.100.22' };
const INTERNAL = { cm: labEnv.LAB_CM_INTERNAL, sbc: labEnv.LAB_SBC_INTERNAL, proxy: labEnv.LAB_PROXY_INTERNAL, hub: labEnv.LAB_HUB_INTERNAL };
const USER = labEnv.LAB_OPERATOR_USER;
const PASSWORD = labEnv.LAB_OPERATOR_PASSWORD;
const DB_PASSWORD = labEnv.LAB_DB_PASSWORD;
const REGION = labEnv.LAB_REGION_KEY;

/** The hosts move from `from` to `to`: the new address first, then the old one goes. */
function readdress(from, to) {
  for (const k of KINDS) lab('addr', k, 'add', to[k]);
  for (const k of KINDS) lab('addr', k, 'del', from[k]);
}

/** What the change rewrites: the files and the tables (server_info is emptied, so left out). */
function snapshot() {
  const files = {};
  const cat = (host, file) => onHost(host, `cat ${quote(file)}`);
  for (const f of ['/home/env/config.ini', '/etc/profile', '/qvdata/server/cmenv/nginx/conf/vhosts/dm.conf', '/qvdata/server/cmenv/rocketmq/conf/broker.conf', `/home/clusters/${REGION}/${REGION}-sbc-a-1.ini`, `/home/clusters/${REGION}/${REGION}-proxy-a-1.ini`])
    files[`cm:${f}`] = cat('cm', f);
  files['sbc:config.ini'] = cat('sbc', '/home/env/config.ini');
  files['proxy:config.ini'] = cat('proxy', '/home/env/config.ini');
  const tables = {};
  for (const t of ['cluster', 'cluster_server_node', 'cluster_domain_setting'])
    tables[t] = onHost('cm', `mariadb --defaults-extra-file=/etc/lab/db-root.cnf -N -e ${quote(`SELECT * FROM qv_dm.${t} ORDER BY 1`)}`);
  return { files, tables };
}

const chromium = prerequisites(NAME);
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-ipc-e2e-'));
const { test, fail, summary } = runner();
let browser;
let run;
let addressesNow = OLD;
let deployed = false;

// ---- the page -----------------------------------------------------------------------------------

async function open(r) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: r.origin });
  const page = await context.newPage();
  const w = { context, page, dialogs: [], confirmAnswer: true, stored: [] };
  page.on('dialog', async (d) => {
    w.dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm' && !w.confirmAnswer) await d.dismiss();
    else await d.accept();
  });
  await page.goto(r.address);
  await login(w);
  return w;
}

async function login(w) {
  const { page } = w;
  await page.getByTestId('login-screen').waitFor();
  await page.fill('#login-username', ADMIN.name);
  await page.fill('#login-password', ADMIN.password);
  await page.getByTestId('login-submit').click();
  await page.getByTestId('tab-ipchange').click();
  await page.getByTestId('ipchange').waitFor();
}

const byId = (w, id) => w.page.getByTestId(id);
const has = async (w, id) => (await byId(w, id).count()) > 0;

/** Every stored text of the page, kept to look for passwords in at the end. */
async function keepStorage(w) {
  w.stored.push(await w.page.evaluate(() => JSON.stringify(Object.fromEntries(Object.entries(localStorage)))));
}

async function box(w, action) {
  const before = w.dialogs.length;
  await action();
  await eventually('a message box', () => w.dialogs.length > before, true, LONG);
  return w.dialogs[before].message;
}

async function fillPasswords(w, prefix = '') {
  for (const k of [...KINDS, 'hub']) await byId(w, `${prefix}${k}-sshPassword`).fill(k === 'hub' ? labEnv.LAB_ROOT_PASSWORD : PASSWORD);
}

/** The configuration of a change from `from` to `to`. */
async function configure(w, from, to) {
  for (const k of KINDS) {
    await byId(w, `${k}-publicIP`).fill(from[k]);
    await byId(w, `${k}-privateIP`).fill(INTERNAL[k]);
    await byId(w, `${k}-sshUser`).fill(USER);
    await byId(w, `oldIPs-${k}`).fill('');
    await byId(w, `newIPs-${k}`).fill(to[k]);
  }
  await byId(w, 'hub-privateIP').fill(INTERNAL.hub);
  await byId(w, 'hub-sshUser').fill('root');
  await fillPasswords(w);
  await keepStorage(w);
}

const stepShown = async (w) => Number(await byId(w, 'ipc-step').getAttribute('data-step'));
const rowStatus = (w, id) => byId(w, `row-${id}`).getAttribute('data-status');
// A step's rows come from the back end after the step is shown: wait for them before reading.
async function rowIds(w) {
  await w.page.locator('[data-testid=ipc-rows] tr[data-status]').first().waitFor();
  return w.page.$$eval('[data-testid=ipc-rows] tr[data-status]', (rs) => rs.map((r) => r.dataset.testid.slice(4)));
}

async function waitIdle(w) {
  await eventually('the rows idle', async () => (await w.page.$$eval('[data-status=running]', (r) => r.length)) === 0, true, 10 * MINUTE);
}

async function runRow(w, id) {
  await byId(w, `row-${id}`).getByTestId('row-run').click();
  await eventually(`row ${id} started`, async () => (await rowStatus(w, id)) !== 'pending', true);
  await waitIdle(w);
  await keepStorage(w);
  return rowStatus(w, id);
}

async function runStep(w) {
  await byId(w, 'run-step').click();
  await eventually('the step runs', () => byId(w, 'run-step').isDisabled(), true).catch(() => {});
  await eventually('the step ran', () => byId(w, 'run-step').isDisabled(), false, 10 * MINUTE);
  await keepStorage(w);
  const ids = await rowIds(w);
  const statuses = await Promise.all(ids.map((id) => rowStatus(w, id)));
  return Object.fromEntries(ids.map((id, i) => [id, statuses[i]]));
}

const allSuccess = (statuses, what) => check(Object.values(statuses).every((s) => s === 'success'), `${what}: ${JSON.stringify(statuses)}`);

async function nextStep(w, want, { confirm } = {}) {
  const before = w.dialogs.length;
  await byId(w, 'next-step').click();
  await eventually(`step ${want} shown`, () => stepShown(w), want);
  if (confirm) check(w.dialogs.length === before + 1 && w.dialogs[before].message === confirm, `go-on box ${JSON.stringify(w.dialogs.slice(before))}`);
  else check(w.dialogs.length === before, `a box on a done step: ${JSON.stringify(w.dialogs.slice(before))}`);
}

async function screenshots(w, name) {
  // every view shown here is held against axe first, in both themes and both languages
  await checkAccessible(w.page, `ipchange-${name}`);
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
      await page.screenshot({ path: path.join(out, `ipchange-${name}-${theme}-${lang}.png`), fullPage: true });
    }
  }
  await page.evaluate(() => {
    if (document.documentElement.getAttribute('data-theme') !== 'light') document.querySelector('[data-testid=theme-toggle]').click();
    if ((localStorage.getItem('language') ?? 'en') !== 'en') document.querySelector('[data-testid=language-toggle]').click();
  });
}

// ---- files in browser mode: downloads out, the page's own picker in ----------------------------

/** Runs action and answers the file it downloads. */
async function downloaded(w, action) {
  const [d] = await Promise.all([w.page.waitForEvent('download', { timeout: MINUTE }), action()]);
  return { name: d.suggestedFilename(), text: fs.readFileSync(await d.path(), 'utf8') };
}
async function pickFile(w, button, file) {
  const [chooser] = await Promise.all([w.page.waitForEvent('filechooser', { timeout: 10_000 }), byId(w, button).click()]);
  await chooser.setFiles({ name: file.name, mimeType: 'application/json', buffer: Buffer.from(file.text) });
}

/** The server list and the configuration go out as downloads and come back through the picker. */
async function filesInBrowserMode(w, from) {
  const servers = await downloaded(w, () => byId(w, 'export-servers').click());
  const data = JSON.parse(servers.text);
  check(JSON.stringify(Object.keys(data.servers)) === '["cm","hub","proxy","sbc"]', `servers ${Object.keys(data.servers)}`);
  check(data.servers.cm.publicIP === from.cm && !servers.text.includes(PASSWORD), `server file ${servers.text}`);
  const config = await downloaded(w, () => byId(w, 'save-config').click());
  check(!config.text.includes(PASSWORD) && !config.text.includes(DB_PASSWORD), 'a password in the saved configuration');

  await byId(w, 'cm-publicIP').fill('192.0.2.99');
  await pickFile(w, 'import-servers', servers);
  await eventually('servers imported', () => byId(w, 'cm-publicIP').inputValue(), from.cm);
  await byId(w, 'newIPs-cm').fill('192.0.2.98');
  await pickFile(w, 'load-config', config);
  await eventually('configuration loaded', () => byId(w, 'newIPs-cm').inputValue(), JSON.parse(config.text).newIPs?.cm ?? '');
  check((await byId(w, 'notice').innerText()).includes('imported'), `notice ${await byId(w, 'notice').innerText()}`);
  await pickFile(w, 'import-servers', { name: 'broken.json', text: '{"servers":{"cm":{"sshPort":"22"}}}' });
  await eventually('a broken file refused', async () => (await byId(w, 'notice').innerText()).startsWith('Failed to import configuration: failed to parse config: servers.cm.sshPort'), true);
}

// ---- one change through the page ------------------------------------------------------------------

const GO_ON = 'This step is not done (a row failed or has not run). Go on to the next step anyway?';

async function change(w, from, to, { first }) {
  let ok = true;
  const step = async (name, fn) => {
    if (!ok) return fail(name, 'not run: an earlier step failed');
    ok = await test(name, fn);
  };
  const dir = first ? 'there' : 'back';

  await step(`${dir}: configuration, fetches, connection test`, async () => {
    await configure(w, from, to);
    if (first) {
      // the required fields, then the back end's check, each at its field
      await byId(w, 'cm-publicIP').fill('');
      await byId(w, 'start').click();
      await byId(w, 'mark-cm.publicIP').waitFor();
      check(await has(w, 'mark-mysqlPassword'), 'the database password is required');
      await byId(w, 'cm-publicIP').fill(from.cm);
      await byId(w, 'mysqlPassword').fill(DB_PASSWORD);
      await byId(w, 'newIPs-sbc').fill(from.cm);
      await byId(w, 'start').click();
      await byId(w, 'mark-newIPs.sbc').waitFor();
      const text = await byId(w, 'mark-newIPs.sbc').innerText();
      check(text.includes('newIPs.sbc') && text.includes('old address of another server'), `refusal ${text}`);
      check(await has(w, 'ipc-config'), 'a refused configuration ran');
      await byId(w, 'newIPs-sbc').fill(to.sbc);
      await screenshots(w, 'config');
      await filesInBrowserMode(w, from);
    }
    await byId(w, 'fetch-cluster').click();
    await eventually('cluster name', () => byId(w, 'clusterName').inputValue(), REGION, MINUTE);
    await byId(w, 'mysqlPassword').fill(DB_PASSWORD);
    await byId(w, 'test-all').click();
    await byId(w, 'test-summary').waitFor({ timeout: LONG });
    check((await byId(w, 'test-ok').innerText()) === '4' && (await byId(w, 'test-failed').innerText()) === '0', `connection test ${await byId(w, 'test-summary').innerText()}`);
    await keepStorage(w);
    await byId(w, 'start').click();
    await byId(w, 'ipc-execution').waitFor();
    check((await stepShown(w)) === 1, 'step 1 first');
  });

  await step(`${dir}: step 1, backups${first ? ' (a failed row retried)' : ''}`, async () => {
    const ids = await rowIds(w);
    check(JSON.stringify(ids) === JSON.stringify(['1.1', '1.2', '1.3', '1.4', '1.5', '1.6', '1.7', '1.8']), `rows ${ids}`);
    if (first) {
      lab('cut', 'proxy');
      let status;
      try {
        status = await runRow(w, '1.4');
      } finally {
        lab('mend', 'proxy');
      }
      check(status === 'failed', `1.4 with the Proxy cut off: ${status}`);
      await byId(w, 'details-1.4').waitFor();
      check((await byId(w, 'row-1.4').getByTestId('row-run').innerText()) === 'Retry', 'Retry offered');
      check((await runRow(w, '1.4')) === 'success', 'the retried row');
    }
    allSuccess(await runStep(w), 'backups');
    // the database dump's row shows its command with the password masked
    await byId(w, 'row-1.8').getByTestId('row-details').click();
    const command = await byId(w, 'details-1.8').getByTestId('row-command').innerText();
    check(command.includes('mysqldump') && !command.includes(labEnv.LAB_DB_CM_PASSWORD), `1.8 command ${command}`);
    if (first) await screenshots(w, 'execution');
    await nextStep(w, 2);
  });

  await step(`${dir}: step 2, DNS (no domain configured)`, async () => {
    await byId(w, 'check-dns').click();
    await byId(w, 'dns-none').waitFor();
    await nextStep(w, 3);
  });

  await step(`${dir}: step 3, stop${first ? '; a reload in the middle resumes at the same row' : ''}`, async () => {
    const ids = await rowIds(w);
    check(ids.length === 11 && ids[0] === '3.1.2' && ids[1] === '3.1.1', `rows ${ids}`);
    check((await runRow(w, ids[0])) === 'success' && (await runRow(w, ids[1])) === 'success', 'first two rows');
    if (first) {
      await w.page.reload();
      await login(w);
      await byId(w, 'ipc-execution').waitFor();
      check((await stepShown(w)) === 3, `after the reload step ${await stepShown(w)}`);
      const statuses = await Promise.all(ids.map((id) => rowStatus(w, id)));
      check(statuses[0] === 'success' && statuses[1] === 'success' && statuses.slice(2).every((s) => s === 'pending'), `after the reload ${statuses}`);
      check(await has(w, 'ipc-passwords'), 'the passwords are asked for again');
      check(await byId(w, 'run-step').isDisabled(), 'rows run without passwords');
      await fillPasswords(w, 'again-');
      await byId(w, 'again-mysql').fill(DB_PASSWORD);
      check(!(await has(w, 'ipc-passwords')), 'the password block stays');
      // the run goes on at the third row: the first two are not run again
      const started = w.page.waitForRequest((r) => r.url().endsWith('/api/call/ExecuteServiceStep'));
      await byId(w, 'run-step').click();
      const firstCall = JSON.parse((await started).postData());
      check(firstCall[1] === ids[2], `the run started at ${firstCall[1]}`);
      await eventually('the step ran', () => byId(w, 'run-step').isDisabled(), false, 10 * MINUTE);
      await keepStorage(w);
      allSuccess(Object.fromEntries(await Promise.all(ids.map(async (id) => [id, await rowStatus(w, id)]))), 'stop');
    } else {
      allSuccess(await runStep(w), 'stop');
    }
    await nextStep(w, 4);
  });

  await step(`${dir}: step 4, configuration files and database`, async () => {
    const ids = await rowIds(w);
    check(JSON.stringify(ids) === JSON.stringify(['4.1', '4.2', '4.3', '4.4', '4.5']), `rows ${ids}`);
    const untouched = first ? snapshot() : null;
    if (first) {
      // Each phase's preview first: what each step would change, and nothing written.
      for (const [phase, n] of [['configUpdate', 15], ['database', 8]]) {
        await byId(w, `preview-run-${phase}`).click();
        await eventually(`the ${phase} preview`, async () => (await w.page.$$(`[data-testid=preview-${phase}] [data-testid^=preview-step-]`)).length, n, MINUTE);
      }
      const stateOf = async (id) => (await byId(w, `preview-step-${id}`).getAttribute('class')).split(' ').pop();
      check((await stateOf('4.1.1')) === 'changes', `4.1.1 ${await stateOf('4.1.1')}`);
      const lines = await byId(w, 'preview-step-4.1.1').getByTestId('preview-lines').innerText();
      check(lines.includes(OLD.cm) && lines.includes(NEW.cm), `4.1.1 lines: ${lines}`);
      // 4.1.1 already replaces every occurrence in its file: the next sub-step on it finds nothing
      check((await stateOf('4.1.2')) === 'nothing', `4.1.2 ${await stateOf('4.1.2')}`);
      check((await byId(w, 'preview-step-4.1.2').innerText()).includes('Nothing to change'), '4.1.2 says so');
      check((await stateOf('4.5.8')) === 'changes', `4.5.8 ${await stateOf('4.5.8')}`);
      check(JSON.stringify(snapshot()) === JSON.stringify(untouched), 'the previews changed nothing');
      await screenshots(w, 'preview');
    }
    allSuccess(await runStep(w), 'files and database');
    if (first) {
      // Left here, the change goes back from its own backup set, confirmed by its name and time;
      // then it goes on. Every row so far a success: the way back, not a failure.
      check((await byId(w, 'restore-offer').getAttribute('data-reason')) === 'wayBack', 'a change going well is told it failed');
      check(!(await byId(w, 'restore-offer').innerText()).includes('failed'), 'the offer says "failed"');
      await byId(w, 'restore-find').click();
      await eventually('the confirm', () => byId(w, 'restore-confirm').isVisible(), true, MINUTE);
      const confirm = await byId(w, 'restore-confirm').innerText();
      check(/Restore backup set \d{8}T\d{6}\.\d{3}Z, made .+\?/.test(confirm), `confirm: ${confirm}`);
      await screenshots(w, 'restore');
      await byId(w, 'restore-run').click();
      await eventually('the restore', async () => (await w.page.$$('[data-testid=restore-results] tr')).length, 8, 5 * MINUTE);
      const restored = await w.page.$$eval('[data-testid=restore-results] tr', (rs) => rs.map((r) => r.className));
      check(restored.every((c) => c.includes('success')), `restore rows ${restored}`);
      check(JSON.stringify(snapshot()) === JSON.stringify(untouched), 'the files and tables are as before the change');
      // what the restore put back is to be changed again: the step's rows are pending, and run again
      const statuses = await Promise.all(ids.map((id) => rowStatus(w, id)));
      check(statuses.every((st) => st === 'pending'), `rows after the restore: ${statuses}`);
      allSuccess(await runStep(w), 'files and database again');
      check(JSON.stringify(snapshot()) !== JSON.stringify(untouched), 'the change was not made again');
    }
    await nextStep(w, 5);
  });

  await step(`${dir}: step 5, the switch asks, naming the old and new addresses`, async () => {
    readdress(from, to);
    addressesNow = to;
    w.confirmAnswer = false;
    const refused = await box(w, () => byId(w, 'switch').click());
    check(!(await has(w, 'switch-ok')), 'switched although refused');
    w.confirmAnswer = true;
    for (const k of KINDS) check(refused.includes(`${k.toUpperCase()}: ${from[k]} → ${to[k]}`), `confirm box ${JSON.stringify(refused)}`);
    check(refused.startsWith('Switch the server connections to the new IP addresses?'), `confirm box ${JSON.stringify(refused)}`);
    await box(w, () => byId(w, 'switch').click());
    await byId(w, 'switch-ok').waitFor({ timeout: LONG });
    await keepStorage(w);
    await nextStep(w, 6);
  });

  await step(`${dir}: step 6, restarts row by row (the pause left out) and the watchdog`, async () => {
    const ids = await rowIds(w);
    check(JSON.stringify(ids) === JSON.stringify(['5.1', '5.2', '5.3', '5.4', '5.5', '5.6', '5.7', '5.8', '7.1', '7.2', '7.3', '7.4']), `rows ${ids}`);
    for (const id of ['5.1', '5.2', '5.3', '5.4', '5.5', '5.7', '5.8']) check((await runRow(w, id)) === 'success', `row ${id}`);
    // the watchdog waits for the cluster restarts: a refused row is retried until they ended
    for (const id of ['7.1', '7.2', '7.3', '7.4']) {
      let status = await runRow(w, id);
      for (let i = 0; status !== 'success' && i < 30; i++) {
        await new Promise((r) => setTimeout(r, 2000));
        status = await runRow(w, id);
      }
      check(status === 'success', `row ${id}: ${status}`);
    }
    if (first) await screenshots(w, 'restart');
    await nextStep(w, 7, { confirm: GO_ON });
  });

  await step(`${dir}: step 7, validation and its report`, async () => {
    let summary = '';
    for (let i = 0; i < 30; i++) {
      await byId(w, 'validate').click();
      await byId(w, 'validation-summary').waitFor({ timeout: LONG });
      await eventually('validated', () => byId(w, 'validate').isDisabled(), false, LONG);
      summary = await byId(w, 'validation-summary').innerText();
      if (await has(w, 'all-completed')) break;
      await new Promise((r) => setTimeout(r, 1000));
    }
    if (!summary.includes('4/4')) {
      // what each server failed, for the failure's message
      const shown = [];
      for (const key of ['CM', 'SBC', 'Proxy', 'Hub']) if (await has(w, `validation-${key}`)) shown.push(await byId(w, `validation-${key}`).innerText());
      check(false, `validation ${summary} | ${shown.join(' | ').replaceAll('\n', ' ')}`);
    }
    const cm = await byId(w, 'validation-CM').innerText();
    check(cm.includes('✅ Process running, port 3306 listening') && !cm.includes('checkPassed'), `CM's checks ${cm}`);
    if (first) await screenshots(w, 'validation');
    const download = w.page.waitForEvent('download', { timeout: MINUTE });
    await byId(w, 'export-report').click();
    const report = fs.readFileSync(await (await download).path(), 'utf8');
    check(report.includes('[CM]') && report.includes('[Hub]') && report.includes('4/4') && report.includes('✅ Process running, port 6379 listening'), `report ${report.slice(0, 300)}`);
    await byId(w, 'copy-report').click();
    await byId(w, 'notice').waitFor();
    const copied = await w.page.evaluate(() => navigator.clipboard.readText());
    check(copied.includes('[Proxy]') && copied.includes('4/4'), `clipboard ${copied.slice(0, 200)}`);
    await keepStorage(w);
    await byId(w, 'finish').click();
    await byId(w, 'ipc-config').waitFor();
    check((await w.page.evaluate(() => localStorage.getItem('ipChangeProgress'))) === null, 'the finished change is still kept');
  });
  return ok;
}

async function main() {
  browser = await launchBrowser(chromium);
  const f = folders(base, 'main');
  addAccount(f.env, ADMIN, 'admin');
  run = await startServer({ ...f.env, VORN_CM_DB_PASSWORD: labEnv.LAB_DB_CM_PASSWORD });
  lab('ipchange', 'deploy');
  deployed = true;
  const before = snapshot();
  const w = await open(run);
  const there = await change(w, OLD, NEW, { first: true });
  if (!there) return;
  const back = await change(w, NEW, OLD, { first: false });
  if (!back) return;
  await test('the history shows both changes step by step by the page user, no password in the journal', async () => {
    const history = (...args) => spawnSync(BINARY, ['history', ...args], { env: f.env, encoding: 'utf8' });
    const runs = JSON.parse(history('--json').stdout).filter((r) => r.kind === 'ipchange');
    check(runs.length === 2, `runs ${JSON.stringify(runs)}`);
    check(runs.every((r) => r.user === ADMIN.name && r.outcome === 'succeeded'), `runs ${JSON.stringify(runs)}`);
    check(runs[0].cluster.includes(`${NEW.cm} → ${OLD.cm}`) && runs[1].cluster.includes(`${OLD.cm} → ${NEW.cm}`), 'newest first');
    const detail = JSON.parse(history(runs[1].id, '--json').stdout);
    const ids = new Set(detail.steps.map((x) => x.stepId));
    for (const id of ['1.1', '1.8', 'switch']) check(ids.has(id), `step ${id} missing: ${[...ids]}`);
    check(detail.steps.some((x) => x.outcome === 'failed') && detail.steps.every((x) => ['success', 'failed'].includes(x.outcome)), 'the failed row is not in the journal');
    check(history(runs[1].id).stdout.includes('operation: ExecuteBackupStep'), 'vorn history RUN');

    await byId(w, 'tab-history').click();
    await byId(w, `hs-run-${runs[1].id}`).click();
    await byId(w, 'hs-detail').waitFor();
    const shown = await w.page.$$eval('[data-testid^=hs-step-] [data-testid=hs-step-outcome]', (els) => els.map((e) => e.textContent.trim()));
    check(JSON.stringify(shown) === JSON.stringify(detail.steps.map((x) => (x.outcome === 'success' ? 'Success' : 'Failed'))), `page ${shown}`);
    await screenshots(w, 'history');
    const journal = path.join(f.dirs.data, 'vorn', 'journal');
    const all = fs.readdirSync(journal).map((n) => fs.readFileSync(path.join(journal, n), 'utf8')).join('\n');
    for (const secret of [PASSWORD, labEnv.LAB_ROOT_PASSWORD, DB_PASSWORD]) check(!all.includes(secret), 'a password in the journal');
  });
  await test('the cluster is as before the change, and no password was ever stored', async () => {
    const after = snapshot();
    for (const [k, text] of Object.entries(before.files)) check(after.files[k] === text, `${k} differs after the change there and back`);
    for (const [k, text] of Object.entries(before.tables)) check(after.tables[k] === text, `table ${k} differs:\n${text}\n---\n${after.tables[k]}`);
    const stored = w.stored.join('\n');
    for (const secret of [PASSWORD, labEnv.LAB_ROOT_PASSWORD, DB_PASSWORD, JSON.stringify(PASSWORD).slice(1, -1), JSON.stringify(DB_PASSWORD).slice(1, -1)])
      check(!stored.includes(secret), 'a password in the page storage');
    check(w.stored.length > 10, `storage looked at ${w.stored.length} times`);
  });
  await w.context.close();
}

try {
  await main();
} catch (e) {
  fail('set-up', e.message);
} finally {
  if (browser) await browser.close().catch(() => {});
  if (run) {
    const code = await stopServer(run);
    if (code !== 0) fail('clean end', `vorn --serve ended with ${code}; stderr:\n${run.err.slice(-4000)}`);
  }
  try {
    if (addressesNow !== OLD) readdress(addressesNow, OLD);
    if (deployed) lab('ipchange', 'reset');
  } catch (e) {
    fail('lab reset', e.message);
  }
  if (process.env.VORN_E2E_KEEP) console.log(`kept ${base}`);
  else fs.rmSync(base, { recursive: true, force: true });
}
process.exit(summary());

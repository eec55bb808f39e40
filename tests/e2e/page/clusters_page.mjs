#!/usr/bin/env node
// A cluster typed once, in a real browser against the lab: Debian's chromium driven by
// playwright-core, the real `vorn --serve`. The lab's CM, SBC, Proxy and the Hub through CM are
// entered once on the pre-check page, their passwords remembered until the program ends, and the
// list saved as a cluster; the IP change's configuration and the wizard's step 1 are then filled
// from it; after a reload the wizard's connection tests pass with the remembered passwords, none
// typed, and the page's storage and its calls hold no password. Without a keyring (no session bus
// here) "on this computer" is not offered, and the choice says why.
//
//   VORN_BINARY=build/vorn node tests/e2e/page/clusters_page.mjs
//
// Exits 77 (a skip for CTest) when the lab is down, unless CI=true.
import { addAccount, check, checkAccessible, eventually, folders, fs, launchBrowser, os, path, prerequisites, readLabEnv, requireLab, root, runner, startServer, stopServer } from './harness.mjs';

const NAME = 'clusters page e2e';
const ADMIN = { name: 'admin', password: 'e2e-clusters-Admin-3d1f' };

requireLab(NAME);
const lab = readLabEnv();
const USER = lab.LAB_OPERATOR_USER;
const PASSWORDS = [lab.LAB_OPERATOR_PASSWORD, lab.LAB_ROOT_PASSWORD];
const SERVERS = [
  { name: 'cm', type: 'cm', ip: lab.LAB_CM_PUBLIC, privateIP: lab.LAB_CM_INTERNAL, user: USER, password: lab.LAB_OPERATOR_PASSWORD },
  { name: 'sbc', type: 'sbc', ip: lab.LAB_SBC_PUBLIC, privateIP: lab.LAB_SBC_INTERNAL, user: USER, password: lab.LAB_OPERATOR_PASSWORD },
  { name: 'proxy', type: 'proxy', ip: lab.LAB_PROXY_PUBLIC, privateIP: lab.LAB_PROXY_INTERNAL, user: USER, password: lab.LAB_OPERATOR_PASSWORD },
  { name: 'hub', type: 'hub', ip: '', privateIP: lab.LAB_HUB_INTERNAL, user: 'root', password: lab.LAB_ROOT_PASSWORD, jump: 'cm' },
];

const chromium = prerequisites(NAME);
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-clusters-e2e-'));
const { test, fail, summary } = runner();
let browser;
let run;

async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  const page = await context.newPage();
  const w = { context, page, calls: [], console: [] };
  page.on('console', (m) => w.console.push(m.text()));
  page.on('pageerror', (e) => w.console.push(`pageerror: ${e.message}`));
  page.on('request', (r) => {
    const m = /\/api\/call\/(\w+)$/.exec(new URL(r.url()).pathname);
    if (m) w.calls.push({ name: m[1], body: r.postData() || '[]' });
  });
  // the cluster's name for the save's prompt; every confirm is accepted
  page.on('dialog', (d) => d.accept(d.type() === 'prompt' ? 'lab' : undefined));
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
}

const byId = (w, id) => w.page.getByTestId(id);
const value = (w, id) => byId(w, id).inputValue();

async function cases() {
  const w = await openPage();
  let ok = true;
  const step = async (name, fn) => {
    if (!ok) return fail(name, 'not run: an earlier step failed');
    ok = await test(name, fn);
  };

  await step('the pre-check list entered once, its passwords remembered for the run, saved as a cluster', async () => {
    await byId(w, 'tab-precheck').click();
    for (const s of SERVERS) {
      await byId(w, 'pc-add').click();
      await byId(w, 'pc-name').fill(s.name);
      await byId(w, 'pc-type').fill(s.type);
      await byId(w, 'pc-public-ip').fill(s.ip);
      await byId(w, 'pc-private-ip').fill(s.privateIP);
      await byId(w, 'pc-user').fill(s.user);
      if (s.jump) await byId(w, 'pc-jump').selectOption(s.jump);
      await byId(w, 'pc-password').fill(s.password);
      const choice = byId(w, 'pc-password-remember');
      // no keyring here: "on this computer" is not offered, and says why
      const computer = choice.locator('option[value=computer]');
      await eventually('on this computer not offered', () => computer.evaluate((o) => o.disabled && o.textContent.includes('(')), true);
      check((await computer.innerText()).includes('no session bus'), `the reason: ${await computer.innerText()}`);
      await choice.selectOption('run');
      await eventually(`${s.name}'s password remembered`, () => w.calls.filter((c) => c.name === 'RememberPassword').length, SERVERS.indexOf(s) + 1);
      await byId(w, 'pc-save').click();
      await byId(w, 'pc-form').waitFor({ state: 'detached' });
    }
    await byId(w, 'pc-cluster-save').click();
    await eventually('saved', async () => (await byId(w, 'pc-cluster-note').innerText()).includes('Saved as the cluster "lab"'), true);
    await checkAccessible(w.page, 'clusters-precheck');
  });

  await step('the IP change configuration is filled from the cluster, its passwords shown remembered', async () => {
    await byId(w, 'tab-ipchange').click();
    await byId(w, 'ipc-cluster').selectOption('lab');
    check((await value(w, 'cm-publicIP')) === lab.LAB_CM_PUBLIC, 'CM public');
    check((await value(w, 'sbc-privateIP')) === lab.LAB_SBC_INTERNAL, 'SBC private');
    check((await value(w, 'hub-privateIP')) === lab.LAB_HUB_INTERNAL, 'Hub private');
    check((await value(w, 'proxy-sshUser')) === USER, 'Proxy user');
    await eventually('CM password remembered', () => byId(w, 'cm-sshPassword-remember').inputValue(), 'run');
    await checkAccessible(w.page, 'clusters-ipchange');
  });

  await step("the wizard's step 1 is filled from the cluster", async () => {
    await byId(w, 'tab-hub').click();
    await byId(w, 'hub-cluster').selectOption('lab');
    check((await value(w, 'orv-host')) === lab.LAB_CM_PUBLIC, 'ORV host');
    check((await value(w, 'orv-user')) === USER, 'ORV user');
    check((await value(w, 'hub-ip')) === lab.LAB_HUB_INTERNAL, 'Hub address');
    check((await value(w, 'sbc-ip')) === lab.LAB_SBC_INTERNAL, 'SBC internal');
    await checkAccessible(w.page, 'clusters-hub');
  });

  await step('after a reload both connection tests pass with the remembered passwords, none typed', async () => {
    await w.page.reload();
    await login(w);
    check((await value(w, 'orv-password')) === '', 'no ORV password in the form');
    check((await value(w, 'hub-password')) === '', 'no Hub password in the form');
    await eventually('ORV password remembered', () => byId(w, 'orv-password-remember').inputValue(), 'run');
    await eventually('Hub password remembered', () => byId(w, 'hub-password-remember').inputValue(), 'run');
    const before = w.calls.length;
    await byId(w, 'test-orv').click();
    await eventually('ORV test', async () => (await byId(w, 'orv-test-result').getAttribute('class')).includes('ok'), true, 60_000);
    await byId(w, 'test-hub').click();
    await eventually('Hub test', async () => (await byId(w, 'hub-test-result').getAttribute('class')).includes('ok'), true, 60_000);
    const tests = w.calls.slice(before).filter((c) => c.name.startsWith('Test'));
    check(tests.length === 2, `the two tests: ${tests.map((c) => c.name)}`);
    check(tests[0].body.includes('"sshPasswordStored":true'), `the ORV test asks for the remembered password: ${tests[0].body}`);
    check(tests[1].body.includes('{"stored":true}'), `the Hub test asks for the remembered password: ${tests[1].body}`);
  });

  await test("no password in the page's storage, its calls but the remembering ones, the program's files or log", async () => {
    const storage = await w.page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    const places = {
      'page storage': storage,
      'page console': w.console.join('\n'),
      'other calls': w.calls.filter((c) => c.name !== 'RememberPassword').map((c) => c.body).join('\n'),
      'program output': run.out + run.err,
    };
    const files = (dir) => fs.readdirSync(dir, { recursive: true, withFileTypes: true }).filter((e) => e.isFile()).map((e) => path.join(e.parentPath ?? e.path, e.name));
    for (const f of [...files(run.dirs.config), ...files(run.dirs.data), ...files(run.dirs.tmp)]) places[f] = fs.readFileSync(f, 'latin1');
    for (const [where, text] of Object.entries(places)) for (const p of PASSWORDS) check(!text.includes(p), `a password in ${where}`);
    check(fs.existsSync(path.join(run.dirs.config, 'vorn', 'clusters.json')), 'the clusters file was among them');
    check(!w.console.some((l) => l.startsWith('pageerror')), `page errors: ${w.console.filter((l) => l.startsWith('pageerror'))}`);
  });
  await w.context.close();
}

try {
  const f = folders(base, 'run');
  // no session bus: the keyring does not answer (tests/lab/app/keyring_lab_test.sh has one)
  delete f.env.DBUS_SESSION_BUS_ADDRESS;
  f.env.XDG_RUNTIME_DIR = f.dirs.tmp;
  addAccount(f.env, ADMIN, 'admin');
  run = await startServer(f.env);
  run.dirs = f.dirs;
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

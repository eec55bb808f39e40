#!/usr/bin/env node
// Browser mode of the Windows build under Wine, driven by Chromium on Linux: the page loads from
// vorn.exe, an operator logs in on the login screen, and a connection test against the lab's CM
// goes through the page's bridge (HTTP, with the run's token) to the program's SSH layer and back.
// VORN_BINARY is vorn-wine.sh; exit 77 (skipped) when the lab is down.
import net from 'node:net';
import {
  WAIT_MS,
  addAccount,
  check,
  folders,
  fs,
  launchBrowser,
  os,
  path,
  prerequisites,
  runner,
  startServer,
  stopServer,
} from '../e2e/page/harness.mjs';

const lab = Object.fromEntries(
  fs
    .readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), '../../lab/lab.env'), 'utf8')
    .split('\n')
    .map((l) => /^(LAB_[A-Z_]+)="(.*)"$/.exec(l))
    .filter(Boolean)
    .map((m) => [m[1], m[2].replace(/\\(.)/g, '$1')]),
);

function reachable(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port, timeout: 3000 }, () => (s.destroy(), resolve(true)));
    s.on('error', () => resolve(false));
    s.on('timeout', () => (s.destroy(), resolve(false)));
  });
}

const chromium = prerequisites('Windows browser mode');
if (!(await reachable(lab.LAB_CM_PUBLIC, 22))) {
  console.log('SKIP the lab is down');
  process.exit(77);
}

const ADMIN = { name: 'admin', password: 'wine-Admin-pass-4e1b' };
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-wine-browser-'));
const { dirs, env } = folders(base, 'main');
env.XDG_CACHE_HOME = path.join(base, 'main', 'cache');
const { test, summary } = runner();
let server;
let browser;

try {
  addAccount(env, ADMIN, 'admin');
  check(fs.existsSync(path.join(env.XDG_CACHE_HOME, 'vorn', 'settings.json')), 'no settings under %LOCALAPPDATA%\\vorn');
  server = await startServer(env);
  process.env.TMPDIR = dirs.tmp;
  browser = await launchBrowser(chromium);
  const page = await (await browser.newContext()).newPage();

  await test('the page from vorn.exe logs in', async () => {
    await page.goto(server.address);
    await page.getByTestId('login-screen').waitFor({ timeout: WAIT_MS });
    await page.fill('#login-username', ADMIN.name);
    await page.fill('#login-password', ADMIN.password);
    await page.getByTestId('login-submit').click();
    await page.getByTestId('app-header').waitFor({ timeout: WAIT_MS });
  });

  await test('a connection test reaches the lab through the bridge', async () => {
    const cm = {
      type: 'cm',
      publicIP: lab.LAB_CM_PUBLIC,
      sshUser: lab.LAB_OPERATOR_USER,
      sshPassword: lab.LAB_OPERATOR_PASSWORD,
    };
    const answer = await page.evaluate((server) => window.vorn.call('TestSSHConnection', [server]), cm);
    check(answer?.success === true, `TestSSHConnection: ${JSON.stringify(answer)}`);
    check(/Hostname: cm\n/.test(answer.details), `details: ${JSON.stringify(answer.details)}`);
  });

  await test('a call without the token is refused', async () => {
    const r = await fetch(`${server.origin}/api/call/Greet`, { method: 'POST', body: '["x"]' });
    check(r.status === 401 || r.status === 403, `status ${r.status}`);
  });
} catch (e) {
  console.log(`FAIL set-up: ${e.message}`);
  process.exitCode = 1;
} finally {
  await browser?.close();
  await stopServer(server);
  fs.rmSync(base, { recursive: true, force: true });
}
process.exit(process.exitCode || summary());

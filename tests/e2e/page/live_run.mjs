#!/usr/bin/env node
// Running rows in a real browser: the real `vorn --serve` serves the page and its login; the
// followed calls (the Hub's download, an IP change restart row, a pre-check), the calls that lead
// to them, the cancel and the page's event stream are answered here, in the browser's network
// layer, so that the page gets events in a known order at known moments. Checks the headers and
// the stream the page uses, the bar and the output as events come (also after the stream dropped
// and was opened again), a pause counting down, and cancels that end as cancelled.
//
//   VORN_BINARY=build/vorn node tests/e2e/page/live_run.mjs
//   VORN_SCREENSHOTS=<folder>   also saves the running row at two moments, both themes, both languages
import {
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
  runner,
  startServer,
  stopServer,
} from './harness.mjs';

const NAME = 'live run e2e';
const ADMIN = { name: 'admin', password: 'e2e-live-Admin-5c2b' };
const MiB = 1024 * 1024;

const chromium = prerequisites(NAME);
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-live-e2e-'));
const { test, summary } = runner();
const consoleLines = [];
let server;
let browser;

/**
 * The program's side of the followed calls, in the browser's network layer: the download is held
 * until the test ends it; each opening of the event stream gets the events queued since, then the
 * stream ends (the page opens it again a second later).
 */
const HELD = ['DownloadHubPackageChecked', 'ExecuteRestartStep', 'RunPreCheck'];
const PHASE_ROWS = { restart: [{ stepId: '5.6', name: '等待PCE启动', server: 'Hub' }] };

function fakeCalls(page) {
  const f = { held: {}, streams: [], queued: [], cancels: [] };
  f.send = (name, ...events) => {
    const c = f.held[name];
    for (const e of events) f.queued.push({ call: c.id, seq: ++c.seq, ...e });
  };
  const json = (route, status, body) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
  return Promise.all([
    page.route('**/api/call/ConnectORV', (r) => json(r, 200, null)),
    page.route('**/api/call/GetORVConfig', (r) => json(r, 200, { region_key: 'r-east', auth_code: 'AC-0001', key_name: 'k' })),
    page.route('**/api/call/ConnectHub', (r) => json(r, 200, null)),
    page.route('**/api/call/GetPhaseSteps', (r) => json(r, 200, PHASE_ROWS[JSON.parse(r.request().postData())[0]] ?? [])),
    ...HELD.map((name) =>
      page.route(`**/api/call/${name}`, (route) => {
        const headers = route.request().headers();
        f.held[name] = { id: headers['x-vorn-call'], headers, seq: 0, answer: (status, body) => json(route, status, body) };
      }),
    ),
    page.route('**/api/call/CancelCall', (route) => {
      const [id] = JSON.parse(route.request().postData());
      f.cancels.push({ id, page: route.request().headers()['x-vorn-page'] });
      const call = Object.values(f.held).find((c) => c.id === id && !c.done);
      json(route, 200, Boolean(call));
      if (!call) return;
      call.done = true;
      // the remote command has ended: the call answers as cancelled
      setTimeout(() => call.answer(500, { error: '操作已取消' }), 200);
    }),
    page.route('**/api/events?*', (route) => {
      const req = route.request();
      f.streams.push({ url: req.url(), auth: req.headers().authorization });
      const events = f.queued.splice(0);
      const body = ': keep\n\n' + events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('');
      route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' }, body });
    }),
  ]).then(() => f);
}

async function toStep4(page) {
  const id = (t) => page.getByTestId(t);
  await id('orv-host').fill('10.0.0.10');
  await id('orv-user').fill('ops');
  await id('orv-password').fill('orv-secret');
  await id('hub-ip').fill('10.0.1.20');
  await id('hub-user').fill('root');
  await id('hub-password').fill('hub-secret');
  await id('sbc-ip').fill('10.0.1.30');
  await id('next').click();
  await id('fetch-config').click();
  await id('fetched-config').waitFor();
  await id('next').click();
  await id('skip').click(); // its confirm is accepted below
  await id('package-url').waitFor();
  await id('package-url').fill('http://10.0.1.100/packages/install_pbxhub_v2.2.5.tar.gz');
  await id('disk1').fill('/dev/nvme1n1');
  await id('disk2').fill('/dev/nvme2n1');
}

async function screenshots(page, name, testid = 'hub-step') {
  // every view shown here is held against axe first, in both themes and both languages
  await checkAccessible(page, `live-${name}`);
  const out = process.env.VORN_SCREENSHOTS;
  if (!out) return;
  fs.mkdirSync(out, { recursive: true });
  for (const theme of ['light', 'dark']) {
    for (const lang of ['en', 'zh']) {
      await page.evaluate(([t, l]) => {
        if (document.documentElement.getAttribute('data-theme') !== t) document.querySelector('[data-testid=theme-toggle]').click();
        if ((localStorage.getItem('language') ?? 'en') !== l) document.querySelector('[data-testid=language-toggle]').click();
      }, [theme, lang]);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
      await page.getByTestId(testid).screenshot({ path: path.join(out, `live-${name}-${theme}-${lang}.png`) });
    }
  }
  await page.evaluate(() => {
    if (document.documentElement.getAttribute('data-theme') !== 'light') document.querySelector('[data-testid=theme-toggle]').click();
    if ((localStorage.getItem('language') ?? 'en') !== 'en') document.querySelector('[data-testid=language-toggle]').click();
  });
}

let exitCode = 1;
try {
  const { env } = folders(base, 'main');
  addAccount(env, ADMIN, 'admin');
  server = await startServer(env);
  browser = await launchBrowser(chromium);
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  page.on('console', (m) => consoleLines.push(m.text()));
  page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
  page.on('dialog', (d) => d.accept());
  const f = await fakeCalls(page);
  await page.goto(server.address);
  // the IP change page comes back at its step 6 (its state is read at the login)
  await page.evaluate(() =>
    localStorage.setItem(
      'ipChangeProgress',
      JSON.stringify({ step: 5, reached: 5, outcomes: {}, overridden: [], dnsConfirmed: false, switched: true, validated: false }),
    ),
  );
  await page.fill('#login-username', ADMIN.name);
  await page.fill('#login-password', ADMIN.password);
  await page.getByTestId('login-submit').click();
  await page.getByTestId('hub-wizard').waitFor();
  await toStep4(page);
  const row = page.getByTestId('row-0');

  await test('a followed call carries its ids; the stream is the page\'s, with the token', async () => {
    await row.getByTestId('row-run').click();
    await eventually('the download call', () => f.held.DownloadHubPackageChecked !== undefined, true);
    const h = f.held.DownloadHubPackageChecked.headers;
    check(/^[0-9a-f]{32}$/.test(h['x-vorn-call'] ?? ''), `call id ${h['x-vorn-call']}`);
    check(/^[0-9a-f]{32}$/.test(h['x-vorn-page'] ?? ''), `page id ${h['x-vorn-page']}`);
    check(h['x-vorn-call'] !== h['x-vorn-page'], 'call id = page id');
    await eventually('the stream opened', () => f.streams.length > 0, true);
    const s = f.streams[0];
    check(new URL(s.url).pathname === '/api/events' && new URL(s.url).searchParams.get('page') === h['x-vorn-page'], `stream ${s.url}`);
    check(s.auth === h.authorization && /^Bearer \S+$/.test(s.auth), `stream authorization ${s.auth}`);
  });

  await test('the bar, the figures and the output follow the events, across a reopened stream', async () => {
    f.send(
      'DownloadHubPackageChecked',
      { type: 'output', stream: 'stderr', text: 'Connecting to 10.0.1.100:80... connected.\nHTTP request sent, awaiting response... 200 OK\nLength: 1073741824 (1.0G) [application/gzip]\n' },
      { type: 'progress', done: 0, total: 1024 * MiB, fraction: null, rate: null, phase: '下载安装包' },
      { type: 'output', stream: 'stderr', text: '  5% [=>            ]  51.2M  9.8MB/s\r' },
      { type: 'progress', done: 256 * MiB, total: 1024 * MiB, fraction: null, rate: 9.8 * MiB, phase: '下载安装包' },
      { type: 'output', stream: 'stderr', text: ' 25% [===>          ] 256.0M  9.8MB/s\r' },
    );
    await eventually('bar at 25%', () => row.getByTestId('live-fill').evaluate((e) => e.style.width), '25%');
    const figures = await row.getByTestId('live-figures').innerText();
    check(figures.includes('256 MiB / 1.00 GiB') && figures.includes('9.80 MiB/s'), `figures ${figures}`);
    const out = await row.getByTestId('live-output').innerText();
    check(out.endsWith(' 25% [===>          ] 256.0M  9.8MB/s') && !out.includes(' 5% ['), `output ${JSON.stringify(out)}`);
    check((await row.getByTestId('row-elapsed').count()) === 1, 'no elapsed time on the running row');
    await screenshots(page, '1');

    const opened = f.streams.length;
    await eventually('the stream opened again', () => f.streams.length > opened, true);
    f.send(
      'DownloadHubPackageChecked',
      { type: 'progress', done: 640 * MiB, total: 1024 * MiB, fraction: null, rate: 10.2 * MiB, phase: '下载安装包' },
      { type: 'output', stream: 'stderr', text: ' 62% [========>     ] 640.0M 10.2MB/s\r' },
    );
    await eventually('bar at 62.5%', () => row.getByTestId('live-fill').evaluate((e) => e.style.width), '62.5%');
    check((await row.getByTestId('live-output').innerText()).endsWith('640.0M 10.2MB/s'), 'output did not move on');
    await screenshots(page, '2');
  });

  await test('Cancel ends the download, which shows as cancelled, not failed', async () => {
    await row.getByTestId('live-cancel').click();
    await eventually('row cancelled', async () => (await row.getAttribute('class')).includes('cancelled'), true);
    check(f.cancels.length === 1 && f.cancels[0].id === f.held.DownloadHubPackageChecked.id, `cancels ${JSON.stringify(f.cancels)}`);
    check(f.cancels[0].page === f.held.DownloadHubPackageChecked.headers['x-vorn-page'], 'cancel from another page id');
    const state = await row.getByTestId('row-state').innerText();
    check(/^Cancelled \(\d+\.\d\ds\)$/.test(state), `state ${state}`);
    check((await row.getByTestId('row-error').count()) === 0, 'an error shown');
    check((await row.getByTestId('live-run').count()) === 0, 'the live view stayed');
    check(!(await row.getByTestId('row-run').isDisabled()), 'the row cannot be run again');
    await screenshots(page, 'cancelled');
  });

  await test('an IP change restart row: its output, its pause counting down, Cancel asks first', async () => {
    await page.getByTestId('tab-ipchange').click();
    await page.getByTestId('ipc-execution').waitFor();
    for (const k of ['cm', 'sbc', 'proxy', 'hub']) await page.fill(`#again-${k}-sshPassword`, 'pw');
    await page.fill('#again-mysql', 'db-pw');
    const row = page.getByTestId('row-5.6');
    await row.getByTestId('row-run').click();
    await eventually('the restart call', () => f.held.ExecuteRestartStep !== undefined, true);
    f.send(
      'ExecuteRestartStep',
      { type: 'output', stream: 'stdout', text: 'Stopping pbxhub ... done\nStarting pbxhub ... done\n' },
      { type: 'countdown', seconds: 60, text: '等待 PCE 启动' },
    );
    const live = page.getByTestId('live-5.6');
    await live.getByTestId('live-countdown').waitFor();
    const wait = await live.getByTestId('live-countdown').innerText();
    check(/等待 PCE 启动 — (1m 00s|59s|58s) left$/.test(wait), `countdown ${JSON.stringify(wait)}`);
    check((await live.getByTestId('live-output').innerText()) === 'Stopping pbxhub ... done\nStarting pbxhub ... done\n', 'output');
    await screenshots(page, 'ipchange', 'ipc-step');
    const asked = [];
    page.once('dialog', (d) => asked.push(d.message()));
    await live.getByTestId('live-cancel').click();
    await eventually('row cancelled', () => row.getAttribute('data-status'), 'cancelled');
    check(asked.length === 1 && asked[0].startsWith('This step changes the server.'), `asked ${JSON.stringify(asked)}`);
    check((await row.getByTestId('row-status').innerText()) === 'Cancelled', 'status');
  });

  await test('a pre-check server under way: its time and Cancel; cancelled counts as not checked', async () => {
    await page.getByTestId('tab-precheck').click();
    await page.getByTestId('pc-add').click();
    await page.getByTestId('pc-name').fill('cm-1');
    await page.getByTestId('pc-type').fill('cm');
    await page.getByTestId('pc-public-ip').fill('10.0.0.10');
    await page.getByTestId('pc-user').fill('ops');
    await page.getByTestId('pc-password').fill('pw');
    await page.getByTestId('pc-save').click();
    await page.getByTestId('pc-run').click();
    await eventually('the pre-check call', () => f.held.RunPreCheck !== undefined, true);
    const server = page.getByTestId('pc-server');
    await server.getByTestId('live-elapsed').waitFor();
    await page.waitForTimeout(1200);
    check(/^Running for [1-9]s$/.test(await server.getByTestId('live-elapsed').innerText()), 'elapsed');
    await screenshots(page, 'precheck', 'pc-list');
    await server.getByTestId('live-cancel').click();
    await eventually('server cancelled', () => server.getAttribute('data-state'), 'cancelled');
    check((await server.getByTestId('pc-verdict').innerText()) === 'Cancelled', 'verdict');
    check((await page.getByTestId('pc-summary').count()) === 0, 'a cancelled server counted in the run');
  });

  await test('no page errors', async () => {
    const errors = consoleLines.filter((l) => /pageerror|Uncaught|\[Vue warn\]/.test(l));
    check(errors.length === 0, errors.join('\n'));
  });
  exitCode = summary();
} catch (e) {
  console.log(`FAIL ${NAME}: ${e.stack}`);
  exitCode = 1;
} finally {
  await browser?.close().catch(() => {});
  await stopServer(server);
  fs.rmSync(base, { recursive: true, force: true });
}
process.exit(exitCode);

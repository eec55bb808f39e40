#!/usr/bin/env node
// The page in a real browser: Debian's chromium, driven by playwright-core, against the real
// `vorn --serve` started here with its own configuration, data and temporary folders and two
// known accounts, and a second run without accounts for the first start. Prints one PASS/FAIL line
// per case and a summary; exits 1 on any failure, also when the program or the browser is missing.
//
//   VORN_BINARY=build-asan/vorn node tests/e2e/page/e2e.mjs
//   VORN_SCREENSHOTS=<folder>   also saves the login screen and the work area in both themes
//                               and both languages there
import {
  WAIT_MS,
  addAccount as addAccountIn,
  check,
  eventually,
  folders as foldersUnder,
  fs,
  launchBrowser,
  os,
  path,
  prerequisites,
  runner,
  startServer,
  stopServer,
} from './harness.mjs';

const ADMIN = { name: 'admin', password: 'e2e-Admin-pass-7f3a' };
const VIEWER = { name: 'viewer', password: 'e2e-Viewer-pass-91c2' };

const chromium = prerequisites('page e2e');

// --- the program -------------------------------------------------------------------------------

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-page-e2e-'));
const folders = (name) => foldersUnder(base, name);

// The main run, with two known accounts; a first start gets folders of its own.
const { dirs, env } = folders('main');
const addAccount = (account, role) => addAccountIn(env, account, role);

let server;
const otherRuns = [];

// --- small helpers -----------------------------------------------------------------------------

const text = (page, id) => page.getByTestId(id).innerText();
const attr = (page, sel, name) => page.locator(sel).first().getAttribute(name);
const dataTheme = (page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));

let browser;
let address;
let origin;
const consoleLines = [];
const foreignRequests = [];

async function openPage({ colorScheme = 'light', url = address, originOf = origin } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  page.on('console', (m) => consoleLines.push(m.text()));
  page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
  page.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(originOf + '/') && !u.startsWith('data:')) foreignRequests.push(u);
  });
  await page.goto(url);
  await page.getByTestId('login-screen').waitFor({ timeout: WAIT_MS });
  return { context, page };
}

async function login(page, { name, password }) {
  await page.fill('#login-username', name);
  await page.fill('#login-password', password);
  await page.getByTestId('login-submit').click();
}

async function loginOk(page, account) {
  await login(page, account);
  await page.getByTestId('app-header').waitFor({ timeout: WAIT_MS });
}

// --- the cases ---------------------------------------------------------------------------------

const { results, test, summary } = runner();

async function run() {
  addAccount(ADMIN, 'admin');
  addAccount(VIEWER, 'user');
  server = await startServer(env);
  address = server.address;
  origin = new URL(address).origin;
  process.env.TMPDIR = dirs.tmp; // the browser's fresh profile goes there too
  browser = await launchBrowser(chromium);

  await test('the page loads its own files only, takes the token out of the address and greets', async () => {
    const responses = [];
    const context = await browser.newContext();
    const page = await context.newPage();
    page.on('response', (r) => responses.push([new URL(r.url()).pathname, r.status()]));
    page.on('request', (r) => {
      if (!r.url().startsWith(origin + '/') && !r.url().startsWith('data:')) foreignRequests.push(r.url());
    });
    await page.goto(address);
    await page.getByTestId('login-screen').waitFor({ timeout: WAIT_MS });
    check(!page.url().includes('token'), `the address bar still holds the token: ${page.url()}`);
    await page.evaluate(() => document.fonts.ready);
    check(await page.evaluate(() => document.fonts.check('16px Nunito')), 'Nunito is not loaded');
    for (const p of ['/assets/index.js', '/assets/style.css', '/assets/nunito-latin-400-normal.woff2', '/login-bg.jpg']) {
      check(responses.some(([q, s]) => q === p && s === 200), `${p} was not loaded (${JSON.stringify(responses)})`);
    }
    // each tab's code comes when the tab is first opened; the first tab's while the login screen shows
    const loaded = (file) => responses.some(([q, s]) => q === `/assets/${file}` && s === 200);
    await eventually('the Hub tab fetched during the login screen', () => loaded('HubWizard.js'), true);
    check(!loaded('PreCheckPage.js') && !loaded('IPChangePage.js') && !loaded('HistoryPage.js'), 'another tab loaded before it was opened');
    check(await page.title() === 'vorn-installer', `title ${await page.title()}`);
    // the program answers nothing but the login screen's own calls before a login
    const before = await page.evaluate(() => window.vorn.call('Greet', ['e2e']).then(() => 'answered', (e) => e.message));
    check(before === 'not logged in', `Greet before the login: ${before}`);
    await loginOk(page, ADMIN);
    const greeting = await page.evaluate(() => window.vorn.call('Greet', ['e2e']));
    check(greeting === "Hello e2e, It's show time!", `Greet answered ${JSON.stringify(greeting)}`);
    check(!loaded('PreCheckPage.js'), 'the pre-check tab loaded before it was opened');
    await page.getByTestId('tab-precheck').click();
    await page.getByTestId('precheck-page').waitFor({ timeout: WAIT_MS });
    check(loaded('PreCheckPage.js') && loaded('PreCheckPage.css'), 'the pre-check tab opened without its files');
    await context.close();
  });

  await test('opened without its token the page says so and no call gets through', async () => {
    const { context, page } = await openPage({ url: origin + '/' });
    check(await page.getByTestId('login-not-connected').isVisible(), 'no notice about the missing token');
    check((await page.getByTestId('login-notice').count()) === 0, 'a first-start notice without a token');
    await login(page, ADMIN);
    // not a wrong password: the call never reached the program
    await eventually(
      'error text',
      () => text(page, 'login-error-text'),
      'The login could not be checked: not connected: open the address that vorn --serve printed',
    );
    check((await page.getByTestId('app-header').count()) === 0, 'logged in without a token');
    const refused = await page.evaluate(() =>
      fetch('/api/call/Greet', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '["x"]' }).then((r) => r.status),
    );
    check(refused === 401, `a call without the token answered ${refused}`);
    await context.close();
  });

  await test('a wrong password shows "Invalid username or password" and clears the field', async () => {
    const { context, page } = await openPage();
    await login(page, { name: ADMIN.name, password: 'not-the-password' });
    await eventually('error text', () => text(page, 'login-error-text'), 'Invalid username or password');
    check((await page.inputValue('#login-password')) === '', 'the password field was not cleared');
    check((await page.inputValue('#login-username')) === ADMIN.name, 'the user name was lost');
    check(await page.getByTestId('app-header').count() === 0, 'the header is shown');
    await login(page, { name: 'nobody', password: 'x' });
    await eventually('error text for an unknown user', () => text(page, 'login-error-text'), 'Invalid username or password');
    await context.close();
  });

  await test('the right password shows the header with user, role label and avatar letter', async () => {
    const { context, page } = await openPage();
    await loginOk(page, ADMIN);
    check((await text(page, 'user-name')) === 'admin', `user ${await text(page, 'user-name')}`);
    check((await text(page, 'user-role')) === 'Administrator', `role ${await text(page, 'user-role')}`);
    check((await text(page, 'user-avatar')) === 'A', `avatar ${await text(page, 'user-avatar')}`);
    check((await text(page, 'app-version')) === 'v2.2.5', 'version');
    check((await page.locator('.app-title').innerText()) === 'VORN Operations Toolkit', 'title');
    check((await text(page, 'tab-hub-label')) === 'Hub Expansion', 'tab label');
    check((await page.getByTestId('tab-hub').getAttribute('aria-selected')) === 'true', 'tab not active');
    check((await text(page, 'hub-title')) === 'Hub Expansion Deployment', 'wizard title');
    check((await page.getByTestId('step-indicator').locator('li').count()) === 5, 'five steps');
    check((await attr(page, '[data-testid=logout]', 'title')) === 'Logout', 'logout title');
    await context.close();

    const second = await openPage();
    await loginOk(second.page, VIEWER);
    check((await text(second.page, 'user-role')) === 'User', `role ${await text(second.page, 'user-role')}`);
    check((await text(second.page, 'user-avatar')) === 'V', 'avatar of viewer');
    await second.context.close();
  });

  await test('switching the language on the login screen changes every label at once and stays after a reload', async () => {
    const { context, page } = await openPage();
    const labels = async () => ({
      title: await text(page, 'login-title'),
      username: await text(page, 'label-username'),
      password: await text(page, 'label-password'),
      usernamePlaceholder: await attr(page, '#login-username', 'placeholder'),
      passwordPlaceholder: await attr(page, '#login-password', 'placeholder'),
      button: await text(page, 'login-submit'),
      langTitle: await attr(page, '[data-testid=language-toggle]', 'title'),
      langIcon: await text(page, 'language-toggle'),
      themeTitle: await attr(page, '[data-testid=theme-toggle]', 'title'),
    });
    const english = {
      title: 'VORN Operations Toolkit',
      username: 'Username',
      password: 'Password',
      usernamePlaceholder: 'Username',
      passwordPlaceholder: 'Password',
      button: 'Login',
      langTitle: 'Switch to Chinese',
      langIcon: '🌐',
      themeTitle: 'Switch to Dark Mode',
    };
    const chinese = {
      ...english,
      username: '用户名',
      password: '密码',
      usernamePlaceholder: '用户名',
      passwordPlaceholder: '密码',
      button: '登录',
      langTitle: '切换到中文',
      langIcon: '🇨🇳',
    };
    check(JSON.stringify(await labels()) === JSON.stringify(english), `English labels ${JSON.stringify(await labels())}`);
    await page.getByTestId('language-toggle').click();
    // read right after the click, in one go: no label may lag behind
    check(JSON.stringify(await labels()) === JSON.stringify(chinese), `Chinese labels ${JSON.stringify(await labels())}`);
    check((await page.evaluate(() => localStorage.getItem('language'))) === 'zh', 'language not stored');
    await page.reload();
    await page.getByTestId('login-screen').waitFor();
    check(JSON.stringify(await labels()) === JSON.stringify(chinese), `after reload ${JSON.stringify(await labels())}`);
    // the token kept in the session still works after the reload
    await login(page, { name: ADMIN.name, password: 'wrong' });
    await eventually('Chinese error', () => text(page, 'login-error-text'), '用户名或密码错误');
    await loginOk(page, ADMIN);
    await context.close();
  });

  await test('the role label keeps the language of the login', async () => {
    const { context, page } = await openPage();
    await page.getByTestId('language-toggle').click();
    await loginOk(page, ADMIN);
    check((await text(page, 'user-role')) === '管理员', `role ${await text(page, 'user-role')}`);
    check((await text(page, 'tab-hub-label')) === 'Hub扩展', 'Chinese tab');
    await page.getByTestId('language-toggle').click();
    await eventually('tab in English', () => text(page, 'tab-hub-label'), 'Hub Expansion');
    check((await text(page, 'hub-title')) === 'Hub Expansion Deployment', 'wizard title follows the language');
    check((await text(page, 'user-role')) === '管理员', `role relabelled: ${await text(page, 'user-role')}`);
    check((await attr(page, '[data-testid=logout]', 'title')) === 'Logout', 'logout title');
    // logging in again in English labels it in English
    await page.getByTestId('logout').click();
    await loginOk(page, ADMIN);
    check((await text(page, 'user-role')) === 'Administrator', `role ${await text(page, 'user-role')}`);
    await context.close();
  });

  await test('the theme button toggles data-theme and the choice stays after a reload', async () => {
    const { context, page } = await openPage({ colorScheme: 'light' });
    const state = async () => [
      await dataTheme(page),
      await text(page, 'theme-toggle'),
      await attr(page, '[data-testid=theme-toggle]', 'title'),
    ];
    check(JSON.stringify(await state()) === JSON.stringify(['light', '🌙', 'Switch to Dark Mode']), `${await state()}`);
    await page.getByTestId('theme-toggle').click();
    check(JSON.stringify(await state()) === JSON.stringify(['dark', '☀️', 'Switch to Light Mode']), `${await state()}`);
    check((await page.evaluate(() => localStorage.getItem('theme'))) === 'dark', 'theme not stored');
    const bg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--background').trim());
    check(bg === '217 18% 13%', `dark background variable ${bg}`);
    await page.reload();
    await page.getByTestId('login-screen').waitFor();
    check(JSON.stringify(await state()) === JSON.stringify(['dark', '☀️', 'Switch to Light Mode']), `after reload ${await state()}`);
    // the header's button is the same switch
    await loginOk(page, ADMIN);
    await page.getByTestId('theme-toggle').click();
    check((await dataTheme(page)) === 'light', 'header toggle');
    check((await page.evaluate(() => localStorage.getItem('theme'))) === 'light', 'header toggle not stored');
    await context.close();
  });

  await test('with nothing stored and a dark system preference the login opens dark with "☀️"', async () => {
    const { context, page } = await openPage({ colorScheme: 'dark' });
    check((await dataTheme(page)) === 'dark', `data-theme ${await dataTheme(page)}`);
    check((await text(page, 'theme-toggle')) === '☀️', `icon ${await text(page, 'theme-toggle')}`);
    check((await page.evaluate(() => localStorage.getItem('theme'))) === null, 'a theme was stored');
    await context.close();
  });

  await test('logout returns to the login screen with an empty password field', async () => {
    const { context, page } = await openPage();
    await loginOk(page, ADMIN);
    await page.getByTestId('logout').click();
    await page.getByTestId('login-screen').waitFor({ timeout: WAIT_MS });
    check((await page.getByTestId('app-header').count()) === 0, 'header still shown');
    check((await page.inputValue('#login-password')) === '', 'password field not empty');
    check((await page.getByTestId('login-error').count()) === 0, 'an old error is shown');
    // the logout ended the login in the program too
    await eventually(
      'a call after the logout',
      () => page.evaluate(() => window.vorn.call('Greet', ['x']).then(() => 'answered', (e) => e.message)),
      'not logged in',
    );
    // reloading while logged in also shows the login screen
    await loginOk(page, ADMIN);
    await page.reload();
    await page.getByTestId('login-screen').waitFor({ timeout: WAIT_MS });
    await context.close();
  });

  await test('on a first start the login screen names admin and the password file, until the first login', async () => {
    const first = folders('first-start');
    const run = await startServer(first.env);
    otherRuns.push({ run, dirs: first.dirs });
    const runOrigin = new URL(run.address).origin;
    const file = path.join(first.dirs.config, 'vorn', 'initial-admin-password');
    check(fs.existsSync(file), `no first-start password file at ${file}`);
    await eventually("the file's path on standard error", () => run.err.includes(file), true);
    const password = /password: (.*)\n/.exec(fs.readFileSync(file, 'utf8'))?.[1];
    check(password, 'unexpected layout of the password file');
    run.password = password;

    const { context, page } = await openPage({ url: run.address, originOf: runOrigin });
    await eventually(
      'notice',
      () => page.getByTestId('login-notice-text').innerText().catch(() => ''),
      `First start: log in as admin with the password in the file ${file}`,
    );
    await page.getByTestId('language-toggle').click();
    check(
      (await text(page, 'login-notice-text')) === `首次启动：请以 admin 账号登录，密码在文件 ${file} 中`,
      `Chinese notice ${await text(page, 'login-notice-text')}`,
    );
    await page.getByTestId('language-toggle').click();
    await login(page, { name: 'admin', password: 'wrong' });
    await eventually('error text', () => text(page, 'login-error-text'), 'Invalid username or password');
    check(await page.getByTestId('login-notice').isVisible(), 'a failed attempt ended the notice');
    await loginOk(page, { name: 'admin', password });

    // logged in once: after a reload, and in a new tab, the notice is gone
    const noticeAnswered = () => page.waitForResponse((r) => r.url().endsWith('/api/call/LoginNotice'), { timeout: WAIT_MS });
    let answered = noticeAnswered();
    await page.reload();
    await page.getByTestId('login-screen').waitFor({ timeout: WAIT_MS });
    check((await (await answered).text()) === 'null', 'LoginNotice still answers a file');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    check((await page.getByTestId('login-notice').count()) === 0, 'the notice is still shown after the first login');
    await context.close();

    // a corrupt settings file is its own error, not a wrong password
    const settings = path.join(first.dirs.config, 'vorn', 'settings.json');
    fs.writeFileSync(settings, '{not json');
    const second = await openPage({ url: run.address, originOf: runOrigin });
    await login(second.page, { name: 'admin', password });
    await eventually(
      'error text',
      () => text(second.page, 'login-error-text'),
      `The login accounts are not available: cannot read the settings: read ${settings}: not a JSON object`,
    );
    check((await second.page.getByTestId('app-header').count()) === 0, 'logged in with unreadable settings');
    await second.page.getByTestId('language-toggle').click();
    await login(second.page, { name: 'admin', password });
    await eventually(
      'Chinese error text',
      () => text(second.page, 'login-error-text'),
      `登录账号不可用：cannot read the settings: read ${settings}: not a JSON object`,
    );
    await second.context.close();
  });

  if (process.env.VORN_SCREENSHOTS) {
    await test('screenshots of the login screen and the work area', async () => {
      const out = process.env.VORN_SCREENSHOTS;
      fs.mkdirSync(out, { recursive: true });
      for (const theme of ['light', 'dark']) {
        for (const lang of ['en', 'zh']) {
          const { context, page } = await openPage();
          await page.evaluate(([t, l]) => (localStorage.setItem('theme', t), localStorage.setItem('language', l)), [theme, lang]);
          await page.reload();
          await page.getByTestId('login-screen').waitFor();
          await page.waitForTimeout(800); // the card fades in
          await page.screenshot({ path: path.join(out, `login-${theme}-${lang}.png`) });
          await login(page, { name: ADMIN.name, password: 'wrong' });
          await page.getByTestId('login-error').waitFor();
          await page.screenshot({ path: path.join(out, `login-error-${theme}-${lang}.png`) });
          await loginOk(page, ADMIN);
          await page.waitForTimeout(300);
          await page.screenshot({ path: path.join(out, `work-${theme}-${lang}.png`) });
          await context.close();
        }
      }
    });
  }

  await test('no outside address is contacted and no password reaches a console or log', async () => {
    check(foreignRequests.length === 0, `requests elsewhere: ${foreignRequests.join(', ')}`);
    const runs = [{ run: server, dirs }, ...otherRuns];
    const passwords = [ADMIN.password, VIEWER.password, 'not-the-password', ...otherRuns.map((r) => r.run.password)];
    for (const { run, dirs: d } of runs) {
      const logs = fs.readdirSync(d.tmp).filter((f) => f.startsWith('vorn-operator-'));
      const logText = logs.map((f) => fs.readFileSync(path.join(d.tmp, f), 'utf8')).join('');
      for (const pw of passwords.filter(Boolean)) {
        check(!consoleLines.some((l) => l.includes(pw)), 'a password on the page console');
        check(!run.out.includes(pw) && !run.err.includes(pw), 'a password on the program output');
        check(!logText.includes(pw), 'a password in the application log');
      }
    }
  });
}

let exitCode = 0;
try {
  await run();
} catch (e) {
  console.log(`FAIL set-up: ${e.message}`);
  results.push({ name: 'set-up', ok: false });
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const run of [server, ...otherRuns.map((r) => r.run)]) {
    if (!run) continue;
    const code = await stopServer(run);
    if (code !== 0) {
      console.log(`FAIL vorn --serve ended with ${code} after SIGTERM; stderr:\n${run.err.slice(-4000)}`);
      results.push({ name: 'clean end', ok: false });
    }
  }
  fs.rmSync(base, { recursive: true, force: true });
}
exitCode = summary();
process.exit(exitCode);

#!/usr/bin/env node
// The page as people meet it, in a real browser (Debian's chromium through playwright-core)
// against the real `vorn --serve` and the lab:
// - axe-core (WCAG 2.1 A and AA) on the login screen and every tab, with the forms they open, in
//   both themes and both languages: any serious or critical violation fails;
// - a keyboard walk with no mouse: the login, the Hub wizard's step 1 to step 2 (both connection
//   tests against the lab), and a pre-check run of a server list with a re-run of its failed
//   server; the focus is always on something the page shows with a visible ring.
//
//   VORN_BINARY=build/vorn node tests/e2e/page/a11y.mjs
//   VORN_AXE_LOG=<file>         appends each view's violations (view, theme, language, elements, rules)
//   VORN_SCREENSHOTS=<folder>   also saves every view in both themes and both languages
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
  root,
  runner,
  startServer,
  stopServer,
} from './harness.mjs';

const NAME = 'page accessibility e2e';
const ADMIN = { name: 'admin', password: 'e2e-a11y-Admin-5b2c' };

requireLab(NAME);

const labEnv = readLabEnv();
const ORV = { host: labEnv.LAB_CM_PUBLIC, user: labEnv.LAB_OPERATOR_USER, password: labEnv.LAB_OPERATOR_PASSWORD };
const HUB = { ip: labEnv.LAB_HUB_INTERNAL, user: 'root', password: labEnv.LAB_ROOT_PASSWORD };

const chromium = prerequisites(NAME);
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-a11y-e2e-'));
const { test, summary } = runner();
let browser;
let run;
const pageErrors = [];

async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('dialog', (d) => d.accept());
  await page.goto(run.address);
  await page.getByTestId('login-screen').waitFor();
  return { context, page };
}

async function shots(page, label) {
  const out = process.env.VORN_SCREENSHOTS;
  if (!out) return;
  fs.mkdirSync(out, { recursive: true });
  const toggles = ['theme-toggle', 'language-toggle', 'theme-toggle', 'language-toggle'];
  for (const toggle of toggles) {
    await page.waitForTimeout(400);
    const [theme, lang] = await page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.lang]);
    await page.screenshot({ path: path.join(out, `${label}-${theme}-${lang}.png`), fullPage: true });
    await page.getByTestId(toggle).first().click();
  }
  await page.waitForTimeout(400);
}

/** axe, then the screenshots, of the view shown now. */
async function view(page, label) {
  await checkAccessible(page, label);
  await shots(page, label);
}

// ---- the keyboard -------------------------------------------------------------------------------

/** What has the focus: its test id (or tag and text) and whether it shows a ring. */
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return { id: null };
    const s = getComputedStyle(e);
    const ring = (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1) || s.boxShadow !== 'none';
    return { id: e.dataset.testid ?? e.id ?? null, tag: e.tagName, text: e.textContent.trim().slice(0, 40), ring };
  });

/**
 * Tabs forward until the element with the test id has the focus (at most `max` presses), checking
 * on the way that every stop shows a focus ring.
 */
async function tabTo(page, id, { back = false, max = 80 } = {}) {
  const seen = [];
  if ((await focused(page)).id === id) return;
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const f = await focused(page);
    seen.push(f.id ?? f.tag);
    check(f.ring, `no focus ring on ${JSON.stringify(f)} (tabbing to ${id}: ${seen.join(" > ")})`);
    if (f.id === id) return;
  }
  throw new Error(`${id} not reached with Tab; the focus went ${seen.join(' > ')}`);
}

async function typeInto(page, id, value) {
  await tabTo(page, id);
  await page.keyboard.press('Control+A');
  await page.keyboard.type(value);
}

// ---- the cases ----------------------------------------------------------------------------------

async function cases() {
  const { context, page } = await openPage();
  const byId = (id) => page.getByTestId(id);

  await test('axe: the login screen, also with its error, in both themes and both languages', async () => {
    await page.waitForTimeout(800); // the card fades in
    await view(page, 'login');
    await page.fill('#login-username', ADMIN.name);
    await page.fill('#login-password', 'wrong');
    await byId('login-submit').click();
    await byId('login-error').waitFor();
    await view(page, 'login-error');
  });

  await test('axe: the wizard\'s step 1, the IP change, pre-check and history tabs', async () => {
    await page.fill('#login-password', ADMIN.password);
    await byId('login-submit').click();
    await byId('hub-wizard').waitFor();
    await view(page, 'hub-step1');
    // a failed connection test says why: the answer's error under its message
    await byId('orv-host').fill('127.0.0.1');
    await byId('orv-port').fill('1');
    await byId('orv-user').fill('nobody');
    await byId('orv-password').fill('x');
    await byId('test-orv').click();
    await byId('orv-test-error').waitFor({ timeout: 60_000 });
    const why = await byId('orv-test-error').innerText();
    check(/connection refused/.test(why), `the ORV test's error: ${why}`);
    check((await byId('orv-test-result').innerText()).trim() !== why.trim(), 'the message above the error');
    await view(page, 'hub-step1-failed-test');
    await byId('orv-port').fill('22');
    await byId('tab-ipchange').click();
    await byId('ipchange').waitFor();
    await view(page, 'ipchange-config');
    await byId('tab-precheck').click();
    await byId('precheck-page').waitFor();
    await view(page, 'precheck-empty');
    await byId('pc-add').click();
    await byId('pc-form').waitFor();
    await view(page, 'precheck-form');
    await byId('pc-cancel').click();
    await byId('tab-history').click();
    await byId('history-page').waitFor();
    await view(page, 'history');
    await byId('logout').click();
    await byId('login-screen').waitFor();
  });

  await test('the keyboard alone: login, the wizard\'s step 1 with both connection tests, on to step 2', async () => {
    await page.locator('body').focus();
    await typeInto(page, 'login-username', ADMIN.name);
    await typeInto(page, 'login-password', ADMIN.password);
    await page.keyboard.press('Enter');
    await byId('hub-wizard').waitFor();
    await typeInto(page, 'orv-host', ORV.host);
    await typeInto(page, 'orv-user', ORV.user);
    await typeInto(page, 'orv-password', ORV.password);
    // the eye button: its own stop, named, and Space shows the password
    await page.keyboard.press('Tab');
    check((await focused(page)).id === 'orv-password-toggle', 'the eye button follows the password field');
    await page.keyboard.press('Space');
    check((await byId('orv-password').getAttribute('type')) === 'text', 'Space on the eye button shows the password');
    await page.keyboard.press('Space');
    await tabTo(page, 'test-orv');
    await page.keyboard.press('Enter');
    await eventually('ORV test', () => byId('orv-test-result').getAttribute('class').then((c) => c.includes('ok')), true, 60_000);
    await typeInto(page, 'hub-ip', HUB.ip);
    await typeInto(page, 'hub-user', HUB.user);
    await typeInto(page, 'hub-password', HUB.password);
    await tabTo(page, 'test-hub');
    await page.keyboard.press('Enter');
    await eventually('Hub test', () => byId('hub-test-result').getAttribute('class').then((c) => c.includes('ok')), true, 60_000);
    await typeInto(page, 'sbc-ip', labEnv.LAB_SBC_INTERNAL);
    await tabTo(page, 'next');
    await page.keyboard.press('Enter');
    await eventually('step 2 shown', () => byId('hub-step').getAttribute('data-step'), '2');
    await view(page, 'hub-step2');
  });

  await test('the keyboard alone: a pre-check list built, run, and its failed server run again', async () => {
    await byId('tab-precheck').focus();
    await page.keyboard.press('Enter');
    await byId('precheck-page').waitFor();
    // a server that answers and one where nothing does (a closed port on loopback)
    for (const s of [
      { name: 'cm', ip: ORV.host, port: '22', password: ORV.password },
      { name: 'dead', ip: '127.0.0.1', port: '1', password: 'x' },
    ]) {
      await tabTo(page, 'pc-add');
      await page.keyboard.press('Enter');
      await byId('pc-form').waitFor();
      check((await focused(page)).id === 'pc-name', 'the form takes the focus to its first field');
      await page.keyboard.type(s.name);
      await typeInto(page, 'pc-type', 'cm');
      await typeInto(page, 'pc-public-ip', s.ip);
      await typeInto(page, 'pc-port', s.port);
      await typeInto(page, 'pc-user', ORV.user);
      await typeInto(page, 'pc-password', s.password);
      await page.keyboard.press('Enter'); // submits the form
      await byId('pc-form').waitFor({ state: 'detached' });
      check((await focused(page)).id === 'pc-add', 'the focus goes back to Add Server');
    }
    // Escape closes the form and gives the focus back
    await page.keyboard.press('Enter');
    await byId('pc-form').waitFor();
    await page.keyboard.press('Escape');
    await byId('pc-form').waitFor({ state: 'detached' });
    check((await focused(page)).id === 'pc-add', 'Escape gives the focus back to Add Server');

    await tabTo(page, 'pc-run-all', { back: true });
    await page.keyboard.press('Enter');
    const state = (name) => page.locator(`[data-testid=pc-server][data-name="${name}"]`).getAttribute('data-state');
    await eventually('cm done', () => state('cm').then((s) => s === 'passed' || s === 'failed'), true, 180_000);
    await eventually('dead failed', () => state('dead'), 'failed', 60_000);
    const cmState = await state('cm');
    const cmRows = await page.locator('[data-testid=pc-server][data-name="cm"] [data-testid=pc-item]').count();
    await view(page, 'precheck-run');
    await tabTo(page, 'pc-rerun-failed');
    await page.keyboard.press('Enter');
    await eventually('dead run again', () => state('dead'), 'failed', 60_000);
    check((await state('cm')) === cmState, 'the re-run left the other server as it was');
    check(
      (await page.locator('[data-testid=pc-server][data-name="cm"] [data-testid=pc-item]').count()) === cmRows,
      'the other server keeps its results',
    );
    const failedChecks = await page.locator('[data-testid=pc-server][data-name="cm"] [data-testid=pc-failed-check]').count();
    check((cmState === 'failed') === failedChecks > 0, `a failed server names its failed required checks (${cmState}, ${failedChecks})`);
    // the grid: Tab reaches its cells, a focused cell says its message, Enter opens the item's output
    await tabTo(page, 'pc-view-grid');
    await page.keyboard.press('Enter');
    await byId('pc-grid').waitFor();
    await tabTo(page, 'pc-cell');
    const cell = await page.evaluate(() => document.activeElement.getAttribute('aria-label'));
    check((await byId('pc-grid-message').innerText()) === cell && cell.startsWith('cm, Swap Status Check: '), `the focused cell's message: ${cell}`);
    await page.keyboard.press('Enter');
    await byId('pc-cell-output').waitFor();
    check((await byId('pc-grid-error').innerText()).includes('dead') || (await byId('pc-grid-error').innerText()).length > 2, 'the unreachable server\'s row says why');
    await view(page, 'precheck-grid');
  });

  await test('no page errors', async () => {
    check(pageErrors.length === 0, `page errors: ${pageErrors.join(' | ')}`);
  });
  await context.close();
}

async function main() {
  const { dirs, env } = folders(base, 'main');
  addAccount(env, ADMIN, 'admin');
  run = await startServer(env);
  process.env.TMPDIR = dirs.tmp;
  browser = await launchBrowser(chromium);
  try {
    await cases();
  } finally {
    await browser.close().catch(() => {});
    await stopServer(run);
  }
  process.exit(summary());
}

main().catch(async (e) => {
  console.log(`FAIL ${NAME}: ${e.stack ?? e.message}`);
  await browser?.close().catch(() => {});
  await stopServer(run);
  console.log('0 passed, 1 failed');
  process.exit(1);
});

// What the page's browser tests share: the program in browser mode with folders of its own,
// accounts, Debian's chromium through playwright-core, and a small runner that prints one
// PASS/FAIL line per case and a summary.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../../..');
export const CHROMIUM = process.env.VORN_CHROMIUM || '/usr/bin/chromium';
export const BINARY = process.env.VORN_BINARY;
export const WAIT_MS = 10_000;

export function die(name, message) {
  console.error(`${name}: ${message}`);
  console.log('0 passed, 1 failed');
  process.exit(1);
}

/** Checks what every browser test needs and answers playwright-core's chromium. */
export function prerequisites(name) {
  if (!BINARY) die(name, 'VORN_BINARY is not set (the path of the vorn program)');
  if (!fs.existsSync(BINARY)) die(name, `the program ${BINARY} does not exist`);
  if (!fs.existsSync(CHROMIUM)) die(name, `the browser ${CHROMIUM} does not exist`);
  try {
    return createRequire(path.join(root, 'frontend/package.json'))('playwright-core').chromium;
  } catch (e) {
    return die(name, `playwright-core is not installed in frontend/ (run scripts/setup.sh): ${e.message}`);
  }
}

/** Goes on only with the lab up: else a skip (exit 77 for CTest), or a failure in CI. */
export function requireLab(name) {
  if (spawnSync(path.join(root, 'lab/lab.sh'), ['status'], { encoding: 'utf8' }).status === 0) return;
  if (process.env.CI === 'true') {
    console.log(`FAIL ${name}: the lab is not up (lab/lab.sh status failed)`);
    process.exit(1);
  }
  console.log(`SKIP ${name}: the lab is not up (run lab/lab.sh up as root)`);
  process.exit(77);
}

/** The lab's settings (lab/lab.env) as the shell reads them: every LAB_ variable. */
export function readLabEnv() {
  return Object.fromEntries(
    spawnSync('bash', ['-c', 'set -a; . "$0"; env -0', path.join(root, 'lab/lab.env')], { encoding: 'utf8' })
      .stdout.split('\0')
      .filter((l) => l.startsWith('LAB_'))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
}

/** Configuration, data and temporary folders of one program run, under base/<name>. */
export function folders(base, name) {
  const dirs = {
    config: path.join(base, name, 'config'),
    data: path.join(base, name, 'data'),
    tmp: path.join(base, name, 'tmp'),
  };
  Object.values(dirs).forEach((d) => fs.mkdirSync(d, { recursive: true }));
  const env = { ...process.env, XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.data, TMPDIR: dirs.tmp };
  return { dirs, env };
}

export function addAccount(env, { name, password }, role) {
  const r = spawnSync(BINARY, ['accounts', 'add', name, '--role', role], { input: `${password}\n`, env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`vorn accounts add ${name} failed (${r.status}): ${r.stderr || r.error}`);
}

/** One `vorn --serve`: resolves when it has printed its address. */
export function startServer(runEnv) {
  const run = { proc: null, address: null, out: '', err: '' };
  return new Promise((resolve, reject) => {
    run.proc = spawn(BINARY, ['--serve'], { env: runEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    const timer = setTimeout(() => reject(new Error(`no address printed within 60 s; stderr: ${run.err}`)), 60_000);
    run.proc.stdout.setEncoding('utf8');
    run.proc.stderr.setEncoding('utf8');
    run.proc.stdout.on('data', (chunk) => {
      run.out += chunk;
      const m = /http:\/\/127\.0\.0\.1:\d+\/#token=[0-9A-Za-z]+/.exec(run.out);
      if (m && !run.address) {
        clearTimeout(timer);
        run.address = m[0];
        run.origin = new URL(m[0]).origin;
        resolve(run);
      }
    });
    run.proc.stderr.on('data', (chunk) => (run.err += chunk));
    run.proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`vorn --serve ended early (${code}); stderr: ${run.err}`));
    });
  });
}

/** Ends a run with SIGTERM (SIGKILL after 20 s); resolves with its exit code or signal. */
export function stopServer(run) {
  return new Promise((resolve) => {
    const proc = run?.proc;
    if (!proc || proc.exitCode !== null) return resolve(proc?.exitCode ?? null);
    proc.removeAllListeners('exit');
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
    }, 20_000);
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve(signal ? signal : code);
    });
    proc.kill('SIGTERM');
  });
}

export function launchBrowser(chromium) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export function check(cond, message) {
  if (!cond) throw new Error(message);
}

/** Waits until read() answers want (compared as JSON), at most `ms`. */
export async function eventually(what, read, want, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  let got;
  for (;;) {
    got = await read();
    if (JSON.stringify(got) === JSON.stringify(want)) return;
    if (Date.now() > deadline) throw new Error(`${what}: expected ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// --- accessibility (axe-core, from frontend/node_modules) ----------------------------------------

const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
let axeSource = null;

/** axe-core's serious and critical WCAG 2.1 A/AA violations of what the page shows now. */
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    axeSource ??= fs.readFileSync(createRequire(path.join(root, 'frontend/package.json')).resolve('axe-core/axe.min.js'), 'utf8');
    // evaluated through the browser's debugging channel: the page's own rules do not apply to it
    await page.evaluate(axeSource);
  }
  const found = await page.evaluate(async (tags) => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  }, AXE_TAGS);
  return found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

const settle = (page) => page.waitForTimeout(350); // the colours' transitions

/**
 * Runs axe on the view shown now in both themes and both languages, switched with the page's own
 * buttons (the login screen's or the header's) and back; fails naming every serious or critical
 * violation. VORN_AXE_LOG=<file> also appends one line per view and combination with its count.
 */
export async function checkAccessible(page, view) {
  const problems = [];
  const toggles = ['theme-toggle', 'language-toggle', 'theme-toggle', 'language-toggle'];
  for (const toggle of toggles) {
    await settle(page);
    const [theme, lang] = await page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.lang]);
    const found = await axeViolations(page);
    const elements = found.reduce((n, v) => n + v.nodes.length, 0);
    if (process.env.VORN_AXE_LOG) fs.appendFileSync(process.env.VORN_AXE_LOG, `${view}\t${theme}\t${lang}\t${elements}\t${found.map((v) => v.id).join(',')}\n`);
    for (const v of found) problems.push(`${view} (${theme}, ${lang}): ${v.id} (${v.impact}) on ${v.nodes.slice(0, 4).join(' | ')}${v.nodes.length > 4 ? ` and ${v.nodes.length - 4} more` : ''}`);
    await page.getByTestId(toggle).first().click();
  }
  await settle(page);
  if (problems.length) throw new Error(`accessibility: ${problems.join('; ')}`);
}

/** The cases of one file, run in order; `summary` prints the count and gives the exit code. */
export function runner() {
  const results = [];
  return {
    results,
    async test(name, fn) {
      const started = Date.now();
      try {
        await fn();
        results.push({ name, ok: true });
        console.log(`PASS ${name} (${Date.now() - started} ms)`);
        return true;
      } catch (e) {
        results.push({ name, ok: false });
        console.log(`FAIL ${name}: ${e.message.split('\n')[0]}`);
        if (process.env.VORN_E2E_VERBOSE) console.log(e.stack);
        return false;
      }
    },
    fail(name, message) {
      results.push({ name, ok: false });
      console.log(`FAIL ${name}: ${message}`);
    },
    summary() {
      const passed = results.filter((r) => r.ok).length;
      const failed = results.length - passed;
      console.log(`${passed} passed, ${failed} failed`);
      return failed > 0 || passed === 0 ? 1 : 0;
    },
  };
}

export { fs, os, path };

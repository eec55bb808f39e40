#!/usr/bin/env node
// The demo of `scripts/run.sh` (no arguments) in browser mode, as a new user meets it: the script
// brings the lab up as the demo cluster and starts the program with a demo profile; the page is
// opened in Debian's chromium with the printed address and demo login, the wizard's form must be
// filled with the cluster's values, and the ORV and Hub connection tests must succeed against it.
// Then the demo ends in each way it can: Ctrl-C while the program runs (SIGINT to the script's
// process group), the program ending by itself, Ctrl-C while the lab comes up. Each time nothing
// may be left: no lab namespace, mount, loop device or process, no profile, nothing in the
// user's own folders.
//
//   VORN_BINARY=build-asan/vorn node tests/e2e/page/demo.mjs   (as root, the lab down)
//
// The program is the one of VORN_BINARY's build folder (run.sh's VORN_BUILD_DIR). The demo brings
// the lab up and down itself, so it cannot run while the lab is up: it exits 77 (a skip for CTest)
// then, and where the lab cannot run at all, unless CI=true.
import { spawn, spawnSync } from 'node:child_process';
import { BINARY, check, eventually, fs, launchBrowser, os, path, prerequisites, root, runner } from './harness.mjs';

const NAME = 'demo e2e';
const LAB_SH = path.join(root, 'lab/lab.sh');
const START_MS = 300_000; // build check, the lab's start, the program's start
const LONG = 120_000;

function skip(why) {
  if (process.env.CI === 'true') {
    console.log(`FAIL ${NAME}: ${why}`);
    process.exit(1);
  }
  console.log(`SKIP ${NAME}: ${why}`);
  process.exit(77);
}

const labCheck = spawnSync(LAB_SH, ['check'], { encoding: 'utf8' });
if (labCheck.status !== 0) skip(`the lab cannot run here: ${labCheck.stdout.trim()}`);
const labEnv = Object.fromEntries(
  spawnSync('bash', ['-c', `set -a; . "$0"; env -0`, path.join(root, 'lab/lab.env')], { encoding: 'utf8' })
    .stdout.split('\0')
    .filter((l) => l.startsWith('LAB_'))
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
);
const labNamespaces = () =>
  spawnSync('ip', ['netns', 'list'], { encoding: 'utf8' })
    .stdout.split('\n')
    .map((l) => l.split(' ')[0])
    .filter((n) => n.startsWith('vornlab-'));
if (labNamespaces().length || fs.existsSync(labEnv.LAB_STATE)) skip('the lab is in use (lab/lab.sh down first)');

const chromium = prerequisites(NAME);
const binary = fs.realpathSync(BINARY);
const { test, fail, summary } = runner();

// ---- processes ----------------------------------------------------------------------------------

const pids = () => fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d));
/** pid, state, process group and start time of a process (null when it is gone) */
function stat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { pid: String(pid), state: f[0], pgrp: f[2], start: f[19] };
  } catch {
    return null;
  }
}
/** Still there and not a zombie (an ended process whose parent has not collected it yet). */
const alive = (p) => {
  const now = stat(p.pid);
  return now?.start === p.start && now.state !== 'Z';
};
const inode = (file) => {
  try {
    return fs.statSync(file).ino;
  } catch {
    return null;
  }
};
const cmdline = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  } catch {
    return '';
  }
};
/**
 * Every process of the demo: of the script's group, of the lab's hosts (in one of its network
 * namespaces), and the lab's supervisor (named by the lab's state folder).
 */
function demoProcesses(group) {
  const nets = new Set(labNamespaces().map((n) => inode(`/run/netns/${n}`)).filter((i) => i !== null));
  return pids()
    .map(stat)
    .filter(
      (p) =>
        p &&
        (p.pgrp === String(group) || nets.has(inode(`/proc/${p.pid}/ns/net`)) || cmdline(p.pid).includes(labEnv.LAB_STATE)),
    );
}

function lab(...args) {
  const r = spawnSync(LAB_SH, args, { encoding: 'utf8', timeout: LONG });
  if (r.status !== 0) throw new Error(`lab.sh ${args.join(' ')} failed (${r.status}): ${r.stderr}`);
  return r.stdout;
}

// ---- one demo run -------------------------------------------------------------------------------

/**
 * scripts/run.sh as a user starts it on a headless machine, in a process group of its own, with
 * folders of the user's own that the demo must not touch.
 */
function startDemo(base, name) {
  const user = { config: '', data: '', cache: '', tmp: '' };
  for (const k of Object.keys(user)) fs.mkdirSync((user[k] = path.join(base, name, k)), { recursive: true });
  const env = { ...process.env, XDG_CONFIG_HOME: user.config, XDG_DATA_HOME: user.data, XDG_CACHE_HOME: user.cache, TMPDIR: user.tmp };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  env.VORN_BUILD_DIR = path.dirname(binary);
  const proc = spawn(path.join(root, 'scripts/run.sh'), [], { cwd: root, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { proc, user, out: '', err: '', exit: null, seen: new Map() };
  proc.stdout.setEncoding('utf8');
  proc.stderr.setEncoding('utf8');
  proc.stdout.on('data', (c) => (run.out += c));
  proc.stderr.on('data', (c) => (run.err += c));
  run.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve((run.exit = signal ?? code))));
  // every process of the demo, seen while it runs, to be looked for once it is over
  run.watch = setInterval(() => demoProcesses(proc.pid).forEach((p) => run.seen.set(`${p.pid}/${p.start}`, p)), 200);
  return run;
}

/** Waits for the printed address and login; the demo's profile folder, the password, the address. */
async function demoStarted(run) {
  await eventually(
    'the demo started (address printed)',
    () => run.exit === null && /http:\/\/127\.0\.0\.1:\d+\/#token=\w+/.test(run.out),
    true,
    START_MS,
  ).catch((e) => {
    throw new Error(`${e.message}; exit ${run.exit}; stderr: ${run.err.slice(-1500)}`);
  });
  const login = /Page login\s+demo \/ (\S+)/.exec(run.out);
  const profile = /Demo profile\s+(\S+)/.exec(run.out);
  check(login && profile, `no login or profile line in ${run.out}`);
  return { password: login[1], profile: profile[1], address: /http:\/\/127\.0\.0\.1:\d+\/#token=\w+/.exec(run.out)[0] };
}

async function demoEnded(run) {
  await Promise.race([run.exited, new Promise((r) => setTimeout(r, LONG))]);
  clearInterval(run.watch);
  check(run.exit !== null, `run.sh still runs ${LONG / 1000} s after the end; stderr: ${run.err.slice(-800)}`);
}

/** Nothing of the demo left: lab, profile, processes, the user's folders. */
function nothingLeft(run, profile) {
  const left = [];
  if (labNamespaces().length) left.push(`namespaces ${labNamespaces()}`);
  if (fs.existsSync(labEnv.LAB_STATE)) left.push(`the lab's state folder ${labEnv.LAB_STATE}`);
  const mounts = fs
    .readFileSync('/proc/self/mountinfo', 'utf8')
    .split('\n')
    .filter((l) => l.includes(labEnv.LAB_STATE) || l.includes('vornlab') || (profile && l.includes(profile)));
  if (mounts.length) left.push(`mounts ${mounts.join('; ')}`);
  const loops = spawnSync('losetup', ['-l', '-n', '-O', 'NAME,BACK-FILE'], { encoding: 'utf8' })
    .stdout.split('\n')
    .filter((l) => l.includes(labEnv.LAB_STATE));
  if (loops.length) left.push(`loop devices ${loops.join('; ')}`);
  const procs = [...run.seen.values()].filter(alive);
  if (procs.length) left.push(`processes ${procs.map((p) => `${p.pid} (${cmdline(p.pid).replaceAll('\0', ' ').trim()})`)}`);
  try {
    process.kill(-run.proc.pid, 0);
    left.push(`the script's process group ${run.proc.pid}`);
  } catch {
    // no process of the group left
  }
  if (profile && fs.existsSync(profile)) left.push(`the demo profile ${profile}`);
  // the program's own names (other tools of the build may keep their caches there)
  for (const [k, dir] of Object.entries(run.user)) {
    const entries = fs.readdirSync(dir).filter((e) => /vorn|hub-install/.test(e));
    if (entries.length) left.push(`in the user's ${k} folder: ${entries}`);
  }
  check(left.length === 0, `left behind: ${left.join(' | ')}`);
  check(run.seen.size > 10, `only ${run.seen.size} processes of the demo were seen: the watch saw nothing`);
}

/** Sends SIGNAL to the program of the demo alone (the script's child running the binary). */
function signalProgram(run, signal) {
  const exe = (p) => {
    try {
      return fs.readlinkSync(`/proc/${p}/exe`);
    } catch {
      return null;
    }
  };
  const program = pids().filter((p) => stat(p)?.pgrp === String(run.proc.pid) && exe(p) === binary);
  check(program.length === 1, `the program's processes: ${program}`);
  process.kill(Number(program[0]), signal);
}

// ---- the page -----------------------------------------------------------------------------------

async function useDemo(browser, started) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  const byId = (id) => page.getByTestId(id);
  try {
    await page.goto(started.address);
    await byId('login-screen').waitFor();
    await page.fill('#login-username', 'demo');
    await page.fill('#login-password', started.password);
    await byId('login-submit').click();
    await byId('hub-wizard').waitFor();

    const shown = {};
    for (const id of ['orv-host', 'orv-port', 'orv-user', 'orv-password', 'hub-ip', 'hub-port', 'hub-user', 'hub-password', 'sbc-ip'])
      shown[id] = await byId(id).inputValue();
    const user = labEnv.LAB_OPERATOR_USER;
    const want = {
      'orv-host': labEnv.LAB_CM_PUBLIC,
      'orv-port': '22',
      'orv-user': user,
      'orv-password': '',
      'hub-ip': labEnv.LAB_HUB_INTERNAL,
      'hub-port': '22',
      'hub-user': user,
      'hub-password': '',
      'sbc-ip': labEnv.LAB_SBC_INTERNAL,
    };
    check(JSON.stringify(shown) === JSON.stringify(want), `step 1 shows ${JSON.stringify(shown)}`);
    // the later steps' fields, as the page keeps them: the package and this run's Hub disks
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('hubExpansionConfig') ?? 'null'));
    const disks = lab('exec', 'hub', '--', 'cat', '/etc/lab/disks').trim().split('\n');
    check(stored.disk1 === disks[0] && stored.disk2 === disks[1], `disks ${stored.disk1}, ${stored.disk2}; the Hub has ${disks}`);
    check(stored.installPackageURL === `http://${labEnv.LAB_PROXY_INTERNAL}:${labEnv.LAB_PKG_PORT}/pkg/hub-package.tar.gz`, `package ${stored.installPackageURL}`);

    await byId('orv-password').fill(labEnv.LAB_OPERATOR_PASSWORD);
    await byId('hub-password').fill(labEnv.LAB_OPERATOR_PASSWORD);
    await byId('test-orv').click();
    await eventually('ORV test', () => byId('orv-test-result').innerText().catch(() => ''), 'SSH connection successful', LONG);
    await byId('test-hub').click();
    await eventually('Hub test', async () => (await byId('hub-test-result').innerText().catch(() => '')).trim(), 'Connected! Host: hub', LONG);
    check(!(await byId('next').isDisabled()), 'Next stays closed on the filled form');
  } finally {
    await context.close();
  }
}

/** The demo's profile while it runs: private, and the demo login's password in no file of it. */
function profileIsPrivate(started) {
  check((fs.statSync(started.profile).mode & 0o777) === 0o700, 'the profile folder is not private');
  const settings = path.join(started.profile, 'config/vorn/settings.json');
  check((fs.statSync(settings).mode & 0o777) === 0o600, 'settings.json is not 0600');
  const files = spawnSync('grep', ['-rlF', '--', started.password, started.profile], { encoding: 'utf8' }).stdout.trim();
  check(files === '', `the demo login's password is in ${files}`);
}

// ---- the cases ----------------------------------------------------------------------------------

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-demo-e2e-'));
let browser;
try {
  browser = await launchBrowser(chromium);

  await test('Ctrl-C while the program runs: the page logs in, the form is filled, both connection tests succeed; all gone after', async () => {
    const run = startDemo(base, 'interrupted');
    let started;
    try {
      started = await demoStarted(run);
      check(run.out.match(/Page login/g).length === 1, 'the login is printed more than once');
      profileIsPrivate(started);
      check(/no display/.test(run.err), `no word of browser mode on a headless machine: ${run.err.slice(-400)}`);
      await useDemo(browser, started);
    } finally {
      if (run.exit === null) process.kill(-run.proc.pid, 'SIGINT');
      await demoEnded(run);
    }
    check(run.exit === 130, `run.sh ended with ${run.exit} on Ctrl-C`);
    check(/demo profile removed/.test(run.err), `no word of the profile's removal: ${run.err.slice(-400)}`);
    nothingLeft(run, started.profile);
  });

  await test('the program ends by itself: the script ends with its status, the lab down, nothing left', async () => {
    const run = startDemo(base, 'ended');
    let started;
    try {
      started = await demoStarted(run);
      signalProgram(run, 'SIGTERM');
    } finally {
      await demoEnded(run);
      if (run.exit === null) process.kill(-run.proc.pid, 'SIGKILL');
    }
    check(run.exit === 0, `run.sh ended with ${run.exit} after the program ended normally`);
    nothingLeft(run, started.profile);
  });

  await test('Ctrl-C while the lab comes up: the lab down, nothing left', async () => {
    const run = startDemo(base, 'early');
    try {
      await eventually('the lab coming up', () => run.exit === null && labNamespaces().includes('vornlab-hub'), true, START_MS);
      process.kill(-run.proc.pid, 'SIGINT');
    } finally {
      await demoEnded(run);
    }
    check(run.exit === 130, `run.sh ended with ${run.exit} on Ctrl-C`);
    check(!/Page login/.test(run.out), 'the demo started all the same');
    nothingLeft(run, null); // its profile was made in the user's temporary folder: nothing of it may be left there

  });
} catch (e) {
  fail(NAME, e.message);
} finally {
  await browser?.close();
  if (labNamespaces().length) spawnSync(LAB_SH, ['down'], { stdio: 'inherit' });
  fs.rmSync(base, { recursive: true, force: true });
}
process.exit(summary());

// The page's operation table against the program's own (`vorn call --list`), and the Login texts
// the page tells apart against what the program answers. Needs the program: VORN_BINARY.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { INVALID_LOGIN, OPERATIONS, SETTINGS_UNREADABLE } from '@/api';

const BINARY = process.env.VORN_BINARY;
const MISSING = 'VORN_BINARY is not set (the path of the vorn program)';

// Without the program the contract cannot be checked: a failure in CI, a skip elsewhere.
function program(skip: (note: string) => never): string {
  if (BINARY) return BINARY;
  if (process.env.CI === 'true') throw new Error(`${MISSING}; CI must check the contract`);
  return skip(MISSING);
}

// `vorn call` with folders of its own: settings (as given) and log.
function callInFreshFolders(binary: string, settings: string | null, args: string[]) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-contract-'));
  try {
    const config = path.join(base, 'config');
    fs.mkdirSync(path.join(config, 'vorn'), { recursive: true });
    if (settings !== null) fs.writeFileSync(path.join(config, 'vorn', 'settings.json'), settings);
    const env = { ...process.env, XDG_CONFIG_HOME: config, XDG_DATA_HOME: base, TMPDIR: base };
    return spawnSync(binary, ['call', ...args], { env, encoding: 'utf8', timeout: 60_000 });
  } finally {
    fs.rmSync(base, { recursive: true, force: true });
  }
}

describe('the operation contract', () => {
  it("OPERATIONS is exactly the program's table, in its order", ({ skip }) => {
    const binary = program(skip);
    // the events each operation sends are the program's word alone (docs/events.md)
    const listed = JSON.parse(execFileSync(binary, ['call', '--list'], { encoding: 'utf8', timeout: 60_000 })).map(
      ({ name, args, answer, rejects }: { name: string; args: string[]; answer: string; rejects: boolean }) => ({
        name,
        args,
        answer,
        rejects,
      }),
    );
    const ours = Object.entries(OPERATIONS).map(([name, c]) => ({
      name,
      args: [...c.args],
      answer: c.answer,
      rejects: c.rejects,
    }));
    expect(ours).toEqual(listed);
  });

  it('Login answers the texts the page tells apart', ({ skip }) => {
    const binary = program(skip);
    const wrong = callInFreshFolders(binary, null, ['Login', '"nobody"', '"x"']);
    expect(wrong.status).toBe(1);
    expect(wrong.stderr).toBe(`${INVALID_LOGIN}\n`);

    const corrupt = callInFreshFolders(binary, '{not json', ['Login', '"admin"', '"x"']);
    expect(corrupt.status).toBe(1);
    expect(corrupt.stderr.startsWith(`${SETTINGS_UNREADABLE}: `)).toBe(true);
  });
});

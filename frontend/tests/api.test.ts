import { beforeEach, describe, expect, it, vi } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';

const sent: Array<[string, unknown[]]> = [];
vi.mock('@/bridge', () => ({
  call: vi.fn(async (name: string, ...args: unknown[]) => {
    sent.push([name, args]);
    return null;
  }),
}));

const { api, classifyLoginFailure, INVALID_LOGIN, OPERATIONS } = await import('@/api');

describe('api', () => {
  beforeEach(() => void (sent.length = 0));

  it('has one function per operation that calls it by its name with every argument in order', async () => {
    expect(Object.keys(api)).toEqual(Object.keys(OPERATIONS));
    for (const [name, contract] of Object.entries(OPERATIONS)) {
      const args = contract.args.map((kind, i) => `${kind}#${i}`);
      sent.length = 0;
      await (api[name as keyof typeof api] as (...a: unknown[]) => Promise<unknown>)(...args);
      expect(sent, name).toEqual([[name, args]]);
    }
  });

  it('is the only place in the page that names an operation', () => {
    const root = path.resolve(__dirname, '../src');
    const files = fs.readdirSync(root, { recursive: true, encoding: 'utf8' }).filter((f) => /\.(ts|vue)$/.test(f));
    const namedCall = /\bcall\s*(<[^>]*>)?\s*\(\s*['"`]/;
    const offenders = files
      .filter((f) => f !== 'api.ts')
      .filter((f) => namedCall.test(fs.readFileSync(path.join(root, f), 'utf8')));
    expect(offenders).toEqual([]);
    expect(namedCall.test("call<LoginResult>('Login', u, p)")).toBe(true);
  });
});

describe('classifyLoginFailure', () => {
  it.each([
    [new Error(INVALID_LOGIN), { kind: 'credentials' }],
    [
      new Error('cannot read the settings: read /c/settings.json: not a JSON object'),
      { kind: 'settings', detail: 'cannot read the settings: read /c/settings.json: not a JSON object' },
    ],
    [new Error('not connected: open the address'), { kind: 'unavailable', detail: 'not connected: open the address' }],
    [new Error('HTTP 502'), { kind: 'unavailable', detail: 'HTTP 502' }],
    [new Error('Invalid username or password'), { kind: 'unavailable', detail: 'Invalid username or password' }],
    [new Error(`${INVALID_LOGIN}: more`), { kind: 'unavailable', detail: `${INVALID_LOGIN}: more` }],
    ['a bare string', { kind: 'unavailable', detail: 'a bare string' }],
  ])('%s -> %j', (error, want) => {
    expect(classifyLoginFailure(error)).toEqual(want);
  });
});

import { describe, expect, it, vi } from 'vitest';
import { httpCall, installBridge, NO_TOKEN_ERROR, takeToken, TOKEN_KEY, type BridgeEnv } from '@/bridge';

function memoryStorage(init: Record<string, string> = {}) {
  const m = new Map(Object.entries(init));
  return {
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, v),
    map: m,
  };
}

function fakeHistory() {
  return { state: null, replaceState: vi.fn() };
}

describe('takeToken', () => {
  it('takes the token from the fragment, keeps it and clears the address bar', () => {
    const storage = memoryStorage();
    const hist = fakeHistory();
    const token = takeToken({ hash: '#token=0a1b2c', pathname: '/', search: '?x=1' }, storage, hist);
    expect(token).toBe('0a1b2c');
    expect(storage.map.get(TOKEN_KEY)).toBe('0a1b2c');
    expect(hist.replaceState).toHaveBeenCalledWith(null, '', '/?x=1');
  });

  it('a new fragment replaces the token kept before', () => {
    const storage = memoryStorage({ [TOKEN_KEY]: 'old' });
    expect(takeToken({ hash: '#token=new', pathname: '/', search: '' }, storage, fakeHistory())).toBe('new');
    expect(storage.map.get(TOKEN_KEY)).toBe('new');
  });

  it.each([
    ['', 'kept'],
    ['#', 'kept'],
    ['#other=1', 'kept'],
    ['#token=', 'kept'],
  ])('fragment %j uses the kept token and leaves the address alone', (hash, want) => {
    const hist = fakeHistory();
    expect(takeToken({ hash, pathname: '/', search: '' }, memoryStorage({ [TOKEN_KEY]: 'kept' }), hist)).toBe(want);
    expect(hist.replaceState).not.toHaveBeenCalled();
  });

  it('answers null without fragment and without a kept token', () => {
    expect(takeToken({ hash: '', pathname: '/', search: '' }, memoryStorage(), fakeHistory())).toBeNull();
  });
});

function response(status: number, body: string) {
  return new Response(body, { status, headers: { 'Content-Type': 'application/json' } });
}

describe('httpCall', () => {
  it('posts the JSON array with the bearer token and answers the parsed result', async () => {
    const fetchFn = vi.fn(async () => response(200, '{"role":"admin"}'));
    const call = httpCall(fetchFn as unknown as typeof fetch, () => 'tok');
    await expect(call('Login', ['admin', 'pw'])).resolves.toEqual({ role: 'admin' });
    const [url, init] = fetchFn.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/api/call/Login');
    expect(init.method).toBe('POST');
    expect(init.body).toBe('["admin","pw"]');
    expect(init.headers).toMatchObject({ 'Content-Type': 'application/json', Authorization: 'Bearer tok' });
  });

  it('sends an empty array when there are no arguments and escapes the name', async () => {
    const fetchFn = vi.fn(async () => response(200, 'null'));
    await httpCall(fetchFn as unknown as typeof fetch, () => 't')('a/b');
    const [url, init] = fetchFn.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/api/call/a%2Fb');
    expect(init.body).toBe('[]');
  });

  it.each([
    [401, '{"error":"missing or wrong access token"}', 'missing or wrong access token'],
    [500, '{"error":"failed to dial: connection refused"}', 'failed to dial: connection refused'],
    [502, '<html>bad gateway</html>', 'HTTP 502'],
    [500, '{"message":"x"}', 'HTTP 500'],
  ])('status %d with %j rejects with %j', async (status, body, message) => {
    const call = httpCall((async () => response(status, body)) as unknown as typeof fetch, () => 't');
    await expect(call('X')).rejects.toThrow(new Error(message));
  });

  it('answers a JSON text result as a string', async () => {
    const call = httpCall(
      (async () => response(200, '"Hello x, It\'s show time!"')) as unknown as typeof fetch,
      () => 't',
    );
    await expect(call('Greet', ['x'])).resolves.toBe("Hello x, It's show time!");
  });

  it('refuses without a token and sends nothing', async () => {
    const fetchFn = vi.fn();
    await expect(httpCall(fetchFn as unknown as typeof fetch, () => null)('Greet', ['x'])).rejects.toThrow(
      NO_TOKEN_ERROR,
    );
    expect(fetchFn).not.toHaveBeenCalled();
  });
});

describe('installBridge', () => {
  function env(vorn?: BridgeEnv['win']['vorn'], hash = '#token=feed') {
    const fetchFn = vi.fn(async () => response(200, '"ok"'));
    const hist = fakeHistory();
    const win = {
      vorn,
      location: { hash, pathname: '/', search: '' },
      history: hist,
      sessionStorage: memoryStorage(),
      fetch: fetchFn,
    } as unknown as BridgeEnv['win'];
    return { win, fetchFn, hist };
  }

  it('uses the window object when the program injected one', async () => {
    const injected = { call: vi.fn(async () => 'from window') };
    const { win, fetchFn, hist } = env(injected);
    const b = installBridge(win);
    expect(b.transport).toBe('window');
    expect(b.connected).toBe(true);
    await expect(b.call('Greet', ['x'])).resolves.toBe('from window');
    expect(injected.call).toHaveBeenCalledWith('Greet', ['x']);
    expect(fetchFn).not.toHaveBeenCalled();
    expect(hist.replaceState).not.toHaveBeenCalled();
    expect(win.vorn).toBe(injected);
  });

  it('rejections of the window object reach the caller as they are', async () => {
    const { win } = env({ call: async () => Promise.reject(new Error('Hub未连接')) });
    await expect(installBridge(win).call('ExecuteHubInstallStep', [3, {}])).rejects.toThrow('Hub未连接');
  });

  it('without a window object it defines one over HTTP with the token of the fragment', async () => {
    const { win, fetchFn } = env(undefined);
    const b = installBridge(win);
    expect(b.transport).toBe('http');
    expect(b.connected).toBe(true);
    expect(typeof win.vorn?.call).toBe('function');
    await expect(win.vorn!.call('Greet', ['x'])).resolves.toBe('ok');
    const [, init] = fetchFn.mock.calls[0] as unknown as [string, RequestInit];
    expect(init.headers).toMatchObject({ Authorization: 'Bearer feed' });
  });

  it('reports not connected in browser mode without a token', () => {
    const { win } = env(undefined, '');
    expect(installBridge(win).connected).toBe(false);
  });
});

// The one way the page reaches the back end.
//
// In the program's window an injected script defines window.vorn.call(name, args) before the page
// runs. In browser mode (`vorn --serve`) there is no such object: the page defines it itself on top
// of fetch, POSTing the JSON array of arguments to /api/call/<name> with the access token that the
// program handed over once in the address's fragment (#token=...).

export type CallFn = (name: string, args?: unknown[]) => Promise<unknown>;

export interface VornBridge {
  call: CallFn;
}

declare global {
  interface Window {
    vorn?: VornBridge;
  }
}

export type Transport = 'window' | 'http';

export const TOKEN_KEY = 'vornToken';

/**
 * Takes the access token out of the address's fragment (#token=...), keeps it in the session
 * storage and removes the fragment from the address bar. Without a fragment the token kept earlier
 * in this tab's session is used. Answers null when there is none.
 */
export function takeToken(
  loc: Pick<Location, 'hash' | 'pathname' | 'search'>,
  storage: Pick<Storage, 'getItem' | 'setItem'>,
  hist: Pick<History, 'replaceState' | 'state'>,
): string | null {
  if (loc.hash.length > 1) {
    const token = new URLSearchParams(loc.hash.slice(1)).get('token');
    if (token) {
      storage.setItem(TOKEN_KEY, token);
      hist.replaceState(hist.state, '', loc.pathname + loc.search);
      return token;
    }
  }
  return storage.getItem(TOKEN_KEY) || null;
}

export const NO_TOKEN_ERROR = 'not connected: open the address that vorn --serve printed';

/** A call over HTTP: POST /api/call/<name>, JSON array body, bearer token. */
export function httpCall(
  fetchFn: typeof fetch,
  getToken: () => string | null,
): CallFn {
  return async (name, args = []) => {
    const token = getToken();
    if (!token) throw new Error(NO_TOKEN_ERROR);
    const res = await fetchFn(`/api/call/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify(args),
      credentials: 'omit',
      cache: 'no-store',
    });
    const text = await res.text();
    if (res.ok) return text === '' ? null : JSON.parse(text);
    let message = `HTTP ${res.status}`;
    try {
      const body = JSON.parse(text) as { error?: unknown };
      if (typeof body?.error === 'string') message = body.error;
    } catch {
      // not a JSON body: keep the status line
    }
    throw new Error(message);
  };
}

export interface BridgeEnv {
  win: Pick<Window, 'vorn' | 'location' | 'history' | 'sessionStorage' | 'fetch'>;
}

export interface Bridge {
  transport: Transport;
  /** false only in browser mode when no access token was handed over */
  connected: boolean;
  call: CallFn;
}

/**
 * Picks the transport: the window's injected object when present, else HTTP. In the HTTP case
 * window.vorn is defined so that every caller uses the same entry point.
 */
export function installBridge(win: BridgeEnv['win']): Bridge {
  const injected = win.vorn;
  if (injected && typeof injected.call === 'function') {
    return { transport: 'window', connected: true, call: (n, a = []) => injected.call(n, a) };
  }
  const token = takeToken(win.location, win.sessionStorage, win.history);
  const call = httpCall(win.fetch.bind(win), () => token);
  win.vorn = { call };
  return { transport: 'http', connected: token !== null, call };
}

let current: Bridge | null = null;

export function bridge(): Bridge {
  if (!current) current = installBridge(window);
  return current;
}

/** Calls one back-end operation by name with positional arguments. */
export function call<T = unknown>(name: string, ...args: unknown[]): Promise<T> {
  return bridge().call(name, args) as Promise<T>;
}

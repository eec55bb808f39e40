// The one way the page reaches the back end.
//
// In the program's window an injected script defines window.vorn.call(name, args, callId?) before
// the page runs, and the program hands the events of followed calls to window.vornEvent(event). In
// browser mode (`vorn --serve`) there is no such object: the page defines it itself on top of
// fetch, POSTing the JSON array of arguments to /api/call/<name> with the access token that the
// program handed over once in the address's fragment (#token=...), and reads the events of its
// calls from one event stream per loaded page (GET /api/events?page=<page id>).
//
// A call the page wants to follow or cancel carries a call id of the page's choosing; its events
// come tagged with that id and numbered from 1. The answer of the call is never an event: it is the
// call's own promise, as for every other call.

export type CallFn = (name: string, args?: unknown[], callId?: string) => Promise<unknown>;

export interface VornBridge {
  call: CallFn;
}

declare global {
  interface Window {
    vorn?: VornBridge;
    /** called by the program's window with each event of a followed call */
    vornEvent?: (event: unknown) => void;
  }
}

export type Transport = 'window' | 'http';

export const TOKEN_KEY = 'vornToken';

// ---- events -------------------------------------------------------------------------------------

interface EventHead {
  call: string;
  seq: number;
}
export interface OutputEvent extends EventHead {
  type: 'output';
  stream: 'stdout' | 'stderr';
  text: string;
}
export interface ProgressEvent extends EventHead {
  type: 'progress';
  done: number | null;
  total: number | null;
  fraction: number | null;
  rate: number | null;
  phase: string;
}
export interface CountdownEvent extends EventHead {
  type: 'countdown';
  seconds: number;
  text: string;
}
export interface StepEvent extends EventHead {
  type: 'step';
  id: string;
  name: string;
  state: 'running' | 'done' | 'failed';
}
export type CallEvent = OutputEvent | ProgressEvent | CountdownEvent | StepEvent;
export type EventListener = (event: CallEvent) => void;

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const numOrNull = (v: unknown) => (isNum(v) ? v : null);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

/**
 * An event as the page uses it, or null for something that is not one (no call id, no sequence
 * number, an unknown type). Missing texts read as empty, missing or broken numbers as null.
 */
export function parseEvent(value: unknown): CallEvent | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.call !== 'string' || !v.call || !isNum(v.seq)) return null;
  const head = { call: v.call, seq: v.seq };
  switch (v.type) {
    case 'output':
      return { ...head, type: 'output', stream: v.stream === 'stderr' ? 'stderr' : 'stdout', text: text(v.text) };
    case 'progress': {
      const f = numOrNull(v.fraction);
      return {
        ...head,
        type: 'progress',
        done: numOrNull(v.done),
        total: numOrNull(v.total),
        fraction: f === null ? null : Math.min(1, Math.max(0, f)),
        rate: numOrNull(v.rate),
        phase: text(v.phase),
      };
    }
    case 'countdown':
      return isNum(v.seconds)
        ? { ...head, type: 'countdown', seconds: Math.max(0, v.seconds), text: text(v.text) }
        : null;
    case 'step':
      return v.state === 'running' || v.state === 'done' || v.state === 'failed'
        ? { ...head, type: 'step', id: String(v.id ?? ''), name: text(v.name), state: v.state }
        : null;
    default:
      return null;
  }
}

/** A fresh identity of 32 lower-case hex characters (a call id, a page id). */
export function newId(random: (a: Uint8Array) => Uint8Array = (a) => crypto.getRandomValues(a)): string {
  return Array.from(random(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
}

/** Out-of-order events held back per call; past this the gap is given up and the rest delivered. */
export const HELD_LIMIT = 64;

/**
 * Hands each event to the listener of its call, in the order of their sequence numbers: an event
 * that comes early waits for the ones before it, one seen before is dropped (a stream opened again
 * may repeat). Events of a call nobody listens to are dropped.
 */
export class EventRouter {
  private calls = new Map<string, { listener: EventListener; next: number; held: Map<number, CallEvent> }>();

  /** Follows one call's events until the answer: call the returned function to stop. */
  listen(callId: string, listener: EventListener): () => void {
    const entry = { listener, next: 1, held: new Map<number, CallEvent>() };
    this.calls.set(callId, entry);
    return () => {
      if (this.calls.get(callId) === entry) this.calls.delete(callId);
    };
  }

  dispatch(raw: unknown): void {
    const event = parseEvent(raw);
    if (!event) return;
    const c = this.calls.get(event.call);
    if (!c || event.seq < c.next || c.held.has(event.seq)) return;
    c.held.set(event.seq, event);
    if (c.held.size > HELD_LIMIT) c.next = Math.min(...c.held.keys());
    this.deliver(c);
  }

  /** Delivers what is held of a call, gaps and all (its answer came: no more will). */
  flush(callId: string): void {
    const c = this.calls.get(callId);
    if (!c) return;
    while (c.held.size) {
      c.next = Math.min(...c.held.keys());
      this.deliver(c);
    }
  }

  private deliver(c: { listener: EventListener; next: number; held: Map<number, CallEvent> }) {
    for (let e = c.held.get(c.next); e; e = c.held.get(c.next)) {
      c.held.delete(c.next);
      c.next++;
      try {
        c.listener(e);
      } catch (err) {
        // a view that failed to show one event must not stop the others
        console.error('event not shown:', err);
      }
    }
  }
}

/**
 * Reads a text/event-stream in pieces as they come: answers the data of each complete event (its
 * data lines joined by a line break); comment lines (": keep") and other fields are skipped.
 */
export class SSEParser {
  private buffer = '';
  private data: string[] = [];

  push(chunk: string): string[] {
    this.buffer += chunk;
    const out: string[] = [];
    for (;;) {
      const nl = this.buffer.search(/\r\n|\r|\n/);
      // a lone \r at the end may be the first half of \r\n: wait for the next piece
      if (nl < 0 || (this.buffer[nl] === '\r' && nl === this.buffer.length - 1)) break;
      const line = this.buffer.slice(0, nl);
      this.buffer = this.buffer.slice(nl + (this.buffer.startsWith('\r\n', nl) ? 2 : 1));
      if (line === '') {
        if (this.data.length) out.push(this.data.join('\n'));
        this.data = [];
      } else if (line.startsWith('data:')) {
        this.data.push(line.slice(line[5] === ' ' ? 6 : 5));
      }
    }
    return out;
  }
}

// ---- calls over HTTP ----------------------------------------------------------------------------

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

/**
 * A call over HTTP: POST /api/call/<name>, JSON array body, bearer token; with the page's id, and
 * the call's id when it is followed.
 */
export function httpCall(fetchFn: typeof fetch, getToken: () => string | null, pageId?: string): CallFn {
  return async (name, args = [], callId) => {
    const token = getToken();
    if (!token) throw new Error(NO_TOKEN_ERROR);
    const headers: Record<string, string> = { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` };
    if (pageId) headers['X-Vorn-Page'] = pageId;
    if (callId) headers['X-Vorn-Call'] = callId;
    const res = await fetchFn(`/api/call/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers,
      body: JSON.stringify(args),
      credentials: 'omit',
      cache: 'no-store',
    });
    const body = await res.text();
    if (res.ok) return body === '' ? null : JSON.parse(body);
    let message = `HTTP ${res.status}`;
    try {
      const parsed = JSON.parse(body) as { error?: unknown };
      if (typeof parsed?.error === 'string') message = parsed.error;
    } catch {
      // not a JSON body: keep the status line
    }
    throw new Error(message);
  };
}

/** Waits before opening the stream again: 1 s after a drop, doubling while it keeps failing, 30 s at most. */
export function reopenDelay(failures: number): number {
  return Math.min(30_000, 1000 * 2 ** Math.max(0, failures - 1));
}

export interface EventStreamOptions {
  fetchFn: typeof fetch;
  pageId: string;
  token: string;
  /** each event's data, parsed */
  onEvent: (event: unknown) => void;
  sleep?: (ms: number) => Promise<void>;
}

export interface EventStream {
  stop: () => void;
  /** A wait before opening again ends now (a followed call starts: its events are wanted soon). */
  poke: () => void;
  /** settles once stopped */
  done: Promise<void>;
}

/**
 * Reads this page's event stream and opens it again after every drop (the program keeps what was
 * sent meanwhile). Runs until stop() is called.
 */
export function openEventStream(o: EventStreamOptions): EventStream {
  const sleep = o.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const abort = new AbortController();
  let stopped = false;
  let wake: (() => void) | null = null;

  async function readOnce(): Promise<boolean> {
    const res = await o.fetchFn(`/api/events?page=${encodeURIComponent(o.pageId)}`, {
      headers: { Authorization: `Bearer ${o.token}`, Accept: 'text/event-stream' },
      credentials: 'omit',
      cache: 'no-store',
      signal: abort.signal,
    });
    if (!res.ok || !res.body) {
      await res.body?.cancel().catch(() => {});
      return false;
    }
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    const parser = new SSEParser();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return true;
      for (const data of parser.push(decoder.decode(value, { stream: true }))) {
        try {
          o.onEvent(JSON.parse(data));
        } catch {
          // not JSON: not an event of ours
        }
      }
    }
  }

  const done = (async () => {
    let failures = 0;
    while (!stopped) {
      let opened = false;
      try {
        opened = await readOnce();
      } catch {
        // dropped (network, program ended, stop()): opened again below unless stopped
      }
      if (stopped) break;
      failures = opened ? 1 : failures + 1;
      await Promise.race([sleep(reopenDelay(failures)), new Promise<void>((r) => (wake = r))]);
      wake = null;
    }
  })();

  return {
    stop() {
      stopped = true;
      abort.abort();
      wake?.();
    },
    poke: () => wake?.(),
    done,
  };
}

// ---- the bridge ---------------------------------------------------------------------------------

export interface BridgeEnv {
  win: Pick<Window, 'vorn' | 'vornEvent' | 'location' | 'history' | 'sessionStorage' | 'fetch'>;
}

export interface Followed {
  callId: string;
  answer: Promise<unknown>;
}

export interface Bridge {
  transport: Transport;
  /** false only in browser mode when no access token was handed over */
  connected: boolean;
  call: CallFn;
  /** Calls with a fresh call id; the listener gets the call's events, in order, until the answer. */
  follow: (name: string, args: unknown[], listener: EventListener) => Followed;
}

function follower(call: CallFn, router: EventRouter, beforeCall: () => void): Bridge['follow'] {
  return (name, args, listener) => {
    const callId = newId();
    const off = router.listen(callId, listener);
    beforeCall();
    const answer = call(name, args, callId).finally(() => {
      router.flush(callId);
      off();
    });
    return { callId, answer };
  };
}

/**
 * Picks the transport: the window's injected object when present, else HTTP. In the HTTP case
 * window.vorn is defined so that every caller uses the same entry point. Either way the events of
 * followed calls are routed to their listeners.
 */
export function installBridge(win: BridgeEnv['win']): Bridge {
  const router = new EventRouter();
  const injected = win.vorn;
  if (injected && typeof injected.call === 'function') {
    win.vornEvent = (event) => router.dispatch(event);
    const call: CallFn = (n, a = [], id) => (id ? injected.call(n, a, id) : injected.call(n, a));
    return { transport: 'window', connected: true, call, follow: follower(call, router, () => {}) };
  }
  const token = takeToken(win.location, win.sessionStorage, win.history);
  const pageId = newId();
  const fetchFn = win.fetch.bind(win);
  const call = httpCall(fetchFn, () => token, pageId);
  win.vorn = { call };
  // the stream opens with the first followed call (the page is logged in by then) and stays open
  let stream: EventStream | null = null;
  const listen = () => {
    if (stream) stream.poke();
    else if (token) stream = openEventStream({ fetchFn, pageId, token, onEvent: (e) => router.dispatch(e) });
  };
  return { transport: 'http', connected: token !== null, call, follow: follower(call, router, listen) };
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

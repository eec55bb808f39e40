// The events of followed calls: their parsing, their routing in order, the event stream of browser
// mode (read in pieces, opened again after a drop) and both transports end to end on fakes.
import { describe, expect, it, vi } from 'vitest';
import {
  EventRouter,
  HELD_LIMIT,
  SSEParser,
  httpCall,
  installBridge,
  newId,
  openEventStream,
  parseEvent,
  reopenDelay,
  type BridgeEnv,
  type CallEvent,
} from '@/bridge';

const ID = 'a'.repeat(32);
const out = (seq: number, text: string, call = ID) => ({ call, seq, type: 'output', stream: 'stdout', text });

describe('parseEvent', () => {
  it.each([
    [
      'output on stderr',
      { call: ID, seq: 1, type: 'output', stream: 'stderr', text: 'x\r' },
      { stream: 'stderr', text: 'x\r' },
    ],
    [
      'output of an unknown stream is stdout',
      { call: ID, seq: 1, type: 'output', stream: 'tty', text: 'x' },
      { stream: 'stdout' },
    ],
    [
      'progress with nulls and a fraction past 1',
      { call: ID, seq: 2, type: 'progress', done: 5, total: null, fraction: 1.5, rate: 'fast', phase: '下载' },
      { done: 5, total: null, fraction: 1, rate: null, phase: '下载' },
    ],
    ['countdown', { call: ID, seq: 3, type: 'countdown', seconds: 30, text: '等待' }, { seconds: 30, text: '等待' }],
    [
      'step with a numeric id',
      { call: ID, seq: 4, type: 'step', id: 14, name: 'h', state: 'done' },
      { id: '14', state: 'done' },
    ],
  ])('%s', (_, raw, want) => {
    expect(parseEvent(raw)).toMatchObject({ call: ID, type: raw.type, ...want });
  });

  it.each([
    ['no call id', { seq: 1, type: 'output', text: 'x' }],
    ['no sequence number', { call: ID, type: 'output', text: 'x' }],
    ['an unknown type', { call: ID, seq: 1, type: 'answer' }],
    ['a step in an unknown state', { call: ID, seq: 1, type: 'step', id: '1', state: 'paused' }],
    ['a countdown without seconds', { call: ID, seq: 1, type: 'countdown', text: 'x' }],
    ['not an object', 'data'],
  ])('refuses %s', (_, raw) => {
    expect(parseEvent(raw)).toBeNull();
  });

  it('ids are 32 lower-case hex characters from the random source', () => {
    expect(newId((a) => a.fill(0xab))).toBe('ab'.repeat(16));
    expect(newId()).toMatch(/^[0-9a-f]{32}$/);
    expect(newId()).not.toBe(newId());
  });
});

describe('EventRouter', () => {
  function follow(router: EventRouter, call = ID) {
    const got: string[] = [];
    const off = router.listen(call, (e) => got.push((e as { text: string }).text));
    return { got, off };
  }

  it('delivers in sequence order, drops repeats and other calls, stops at unsubscribe', () => {
    const r = new EventRouter();
    const { got, off } = follow(r);
    for (const e of [
      out(2, 'b'),
      out(1, 'a'),
      out(1, 'a'),
      out(3, 'c', 'f'.repeat(32)),
      out(4, 'd'),
      out(3, 'c'),
      out(2, 'b'),
    ])
      r.dispatch(e);
    expect(got).toEqual(['a', 'b', 'c', 'd']);
    off();
    r.dispatch(out(5, 'e'));
    expect(got).toHaveLength(4);
  });

  it('gives up a gap that never fills once too much waits behind it, and flushes the rest at the answer', () => {
    const r = new EventRouter();
    const { got } = follow(r);
    r.dispatch(out(1, '1'));
    // seq 2 is lost; HELD_LIMIT events wait behind it, one more and the gap is given up
    for (let i = 3; i <= HELD_LIMIT + 3; i++) r.dispatch(out(i, String(i)));
    expect(got).toHaveLength(HELD_LIMIT + 2);
    expect(got.slice(0, 3)).toEqual(['1', '3', '4']);
    // at the answer: what waits behind a gap comes out, in order
    r.dispatch(out(HELD_LIMIT + 6, 'y'));
    r.dispatch(out(HELD_LIMIT + 5, 'x'));
    r.flush(ID);
    expect(got.slice(-2)).toEqual(['x', 'y']);
  });

  it('a listener that throws does not stop the events after it', () => {
    const r = new EventRouter();
    const got: number[] = [];
    r.listen(ID, (e) => {
      got.push(e.seq);
      if (e.seq === 1) throw new Error('view broke');
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    r.dispatch(out(1, 'a'));
    r.dispatch(out(2, 'b'));
    expect(got).toEqual([1, 2]);
  });
});

describe('SSEParser', () => {
  const stream =
    ': keep\r\n\r\ndata: {"a":1}\n\ndata: line1\ndata:line2\nid: 7\n\n: keep\n\ndata: {"b":"x\\r"}\r\n\r\n';
  const want = ['{"a":1}', 'line1\nline2', '{"b":"x\\r"}'];

  it('reads the data of each event, whole or in any pieces', () => {
    expect(new SSEParser().push(stream)).toEqual(want);
    for (const size of [1, 2, 3, 7]) {
      const p = new SSEParser();
      const got: string[] = [];
      for (let i = 0; i < stream.length; i += size) got.push(...p.push(stream.slice(i, i + size)));
      expect(got, `pieces of ${size}`).toEqual(want);
    }
  });

  it('holds an event back until its blank line comes', () => {
    const p = new SSEParser();
    expect(p.push('data: 1\n')).toEqual([]);
    expect(p.push('\n')).toEqual(['1']);
  });
});

// ---- browser mode's stream against a fake server ----

/** A response whose body is the given pieces, then its end (or an error: a dropped connection). */
function streamResponse(pieces: string[], end: 'close' | 'drop' = 'close') {
  const enc = new TextEncoder();
  const left = [...pieces];
  const body = new ReadableStream<Uint8Array>({
    pull(c) {
      const p = left.shift();
      if (p !== undefined) c.enqueue(enc.encode(p));
      else if (end === 'close') c.close();
      else c.error(new TypeError('network error'));
    },
  });
  return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
}

const sse = (e: object) => `data: ${JSON.stringify(e)}\n\n`;

describe('openEventStream', () => {
  it('reads events with the token, opens again after a drop and a refusal, backing off', async () => {
    const sent = [out(1, 'a'), out(2, 'b'), out(3, 'c')];
    const whole = sse(sent[0]) + sse(sent[1]);
    const answers = [
      () => streamResponse([whole.slice(0, 9), whole.slice(9, 30), whole.slice(30)], 'drop'),
      () => new Response('{"error":"not logged in"}', { status: 403 }),
      () => streamResponse([': keep\n\n', sse(sent[2])]),
    ];
    const fetchFn = vi.fn(async () => (answers.shift() ?? (() => new Response('', { status: 503 })))());
    const got: unknown[] = [];
    const delays: number[] = [];
    let s: ReturnType<typeof openEventStream> | null = null;
    s = openEventStream({
      fetchFn: fetchFn as unknown as typeof fetch,
      pageId: 'p'.repeat(32),
      token: 'tok',
      onEvent: (e) => got.push(e),
      sleep: async (ms) => {
        delays.push(ms);
        if (delays.length === 4) s?.stop();
      },
    });
    await s.done;
    expect(got).toEqual(sent);
    const [url, init] = fetchFn.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(`/api/events?page=${'p'.repeat(32)}`);
    expect(init.headers).toMatchObject({ Authorization: 'Bearer tok' });
    // dropped after reading: 1 s; refused: 2 s; read and ended: 1 s again; refused: 2 s
    expect(delays).toEqual([1000, 2000, 1000, 2000]);
  });

  it.each([
    [1, 1000],
    [2, 2000],
    [5, 16000],
    [6, 30000],
    [40, 30000],
  ])('after %d failures it waits %d ms', (n, ms) => expect(reopenDelay(n)).toBe(ms));
});

// ---- both transports end to end on a fake back end ----

function memoryStorage() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
}

function windowEnv(vorn?: BridgeEnv['win']['vorn'], fetchFn: unknown = vi.fn()) {
  return {
    vorn,
    location: { hash: '#token=feed', pathname: '/', search: '' },
    history: { state: null, replaceState: vi.fn() },
    sessionStorage: memoryStorage(),
    fetch: fetchFn,
  } as unknown as BridgeEnv['win'];
}

describe('followed calls', () => {
  it('in the window: the id goes as third argument, window.vornEvent reaches the listener until the answer', async () => {
    let answer!: (v: unknown) => void;
    const injected = { call: vi.fn((_n: string, _a?: unknown[], _id?: string) => new Promise((r) => (answer = r))) };
    const win = windowEnv(injected);
    const b = installBridge(win);
    const got: CallEvent[] = [];
    const f = b.follow('ExecuteHubInstallStep', [3, {}], (e) => got.push(e));
    expect(f.callId).toMatch(/^[0-9a-f]{32}$/);
    expect(injected.call).toHaveBeenCalledWith('ExecuteHubInstallStep', [3, {}], f.callId);
    win.vornEvent!(out(2, 'second', f.callId));
    win.vornEvent!(out(1, 'first', f.callId));
    win.vornEvent!(out(1, 'other call', 'f'.repeat(32)));
    expect(got.map((e) => (e as { text: string }).text)).toEqual(['first', 'second']);
    answer({ success: true });
    await expect(f.answer).resolves.toEqual({ success: true });
    win.vornEvent!(out(3, 'late', f.callId));
    expect(got).toHaveLength(2);
    // a call that is not followed goes as before
    void b.call('Greet', ['x']);
    expect(injected.call).toHaveBeenLastCalledWith('Greet', ['x']);
  });

  it('in browser mode: page and call ids as headers, events from the stream, the stream opened once', async () => {
    let pushEvents!: (text: string) => void;
    let answerCall!: () => void;
    // the download waits for the test; every other call answers at once
    const enc = new TextEncoder();
    const fetchFn = vi.fn(async (url: string, _init: RequestInit) => {
      if (url.startsWith('/api/events')) {
        const body = new ReadableStream<Uint8Array>({
          start: (c) => void (pushEvents = (t) => c.enqueue(enc.encode(t))),
        });
        return new Response(body, { status: 200 });
      }
      if (url !== '/api/call/DownloadHubPackageChecked') return new Response('null', { status: 200 });
      await new Promise<void>((r) => (answerCall = r));
      return new Response(JSON.stringify({ error: '操作已取消' }), { status: 500 });
    });
    const b = installBridge(windowEnv(undefined, fetchFn));
    const got: CallEvent[] = [];
    const f = b.follow('DownloadHubPackageChecked', ['http://x/p.tgz', ''], (e) => got.push(e));
    const second = b.follow('RunPreCheck', [{}], () => {});
    await expect(second.answer).resolves.toBeNull();
    await vi.waitFor(() => expect(pushEvents).toBeTypeOf('function'));
    expect(fetchFn.mock.calls.filter(([u]) => u.startsWith('/api/events'))).toHaveLength(1);

    const calls = fetchFn.mock.calls.filter(([u]) => u.startsWith('/api/call/'));
    const headers = calls.map(([, init]) => init.headers as Record<string, string>);
    expect(headers[0]).toMatchObject({ Authorization: 'Bearer feed', 'X-Vorn-Call': f.callId });
    expect(headers[1]['X-Vorn-Call']).toBe(second.callId);
    expect(headers[0]['X-Vorn-Page']).toMatch(/^[0-9a-f]{32}$/);
    expect(headers[1]['X-Vorn-Page']).toBe(headers[0]['X-Vorn-Page']);
    const [eventsUrl, eventsInit] = fetchFn.mock.calls.find(([u]) => u.startsWith('/api/events'))!;
    expect(eventsUrl).toBe(`/api/events?page=${headers[0]['X-Vorn-Page']}`);
    expect(eventsInit.headers).toMatchObject({ Authorization: 'Bearer feed' });

    const progress = {
      call: f.callId,
      seq: 1,
      type: 'progress',
      done: 1024,
      total: 4096,
      fraction: null,
      rate: 512,
      phase: '下载',
    };
    pushEvents(sse(progress) + ': keep\n\n' + sse(out(2, '25%\r', f.callId)).slice(0, 10));
    pushEvents(sse(out(2, '25%\r', f.callId)).slice(10));
    await vi.waitFor(() => expect(got).toHaveLength(2));
    expect(got[0]).toMatchObject({ type: 'progress', done: 1024, total: 4096 });
    expect(got[1]).toMatchObject({ type: 'output', text: '25%\r' });

    answerCall();
    await expect(f.answer).rejects.toThrow('操作已取消');
  });
});

describe('httpCall with ids', () => {
  it('sends the page id always and the call id only for a followed call', async () => {
    const fetchFn = vi.fn(async () => new Response('null', { status: 200 }));
    const call = httpCall(fetchFn as unknown as typeof fetch, () => 't', 'p'.repeat(32));
    await call('Greet', ['x']);
    await call('Greet', ['x'], ID);
    const h = (fetchFn.mock.calls as unknown as [string, RequestInit][]).map(
      ([, i]) => i.headers as Record<string, string>,
    );
    expect(h[0]).toMatchObject({ 'X-Vorn-Page': 'p'.repeat(32) });
    expect(h[0]).not.toHaveProperty('X-Vorn-Call');
    expect(h[1]).toMatchObject({ 'X-Vorn-Call': ID });
  });
});

// Work on many servers with a bounded number at once. Items wait in order; each is handed to
// `work` as soon as a place is free, and its outcome is reported the moment it settles, so results
// arrive one by one. A failing item is reported as failed and never holds up the others. Items can
// be added while others run (a single server started during a run of all takes a place like the
// rest), and the waiting ones can be dropped without touching those under way.

export const PARALLEL = 4;

export type Outcome<R> = { ok: true; value: R } | { ok: false; error: unknown };

export interface PoolHooks<T, R> {
  /** an item leaves the queue and its work starts */
  started?: (item: T) => void;
  /** an item's work has settled */
  settled?: (item: T, outcome: Outcome<R>) => void;
}

export interface Pool<T> {
  /** queues the item; answers false when it is already waiting or under way */
  add(item: T): boolean;
  /** drops every waiting item and answers them; work under way goes on */
  clear(): T[];
  readonly running: number;
  readonly waiting: number;
  /** resolves when nothing waits and nothing runs */
  idle(): Promise<void>;
}

export function createPool<T, R>(limit: number, work: (item: T) => Promise<R>, hooks: PoolHooks<T, R> = {}): Pool<T> {
  const max = Math.max(1, Math.trunc(limit) || 1);
  const queue: T[] = [];
  const active = new Set<T>();
  let waiters: (() => void)[] = [];

  function settleIdle() {
    if (queue.length || active.size) return;
    const w = waiters;
    waiters = [];
    w.forEach((f) => f());
  }

  function pump() {
    while (active.size < max && queue.length) {
      const item = queue.shift() as T;
      active.add(item);
      void (async () => {
        let outcome: Outcome<R>;
        try {
          hooks.started?.(item);
          outcome = { ok: true, value: await work(item) };
        } catch (error) {
          outcome = { ok: false, error };
        }
        active.delete(item);
        try {
          hooks.settled?.(item, outcome);
        } catch (e) {
          // a view that failed to take one result must not stop the others
          console.error('pre-check result not shown:', e);
        }
        pump();
        settleIdle();
      })();
    }
  }

  return {
    add(item) {
      if (active.has(item) || queue.includes(item)) return false;
      queue.push(item);
      pump();
      return true;
    },
    clear() {
      const dropped = queue.splice(0);
      settleIdle();
      return dropped;
    },
    get running() {
      return active.size;
    },
    get waiting() {
      return queue.length;
    },
    idle() {
      if (!queue.length && !active.size) return Promise.resolve();
      return new Promise((resolve) => waiters.push(resolve));
    },
  };
}

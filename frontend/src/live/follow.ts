// A followed call with its live state: the page starts the call, shows `run` while it runs, and
// may cancel it. The answer is the call's own (a cancelled call rejects with CALL_CANCELLED).
import { reactive } from 'vue';
import { api, follow, type Answer, type Args, type OperationName } from '@/api';
import { applyEvent, newRun, type LiveRun } from './run';

export const clock = () => performance.now();

export interface LiveCall<T> {
  run: LiveRun;
  answer: Promise<T>;
}

/** Calls the operation followed; its events update the returned run as they come. */
export function followLive<N extends OperationName>(name: N, ...args: Args<N>): LiveCall<Answer<N>> {
  const run = reactive(newRun('', clock())) as LiveRun;
  const f = follow(name, args, (e) => applyEvent(run, e, clock()));
  run.callId = f.callId;
  return { run, answer: f.answer };
}

/**
 * Asks the back end to end the running call. The button shows "cancelling" until the answer comes;
 * when no such call runs any more (it just ended) or the request fails, the run is as before.
 */
export async function cancelRun(
  run: LiveRun,
  cancel: (callId: string) => Promise<boolean> = api.CancelCall,
): Promise<boolean> {
  if (run.cancelling || !run.callId) return false;
  run.cancelling = true;
  try {
    const told = await cancel(run.callId);
    if (!told) run.cancelling = false;
    return told;
  } catch {
    run.cancelling = false;
    return false;
  }
}

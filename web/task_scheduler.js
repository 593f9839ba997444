// Which tasks of the page talk to the server, and how: a bounded number begun at once, the rest in
// line; their status held by the server until they finish where it can, else polled in turns.
import { ServerBusy } from "./api.js";

// Tasks begun and not finished at once. Above the server's running cap of a user (ZUVO_WORKER_CAP,
// 16), so that its queue always holds the next ones; each has one request open at a time, so they
// stay below the front's cap of a user's requests (32) and leave room for browsing and another tab.
export const OUTSTANDING_TASKS = 24;
// How long the server may hold a status: a task seen running, and one not seen running yet, whose
// shorter hold tells soon when it left the server's queue.
export const RUNNING_WAIT_MS = 20_000;
export const QUEUED_WAIT_MS = 500;

// Polled in turns, a task of several that is new is asked again soon: most of them are small files.
const YOUNG_TASK_MS = 1_000;
const YOUNG_TASK_POLL_MS = 50;

// Long tasks are polled less often, so an open tab costs the server little.
function pollDelayMs(elapsedMs) {
  if (elapsedMs < 10_000) return 330;
  if (elapsedMs < 60_000) return 1_000;
  return 2_000;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class TaskScheduler {
  constructor({ outstanding = OUTSTANDING_TASKS } = {}) {
    this.outstanding = outstanding;
    this.active = new Set();
    this.line = [];
    // Whether the server holds a status; false once one came back early or the front was busy.
    this.holds = true;
    this.lastTurn = Promise.resolve();
  }

  // Begins the task now, or once fewer than `outstanding` tasks are active.
  add(task) {
    if (this.active.size < this.outstanding) this.activate(task);
    else this.line.push(task);
  }

  activate(task) {
    this.active.add(task);
    task.begin();
  }

  // The task makes no more requests: the next in line begins. Tasks stopped in line are skipped.
  release(task) {
    if (!this.active.delete(task)) return;
    while (this.line.length > 0 && this.active.size < this.outstanding) {
      const next = this.line.shift();
      if (!next.stopped && !next.disposed) this.activate(next);
    }
  }

  // A request that the front refused as over its cap is sent again after its Retry-After; from
  // then on statuses go in turns.
  async request(send) {
    for (;;) {
      try {
        return await send();
      } catch (error) {
        if (!(error instanceof ServerBusy)) throw error;
        this.holds = false;
        await sleep(error.retryAfterMs);
      }
    }
  }

  // The hold to ask for the task's next status; 0 for an answer at once.
  waitFor(task) {
    if (!this.holds || !task.heldPolls) return 0;
    return task.runningAt === null ? QUEUED_WAIT_MS : RUNNING_WAIT_MS;
  }

  // One status: a held one goes at once, an unheld one of a held task in turn with the others.
  status(task, send, waitMs) {
    if (waitMs > 0 || !task.heldPolls) return this.request(send);
    const turn = this.lastTurn.then(() => this.request(send));
    this.lastTurn = turn.catch(() => {});
    return turn;
  }

  // An unfinished answer that came back well before its hold: the server holds no status.
  answered(waitMs, tookMs) {
    if (waitMs > 0 && tookMs < waitMs / 2) this.holds = false;
  }

  // The pause before the task's next status: none after a held one.
  nextPollMs(task, waitMs) {
    if (waitMs > 0 && this.holds) return 0;
    const age = Date.now() - (task.runningAt ?? task.sentAt ?? task.startedAt);
    if (task.heldPolls && age < YOUNG_TASK_MS) return YOUNG_TASK_POLL_MS;
    return pollDelayMs(age);
  }
}

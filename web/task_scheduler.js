// Which tasks of the page talk to the server, and how: a bounded number begun at once, the rest in
// line; their status held by the server until they finish where it can, else polled in turns.
// Over HTTP/1.1 held statuses take only a few of the browser's connections, in turns.
import { ServerBusy } from "./api.js";

// Tasks begun and not finished at once. Above the server's running cap of a user (ZUVO_WORKER_CAP,
// 16), so that its queue always holds the next ones; each has one request open at a time, so they
// stay below the front's cap of a user's requests (32) and leave room for browsing and another tab.
export const OUTSTANDING_TASKS = 24;
// How long the server may hold a status: a task seen running, and one not seen running yet, whose
// shorter hold tells soon when it left the server's queue.
export const RUNNING_WAIT_MS = 20_000;
export const QUEUED_WAIT_MS = 500;

// Over HTTP/1.1 a browser opens only 6 connections to a host, shared by all tabs of the origin: held
// statuses take at most this many of a tab's, so that its own requests and another tab's find one.
export const HTTP1_STATUS_SLOTS = 4;
// The hold asked while other tasks wait for a slot, so that the slots go round and each task is
// asked in turn; a status held longer is called back when another begins to wait.
export const SHARED_WAIT_MS = 1_000;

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
  // statusSlots: how many held statuses may be on the wire at once.
  constructor({ outstanding = OUTSTANDING_TASKS, statusSlots = Infinity } = {}) {
    this.outstanding = outstanding;
    this.statusSlots = statusSlots;
    // Held statuses on the wire, {waitMs, recall}, and the grants of those waiting for a slot.
    this.onWire = new Set();
    this.slotLine = [];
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

  // One status of the task, {data, waitMs}; send(waitMs, recall) asks it, recall a signal or null.
  // An unheld one of a held task goes in turn with the others; a held one once a slot is free, but
  // one of a task seen finished at once: the server answers it without a hold.
  async status(task, send) {
    const waitMs = this.waitFor(task);
    if (waitMs === 0 && task.heldPolls) {
      const turn = this.lastTurn.then(() => this.request(() => send(0, null)));
      this.lastTurn = turn.catch(() => {});
      return { data: await turn, waitMs };
    }
    if (waitMs === 0 || task.finished) return { data: await this.request(() => send(waitMs, null)), waitMs };
    for (;;) {
      const slot = await this.slot();
      slot.waitMs = this.slotLine.length > 0 ? Math.min(this.waitFor(task), SHARED_WAIT_MS) : this.waitFor(task);
      const askedAt = Date.now();
      try {
        const data = await this.request(() => send(slot.waitMs, slot.recall.signal));
        // An unfinished answer that came back well before its hold: the server holds no status.
        if (!data.finished && slot.waitMs > 0 && Date.now() - askedAt < slot.waitMs / 2) this.holds = false;
        return { data, waitMs: slot.waitMs };
      } catch (error) {
        if (!slot.recall.signal.aborted) throw error;
      } finally {
        this.onWire.delete(slot);
        if (this.onWire.size < this.statusSlots) this.slotLine.shift()?.(this.taken());
      }
    }
  }

  // A slot on the wire for a held status, once one is free; one that must wait calls back a status held long.
  slot() {
    if (this.onWire.size < this.statusSlots && this.slotLine.length === 0) return Promise.resolve(this.taken());
    const long = [...this.onWire].find((slot) => slot.waitMs > SHARED_WAIT_MS && !slot.recall.signal.aborted);
    long?.recall.abort();
    return new Promise((resolve) => this.slotLine.push(resolve));
  }

  taken() {
    const slot = { waitMs: 0, recall: new AbortController() };
    this.onWire.add(slot);
    return slot;
  }

  // The pause before the task's next status: none after a held one.
  nextPollMs(task, waitMs) {
    if (waitMs > 0 && this.holds) return 0;
    const age = Date.now() - (task.runningAt ?? task.sentAt ?? task.startedAt);
    if (task.heldPolls && age < YOUNG_TASK_MS) return YOUNG_TASK_POLL_MS;
    return pollDelayMs(age);
  }
}

// One calculation on the server: started or found again, polled until it ends, stopped on request.
// A poll or stop that gets no answer is tried again with growing pauses, for as long as it takes.
import { NoAnswer, RequestFailed } from "./api.js";
import { describeFailure } from "./messages.js";
import { TaskScheduler } from "./task_scheduler.js";

const NO_SUCH_TASK = 599;

// 0.5, 1, 2, 4 s, then every 5 s.
function retryDelayMs(missed) {
  return Math.min(500 * 2 ** (missed - 1), 5_000);
}

// Speed is measured over the last few seconds of progress.
const SPEED_WINDOW_MS = 5_000;

export class Task {
  // entry: {path, pathBytes, size, batch, startedAt} of a new task (pathBytes, base64, for a path that
  // is not UTF-8), or a saved entry with its id (and outcome).
  // api: start, status and stop of the MD5 API; storage: save and forget of the saved tasks;
  // scheduler: when it begins and how it follows the server (one of its own, without).
  constructor(entry, { api, storage, onChange, scheduler = new TaskScheduler() }) {
    this.id = entry.id ?? null;
    this.path = entry.path;
    this.pathBytes = typeof entry.pathBytes === "string" ? entry.pathBytes : undefined;
    this.size = Number.isFinite(entry.size) ? entry.size : null;
    this.batch = entry.batch;
    this.startedAt = entry.startedAt ?? Date.now();
    this.finishedAt = entry.finishedAt ?? null;
    // When the page first saw the server calculate it (not queued); the time before counts as queued.
    this.runningAt = entry.runningAt ?? null;
    this.md5 = entry.md5 ?? null;
    this.errors = entry.errors ?? null;
    this.problem = entry.problem ?? null;
    this.problemCode = entry.problemCode ?? null;
    this.stopRequested = entry.stopRequested === true;
    this.stopped = false;
    this.begun = false;
    // Whether a start is on its way to the server (not waiting to be tried again).
    this.startSent = false;
    this.sentAt = null;
    this.queued = false;
    // Whether its status may be held by the server until it finishes: a task whose progress nobody watches.
    this.heldPolls = false;
    this.pollAbort = null;
    this.progress = null;
    this.samples = [];
    this.missed = 0;
    this.retryAt = null;
    this.timer = null;
    this.disposed = false;
    this.api = api;
    this.storage = storage;
    this.onChange = onChange;
    this.scheduler = scheduler;
  }

  get finished() {
    return this.md5 !== null || this.errors !== null || this.problem !== null || this.stopped;
  }

  get reconnecting() {
    return this.retryAt !== null;
  }

  // "waiting" (in the page's line), "starting", "queued", "running", "stopping", "done", "failed" or "stopped".
  get state() {
    if (this.stopped) return "stopped";
    if (this.md5 !== null) return "done";
    if (this.errors !== null || this.problem !== null) return "failed";
    if (this.stopRequested) return "stopping";
    if (this.id === null) return this.begun ? "starting" : "waiting";
    return this.queued ? "queued" : "running";
  }

  entry() {
    const { id, path, pathBytes, size, batch, startedAt, finishedAt, runningAt } = this;
    const { md5, errors, problem, problemCode, stopRequested } = this;
    return { id, path, pathBytes, size, batch, startedAt, finishedAt, runningAt, md5, errors, problem, problemCode, stopRequested };
  }

  // Time calculating and time queued so far; a finished task never seen running counts as calculating.
  times(now = Date.now()) {
    const end = this.finishedAt ?? now;
    const running = this.runningAt ?? (this.finished && this.id !== null ? this.startedAt : null);
    return {
      calculatingMs: running === null ? 0 : end - running,
      queuedMs: (running ?? end) - this.startedAt,
    };
  }

  // Bytes per second over the last seconds, null before there are two measurements.
  speed() {
    if (this.samples.length < 2) return null;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    return last.at > first.at ? ((last.done - first.done) * 1000) / (last.at - first.at) : null;
  }

  // now: other tabs learn of it at once, not with the next batch of saves.
  changed({ now = false } = {}) {
    if (this.id !== null && !this.stopped) this.storage.save(this.entry(), { now });
    this.notify();
  }

  // A task that will send no more requests lets the next in the scheduler's line begin.
  notify() {
    if (this.finished || this.disposed) this.scheduler.release(this);
    this.onChange(this);
  }

  // For a new task: start it; for a found one: follow it, or check once whether the server still has it.
  begin() {
    this.begun = true;
    this.sentAt = Date.now();
    if (this.id === null) {
      this.start();
    } else if (this.stopRequested && !this.finished) {
      this.sendStop();
    } else {
      this.poll();
    }
  }

  async start() {
    let data;
    this.startSent = true;
    try {
      data = await this.scheduler.request(() => this.api.start(this.path, this.pathBytes));
    } catch (error) {
      this.startSent = false;
      if (this.disposed) return;
      // No answer: tried again like a status, so that a moment without the server fails no file of the
      // page's line; a Stop pressed meanwhile ends it in the page.
      if (error instanceof NoAnswer && !this.stopRequested) {
        this.missedAnswer(() => this.start());
        return;
      }
      if (error instanceof NoAnswer) {
        this.answered();
        this.stopped = true;
        this.finishedAt = Date.now();
        this.notify();
        return;
      }
      this.fail(error);
      this.changed();
      return;
    }
    this.answered();
    this.id = String(data.taskid ?? "");
    // A Stop pressed before the server named the task is sent now.
    if (this.stopRequested) {
      this.sendStop();
      return;
    }
    this.changed();
    this.poll();
  }

  // The server's code stays beside the text, for a check that tells a missing file from an unreadable one.
  fail(error) {
    this.problem = describeFailure(error);
    this.problemCode = error instanceof RequestFailed ? error.code : null;
    this.finishedAt = Date.now();
  }

  later(run, delayMs) {
    if (this.disposed) return;
    clearTimeout(this.timer);
    this.timer = setTimeout(run, delayMs);
  }

  missedAnswer(retry) {
    this.missed += 1;
    const delay = retryDelayMs(this.missed);
    this.retryAt = Date.now() + delay;
    this.notify();
    this.later(retry, delay);
  }

  answered() {
    this.missed = 0;
    this.retryAt = null;
  }

  async poll() {
    const wasFinished = this.finished;
    this.pollAbort = new AbortController();
    const { signal } = this.pollAbort;
    const askedAt = Date.now();
    let data;
    let waitMs;
    const send = (wait, recall) =>
      this.api.status(this.id, { waitMs: wait, signal: recall === null ? signal : AbortSignal.any([signal, recall]) });
    try {
      ({ data, waitMs } = await this.scheduler.status(this, send));
    } catch (error) {
      if (this.disposed || this.stopRequested) return;
      if (error instanceof NoAnswer) {
        if (wasFinished) this.scheduler.release(this);
        else this.missedAnswer(() => this.poll());
        return;
      }
      this.answered();
      if (error instanceof RequestFailed && error.code === NO_SUCH_TASK) {
        // Another tab's stop removes the task before this tab hears of the stop: it was stopped.
        if (!wasFinished && this.storage.stoppedElsewhere(this.id, this.batch)) {
          this.endedElsewhere();
          return;
        }
        // A result already shown stays on the page; the server has forgotten the task, so does the browser.
        this.storage.forget(this.id);
        if (!wasFinished) this.fail(error);
        this.notify();
        return;
      }
      if (!wasFinished) this.fail(error);
      this.changed();
      return;
    }
    if (this.disposed || this.stopRequested) return;
    if (wasFinished) {
      this.scheduler.release(this);
      return;
    }
    this.answered();
    if (data.finished) {
      this.finishedAt = Date.now();
      this.runningAt ??= this.queued ? this.finishedAt : askedAt;
      if (Array.isArray(data.errors)) {
        this.errors = data.errors.map((item) => ({ code: item?.code }));
      } else {
        this.md5 = String(data.md5 ?? "");
      }
      this.changed();
      return;
    }
    this.queued = data.queued === true;
    this.measure(data.progress);
    if (!this.queued && this.runningAt === null) {
      this.runningAt = Date.now();
      this.changed();
    } else {
      this.onChange(this);
    }
    this.later(() => this.poll(), this.scheduler.nextPollMs(this, waitMs));
  }

  measure(progress) {
    if (!progress || !Number.isFinite(progress.done) || !Number.isFinite(progress.total) || progress.total < 0) {
      this.progress = null;
      return;
    }
    this.progress = { done: progress.done, total: progress.total };
    if (this.size === null) this.size = progress.total;
    const now = Date.now();
    this.samples.push({ at: now, done: progress.done });
    while (this.samples.length > 2 && now - this.samples[0].at > SPEED_WINDOW_MS) this.samples.shift();
  }

  stop() {
    if (this.finished || this.stopRequested) return;
    // A task the server has not named stops in the page alone; one it named (found again) is stopped there.
    if (this.id === null && (!this.begun || (!this.startSent && this.reconnecting))) {
      clearTimeout(this.timer);
      this.answered();
      this.stopped = true;
      this.finishedAt = Date.now();
      this.notify();
      return;
    }
    this.stopRequested = true;
    clearTimeout(this.timer);
    this.pollAbort?.abort();
    this.answered();
    // Saved before the stop is sent, so that the other tabs know why the task is gone from the server.
    this.changed({ now: true });
    if (this.id !== null) this.sendStop();
  }

  async sendStop() {
    try {
      await this.scheduler.request(() => this.api.stop(this.id));
    } catch (error) {
      if (this.disposed) return;
      if (error instanceof NoAnswer) {
        this.missedAnswer(() => this.sendStop());
        return;
      }
      if (!(error instanceof RequestFailed && error.code === NO_SUCH_TASK)) {
        this.answered();
        this.stopRequested = false;
        this.problem = `It could not be stopped: ${describeFailure(error)}`;
        this.finishedAt = Date.now();
        this.changed();
        return;
      }
    }
    this.answered();
    this.stopped = true;
    this.finishedAt = Date.now();
    this.storage.forget(this.id, { now: true });
    this.notify();
  }

  // Another tab stopped or forgot the task: this one stops following it.
  endedElsewhere() {
    if (this.finished) return;
    this.dispose();
    this.stopped = true;
    this.finishedAt = Date.now();
    this.onChange(this);
  }

  dispose() {
    this.disposed = true;
    clearTimeout(this.timer);
    this.pollAbort?.abort();
    this.scheduler.release(this);
  }
}

// A task of the page against a server that goes away and comes back, on a mocked clock.
import assert from "node:assert/strict";
import { test } from "node:test";

import { NoAnswer, RequestFailed, ServerBusy } from "../../web/api.js";
import { timeText } from "../../web/results_table.js";
import { QUEUED_WAIT_MS, RUNNING_WAIT_MS, SHARED_WAIT_MS, TaskScheduler } from "../../web/task_scheduler.js";
import { Task } from "../../web/tasks.js";

const PATH = "/files/a.txt";
const START = 1_000_000;

// The MD5 API as the server would answer it, away (no answer) when told.
function fakeServer() {
  const server = {
    away: false,
    calls: [],
    answers: { start: { taskid: 12 }, status: { finished: false }, stop: {} },
    api: {},
    callsOf: (method) => server.calls.filter((call) => call.method === method),
  };
  for (const method of ["start", "status", "stop"]) {
    server.api[method] = async (argument, options) => {
      server.calls.push({ method, argument, options });
      if (server.away) throw new NoAnswer("No answer from the server (fetch failed).");
      const answer = server.answers[method];
      if (answer instanceof Error) throw answer;
      return answer;
    };
  }
  return server;
}

function memoryStorage(entries = []) {
  const saved = new Map(entries.map((entry) => [entry.id, structuredClone(entry)]));
  return {
    saved,
    save: (entry) => saved.set(entry.id, structuredClone(entry)),
    forget: (id) => saved.delete(id),
    stoppedElsewhere: (id) => !saved.has(id) || saved.get(id).stopRequested === true,
  };
}

function savedEntry(fields = {}) {
  return { id: "7", path: PATH, size: 10, batch: "b", startedAt: START, ...fields };
}

function newTask(entry, server, storage) {
  return new Task(entry, { api: server.api, storage, onChange: () => {} });
}

// The test's clock, from START; advancing it lets the task's awaits settle before setImmediate,
// which the mock leaves real.
function startClock(t) {
  t.mock.timers.enable({ apis: ["setTimeout", "Date"], now: START });
  return async (ms) => {
    t.mock.timers.tick(ms);
    await new Promise((resolve) => setImmediate(resolve));
  };
}

test("a poll without an answer is tried again after 0.5, 1, 2, 4, then every 5 s", async (t) => {
  const advance = startClock(t);
  const server = fakeServer();
  server.away = true;
  const task = newTask(savedEntry(), server, memoryStorage());
  task.begin();
  await advance(0);
  assert.equal(server.callsOf("status").length, 1);

  const expectRetryAfter = async (gapMs) => {
    const polls = server.callsOf("status").length;
    await advance(gapMs - 1);
    assert.equal(server.callsOf("status").length, polls, `no poll before ${gapMs} ms`);
    await advance(1);
    assert.equal(server.callsOf("status").length, polls + 1, `a poll after ${gapMs} ms`);
  };
  for (const gapMs of [500, 1_000, 2_000, 4_000, 5_000, 5_000]) await expectRetryAfter(gapMs);
  assert.ok(task.reconnecting);

  server.away = false;
  await advance(5_000);
  assert.equal(task.reconnecting, false);
  assert.equal(task.state, "running");

  // The next outage starts again from the shortest pause.
  server.away = true;
  await advance(1_000);
  await expectRetryAfter(500);
  await expectRetryAfter(1_000);
  task.dispose();
});

test("a stop pressed while the server is away is sent once it is back", async (t) => {
  const advance = startClock(t);
  const server = fakeServer();
  const storage = memoryStorage();
  const task = newTask(savedEntry(), server, storage);
  task.begin();
  await advance(0);
  server.away = true;
  await advance(330);

  task.stop();
  await advance(0);
  assert.equal(task.state, "stopping");
  assert.equal(storage.saved.get("7").stopRequested, true, "a reload sends the stop too");
  await advance(500);
  await advance(1_000);
  assert.equal(server.callsOf("stop").length, 3);
  assert.equal(task.state, "stopping");

  server.away = false;
  await advance(2_000);
  assert.equal(server.callsOf("stop").length, 4);
  assert.deepEqual(server.callsOf("stop").map((call) => call.argument), ["7", "7", "7", "7"]);
  assert.equal(task.state, "stopped");
  assert.equal(storage.saved.has("7"), false);

  const calls = server.calls.length;
  await advance(60_000);
  assert.equal(server.calls.length, calls, "a stopped task is neither polled nor stopped again");
});

test("599 forgets the saved task; a result already shown stays; a task another tab stopped is stopped", async (t) => {
  const cases = [
    { what: "a running task", entry: savedEntry(), state: "failed", md5: null },
    // Another tab's stop reaches the server before its storage reaches this tab.
    {
      what: "a task another tab is stopping",
      entry: savedEntry(),
      stored: savedEntry({ stopRequested: true }),
      state: "stopped",
      md5: null,
    },
    { what: "a task another tab stopped and let go", entry: savedEntry(), stored: null, state: "stopped", md5: null },
    {
      what: "a finished one",
      entry: savedEntry({ md5: "d41d8cd98f00b204e9800998ecf8427e", finishedAt: START }),
      state: "done",
      md5: "d41d8cd98f00b204e9800998ecf8427e",
    },
  ];
  for (const { what, entry, stored = entry, state, md5 } of cases) {
    await t.test(what, async (sub) => {
      const advance = startClock(sub);
      const server = fakeServer();
      server.answers.status = new RequestFailed(599, "");
      const storage = memoryStorage(stored === null ? [] : [stored]);
      const task = newTask(entry, server, storage);
      task.begin();
      await advance(0);
      if (state !== "stopped") assert.equal(storage.saved.has("7"), false);
      assert.equal(task.state, state);
      assert.equal(task.md5, md5);
      if (state === "failed") assert.match(task.problem, /no such task.*code 599/i);
      await advance(60_000);
      assert.equal(server.callsOf("status").length, 1, "a forgotten task is not polled again");
    });
  }
});

test("a finished task is saved with its outcome", async (t) => {
  const digest = "0cc175b9c0f1b6a831c399e269772661";
  const cases = [
    {
      what: "a digest",
      status: { finished: true, md5: digest },
      outcome: { md5: digest, errors: null },
    },
    {
      what: "a failed file, without the server's path",
      status: { finished: true, errors: [{ code: 401, path: "/real/a.txt" }] },
      outcome: { md5: null, errors: [{ code: 401 }] },
    },
  ];
  for (const { what, status, outcome } of cases) {
    await t.test(what, async (sub) => {
      const advance = startClock(sub);
      const server = fakeServer();
      const storage = memoryStorage();
      const task = newTask({ path: PATH, size: 10, batch: "b", startedAt: START }, server, storage);
      task.begin();
      await advance(0);
      assert.deepEqual(server.callsOf("start").map((call) => call.argument), [PATH]);
      assert.equal(storage.saved.get("12").finishedAt, null, "saved as running once it has an id");

      server.answers.status = status;
      await advance(330);
      const saved = storage.saved.get("12");
      assert.equal(saved.path, PATH);
      assert.equal(saved.finishedAt, Date.now());
      assert.equal(saved.md5, outcome.md5);
      assert.deepEqual(saved.errors, outcome.errors);
      assert.equal(task.state, outcome.md5 === null ? "failed" : "done");
    });
  }
});

// The MD5 API of a server with many files: each start gets a new id; statuses answer what running
// says for the id (undefined: running), held up to their wait when holds is set, or until finish()
// ends the task or the page lets go of the status.
function busyServer() {
  const server = { holds: false, nextId: 1, running: new Map(), calls: [], open: 0, mostOpen: 0, busyOnce: false };
  server.held = new Set();
  server.mostHeld = 0;
  const answer = async (method, run) => {
    server.calls.push(method);
    server.open += 1;
    server.mostOpen = Math.max(server.mostOpen, server.open);
    try {
      return await run();
    } finally {
      server.open -= 1;
    }
  };
  server.api = {
    start: () =>
      answer("start", async () => {
        if (server.busyOnce) {
          server.busyOnce = false;
          throw new ServerBusy(2_000);
        }
        return { taskid: server.nextId++ };
      }),
    status: (id, { waitMs = 0, signal = null } = {}) =>
      answer(`status ${waitMs}`, async () => {
        if (server.holds && waitMs > 0 && server.running.get(id) === undefined) {
          await new Promise((resolve, reject) => {
            const hold = { id, waitMs, end: resolve };
            const timer = setTimeout(() => hold.end(), waitMs);
            signal?.addEventListener("abort", () => hold.end(new NoAnswer("No answer from the server (aborted).")));
            hold.end = (failure) => {
              clearTimeout(timer);
              server.held.delete(hold);
              if (failure) reject(failure);
              else resolve();
            };
            server.held.add(hold);
            server.mostHeld = Math.max(server.mostHeld, server.held.size);
          });
        }
        return server.running.get(id) ?? { finished: false };
      }),
    stop: () => answer("stop", async () => ({})),
  };
  return server;
}

function batchOf(count, server, scheduler) {
  return Array.from({ length: count }, (_, index) => {
    const task = new Task(
      { path: `/files/f${index}.txt`, size: 1, batch: "many", startedAt: START },
      { api: server.api, storage: memoryStorage(), onChange: () => {}, scheduler },
    );
    task.heldPolls = true;
    return task;
  });
}

function finish(server, ids) {
  for (const id of ids) server.running.set(String(id), { finished: true, md5: "0".repeat(32) });
  for (const hold of server.held) if (server.running.has(hold.id)) hold.end();
}

test("at most 24 tasks are begun at once; the next begins as one finishes, a task stopped in line never", async (t) => {
  const advance = startClock(t);
  const server = busyServer();
  const scheduler = new TaskScheduler();
  const tasks = batchOf(30, server, scheduler);
  for (const task of tasks) scheduler.add(task);
  tasks[29].stop();
  await advance(0);
  assert.equal(server.calls.filter((call) => call === "start").length, 24);
  assert.equal(tasks[24].state, "waiting");

  finish(server, [1, 2, 3]);
  await advance(1_000);
  await advance(1_000);
  assert.equal(server.calls.filter((call) => call === "start").length, 27);
  assert.ok(scheduler.active.size <= 24);
  finish(server, Array.from({ length: 30 }, (_, index) => index + 1));
  for (let round = 0; round < 5; round += 1) await advance(1_000);
  assert.deepEqual(
    tasks.map((task) => task.state),
    [...Array(29).fill("done"), "stopped"],
  );
  assert.equal(server.calls.filter((call) => call === "start").length, 29);
  assert.ok(server.mostOpen <= 24, `${server.mostOpen} requests open at once`);
});

test("a name that is not UTF-8 waits its turn in the line and is started by its bytes, which stay saved", async (t) => {
  const advance = startClock(t);
  const server = fakeServer();
  const storage = memoryStorage();
  const scheduler = new TaskScheduler({ outstanding: 1 });
  const bytes = btoa("/files/caf\xe9.txt");
  const follow = (entry) => new Task(entry, { api: server.api, storage, onChange: () => {}, scheduler });
  const first = follow({ path: PATH, size: 1, batch: "b", startedAt: START });
  const latin1 = follow({ path: "/files/caf\ufffd.txt", pathBytes: bytes, size: 1, batch: "b", startedAt: START });
  scheduler.add(first);
  scheduler.add(latin1);
  await advance(0);
  assert.equal(latin1.state, "waiting");

  server.answers.status = { finished: true, md5: "0".repeat(32) };
  await advance(330);
  await advance(0);
  assert.deepEqual(
    server.callsOf("start").map((call) => [call.argument, call.options]),
    [
      [PATH, undefined],
      ["/files/caf\ufffd.txt", bytes],
    ],
  );
  await advance(330);
  assert.equal(latin1.state, "done");
  const saved = [...storage.saved.values()].find((entry) => entry.pathBytes !== undefined);
  assert.equal(saved.pathBytes, bytes);
  assert.equal(follow(saved).pathBytes, bytes, "found again by a reload with its bytes");
});

test("statuses are held by a server that holds them, and polled in turns by one that does not", async (t) => {
  await t.test("held", async (sub) => {
    const advance = startClock(sub);
    const server = busyServer();
    server.holds = true;
    const scheduler = new TaskScheduler();
    const [task] = batchOf(1, server, scheduler);
    scheduler.add(task);
    await advance(0);
    assert.deepEqual(server.calls, ["start", `status ${QUEUED_WAIT_MS}`], "a short hold until it is seen running");
    for (const ms of [QUEUED_WAIT_MS, 0, RUNNING_WAIT_MS, 0]) await advance(ms);
    assert.deepEqual(server.calls.slice(2), [`status ${RUNNING_WAIT_MS}`, `status ${RUNNING_WAIT_MS}`]);
    assert.equal(scheduler.holds, true);
    task.dispose();
  });
  await t.test("not held", async (sub) => {
    const advance = startClock(sub);
    const server = busyServer();
    const scheduler = new TaskScheduler();
    const tasks = batchOf(10, server, scheduler);
    for (const task of tasks) scheduler.add(task);
    await advance(0);
    assert.equal(scheduler.holds, false, "an unfinished answer at once shows the server holds none");
    const before = server.calls.length;
    server.mostOpen = 0;
    await advance(1_000);
    const later = server.calls.slice(before);
    assert.ok(later.length >= 10 && later.every((call) => call === "status 0"), later.join());
    assert.equal(server.mostOpen, 1, "one status at a time");
    for (const task of tasks) task.dispose();
  });
});

// Over HTTP/1.1 the browser's 6 connections to a host carry everything of the origin's tabs.
test("over HTTP/1.1 held statuses take a few slots in turn, and hold long only while no task waits", async (t) => {
  const advance = startClock(t);
  const server = busyServer();
  server.holds = true;
  const scheduler = new TaskScheduler({ statusSlots: 4 });
  const steps = async (count, ms = 100) => {
    for (let step = 0; step < count; step += 1) await advance(ms);
  };

  // Two tasks, each with a slot: held long, and a finish is heard at once.
  const pair = batchOf(2, server, scheduler);
  for (const task of pair) scheduler.add(task);
  await steps(10);
  assert.deepEqual(server.calls.slice(-2), [`status ${RUNNING_WAIT_MS}`, `status ${RUNNING_WAIT_MS}`]);
  finish(server, [1]);
  await advance(0);
  assert.equal(pair[0].state, "done");

  // A batch arrives: the long hold gives its slot up, and all share the 4 slots with short holds.
  const before = server.calls.length;
  const batch = batchOf(10, server, scheduler);
  for (const task of batch) scheduler.add(task);
  await steps(40);
  assert.ok(server.mostHeld <= 4, `${server.mostHeld} statuses held at once`);
  const later = server.calls.slice(before).filter((call) => call.startsWith("status"));
  assert.ok(later.every((call) => [`status ${QUEUED_WAIT_MS}`, `status ${SHARED_WAIT_MS}`].includes(call)), later.join());
  assert.deepEqual([...server.held].map((hold) => hold.waitMs), Array(4).fill(SHARED_WAIT_MS), "no long hold left");
  assert.ok(batch.every((task) => task.runningAt !== null), "each has been asked in turn, and seen running");
  // A task found finished is asked at once whether the server still has it: it is answered without a hold.
  const found = new Task(
    { id: "gone", path: "/files/gone.txt", size: 1, batch: "many", startedAt: START, finishedAt: START, md5: "0".repeat(32) },
    { api: server.api, storage: memoryStorage(), onChange: () => {}, scheduler },
  );
  found.heldPolls = true;
  server.running.set("gone", { finished: true, md5: "0".repeat(32) });
  const asked = server.calls.length;
  scheduler.add(found);
  await advance(0);
  assert.equal(server.calls.length, asked + 1, "sent beside the 4 held statuses");

  // Once they finish, every one is heard within the rounds of the slots; the last one left holds long.
  finish(server, Array.from({ length: 11 }, (_, index) => index + 2).filter((id) => id !== 5));
  await steps(30);
  assert.deepEqual(
    [pair[1], ...batch].map((task) => task.state),
    [...Array(3).fill("done"), "running", ...Array(7).fill("done")],
  );
  assert.equal(server.calls.at(-1), `status ${RUNNING_WAIT_MS}`);
  batch[2].dispose();
});

test("a start the front refuses as busy (503) is sent again after its Retry-After", async (t) => {
  const advance = startClock(t);
  const server = busyServer();
  server.busyOnce = true;
  const scheduler = new TaskScheduler();
  const [task] = batchOf(1, server, scheduler);
  scheduler.add(task);
  await advance(0);
  await advance(1_999);
  assert.deepEqual(server.calls, ["start"]);
  assert.equal(task.state, "starting", "no failure shown");
  await advance(1);
  assert.equal(server.calls[1], "start");
  assert.equal(task.id, "1");
  assert.equal(scheduler.holds, false);
  task.dispose();
});

test("the Time column: the time calculating, and the time queued beside it", async (t) => {
  const cases = [
    { what: "never queued", queuedPolls: 0, text: "2.0 s" },
    { what: "queued for two polls", queuedPolls: 2, text: "2.0 s · queued 0.7 s" },
  ];
  for (const { what, queuedPolls, text } of cases) {
    await t.test(what, async (sub) => {
      const advance = startClock(sub);
      const server = fakeServer();
      const task = newTask({ path: PATH, size: 10, batch: "b", startedAt: START }, server, memoryStorage());
      server.answers.status = { finished: false, queued: queuedPolls > 0 };
      task.begin();
      await advance(0);
      for (let poll = 1; poll < queuedPolls; poll += 1) await advance(330);
      if (queuedPolls > 0) {
        assert.equal(timeText(task), "queued 0.3 s", "while queued, only that");
        server.answers.status = { finished: false };
        await advance(330);
      }
      await advance(1_650);
      server.answers.status = { finished: true, md5: "0".repeat(32) };
      await advance(330);
      assert.equal(task.state, "done");
      assert.equal(timeText(task), text);
    });
  }
});

// A reload or another tab's tasks, found by their ids, may wait in the line behind this tab's own.
test("a found task stopped while it waits in the line is stopped on the server and in storage", async (t) => {
  const advance = startClock(t);
  const server = fakeServer();
  const storage = memoryStorage([savedEntry({ id: "8" })]);
  const scheduler = new TaskScheduler({ outstanding: 1 });
  const follow = (entry) => new Task(entry, { api: server.api, storage, onChange: () => {}, scheduler });
  const busy = follow({ path: PATH, size: 1, batch: "a", startedAt: START });
  const found = follow(savedEntry({ id: "8" }));
  scheduler.add(busy);
  scheduler.add(found);
  await advance(0);
  assert.equal(found.begun, false, "it waits in the line");

  found.stop();
  await advance(0);
  assert.deepEqual(server.callsOf("stop").map((call) => call.argument), ["8"], "the server is told to stop it");
  assert.equal(found.state, "stopped");
  assert.equal(storage.saved.has("8"), false, "a reload does not bring it back as running");
  busy.dispose();
});

test("a start without an answer is tried again, and a Stop meanwhile ends it in the page", async (t) => {
  const advance = startClock(t);
  const server = fakeServer();
  server.away = true;
  const task = newTask({ path: PATH, size: 10, batch: "b", startedAt: START }, server, memoryStorage());
  task.begin();
  await advance(0);
  assert.equal(task.finished, false, `no answer fails no start: ${task.problem}`);
  assert.ok(task.reconnecting);
  server.away = false;
  await advance(500);
  assert.equal(server.callsOf("start").length, 2);
  assert.equal(task.state, "running");
  task.dispose();

  server.away = true;
  const stopped = newTask({ path: PATH, size: 10, batch: "b", startedAt: START }, server, memoryStorage());
  stopped.begin();
  await advance(0);
  stopped.stop();
  assert.equal(stopped.state, "stopped");
  await advance(10_000);
  assert.equal(server.callsOf("start").length, 3, "no start after the Stop");
});

// The page of ZUVO.Tarnel.MD5: starts a calculation, follows it, shows its digest or its errors.
// Everything taken from the user or the server goes into the page through textContent.

const ENTRY = "webapi/entry.cgi";
const API = "ZUVO.Tarnel.MD5";
const VERSION = "2";

const MESSAGES = {
  101: "The request was not understood: give exactly one path",
  401: "The operation failed: the calculation could not start, its data is not available, or it could not be stopped",
  407: "You have no permission to list this share",
  418: "The file does not exist",
  599: "There is no such task: it was stopped or cleaned up",
  901: "The server does not offer this service",
  902: "The server does not offer this version of the service",
  903: "The server does not offer this method of the service",
  904: "The server refused the request",
  905: "The server met an internal error",
  906: "The server gave no answer to the request",
  907: "You are not signed in",
  908: "The server could not read the request",
  909: "The server refused a request that came from another site",
  1001: "Your user is unknown to the server",
  1002: "The server may not act as your user",
  1003: "The path is malformed: it must start with / and the name of a share, as in /home/file.txt",
  1004: "There is no such share",
  1005: "The path leads outside its share",
  1006: "The server's configuration of shares is missing or broken",
  1007: "Access denied",
  1008: "Not found: a folder on the way does not exist",
  1009: "A name in the path is too long",
  1010: "A file system error occurred",
  1011: "Too many symbolic links on the way (a loop)",
};

// What a code means in an error item of a finished calculation, where it concerns one file.
const ITEM_MESSAGES = {
  401: "The file could not be read, or the tool gave no digest for it",
};

// A failure with a code the page can explain; code null means no envelope came back.
class RequestFailed extends Error {
  constructor(code, detail) {
    super(detail);
    this.code = code;
  }
}

function describeCode(code) {
  return Object.hasOwn(MESSAGES, code)
    ? `${MESSAGES[code]} (code ${code}).`
    : `The server answered with error code ${code}.`;
}

function describeItemCode(code) {
  return Object.hasOwn(ITEM_MESSAGES, code) ? `${ITEM_MESSAGES[code]} (code ${code}).` : describeCode(code);
}

function describeFailure(error) {
  if (error instanceof RequestFailed) {
    return error.code === null ? error.message : describeCode(error.code);
  }
  return `No answer from the server (${error.message}).`;
}

// A poll that got no answer at all is tried again this often before the page gives up.
const POLL_RETRIES = 3;

// Long tasks are polled less often, so an open tab costs the server little.
function pollDelayMs(elapsedMs) {
  if (elapsedMs < 10_000) return 330;
  if (elapsedMs < 60_000) return 1_000;
  return 2_000;
}

function formatElapsed(elapsedMs) {
  const seconds = Math.floor(elapsedMs / 1000);
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  return `${minutes} min ${String(seconds % 60).padStart(2, "0")} s`;
}

async function callApi(method, params, { post = false } = {}) {
  const form = new URLSearchParams({ api: API, version: VERSION, method, ...params });
  const options = { cache: "no-store", headers: { Accept: "application/json" } };
  let url = ENTRY;
  if (post) {
    options.method = "POST";
    options.body = form;
  } else {
    url += `?${form}`;
  }
  const response = await fetch(url, options);
  let envelope;
  try {
    envelope = await response.json();
  } catch {
    throw new RequestFailed(null, `The server's answer could not be read (HTTP ${response.status}).`);
  }
  if (envelope === null || typeof envelope !== "object" || typeof envelope.success !== "boolean") {
    throw new RequestFailed(null, `The server's answer could not be read (HTTP ${response.status}).`);
  }
  if (!envelope.success) {
    const code = envelope.error && Number.isInteger(envelope.error.code) ? envelope.error.code : null;
    throw new RequestFailed(code, `The server reported a failure without a code (HTTP ${response.status}).`);
  }
  return envelope.data ?? {};
}

const view = {
  form: document.getElementById("start-form"),
  path: document.getElementById("file-path"),
  start: document.getElementById("start"),
  status: document.getElementById("status"),
  running: document.getElementById("running"),
  elapsed: document.getElementById("elapsed"),
  stop: document.getElementById("stop"),
  result: document.getElementById("result"),
  resultPath: document.getElementById("result-path"),
  digest: document.getElementById("digest"),
  copy: document.getElementById("copy"),
  copyStatus: document.getElementById("copy-status"),
  problem: document.getElementById("problem"),
  problemText: document.getElementById("problem-text"),
  problemItems: document.getElementById("problem-items"),
};

// One calculation at a time; answers that arrive for an earlier one are dropped.
let current = null;

function clearOutcome() {
  view.result.hidden = true;
  view.problem.hidden = true;
  view.problemItems.replaceChildren();
  view.copyStatus.textContent = "";
}

function showProblem(text, items = []) {
  view.problemText.textContent = text;
  view.problemItems.replaceChildren(
    ...items.map((item) => {
      const line = document.createElement("li");
      const path = document.createElement("span");
      path.className = "path";
      path.textContent = String(item.path ?? "");
      line.append(path, `: ${describeItemCode(item.code)}`);
      return line;
    }),
  );
  view.problem.hidden = false;
}

function setRunning(running) {
  view.running.hidden = !running;
  view.start.setAttribute("aria-disabled", String(running));
  view.path.readOnly = running;
}

// Hiding the focused control would drop focus to the page, so it is moved on first.
function endTask(nextFocus) {
  const hadFocus = view.running.contains(document.activeElement);
  clearInterval(current.clock);
  clearTimeout(current.poll);
  current = null;
  setRunning(false);
  if (hadFocus) nextFocus.focus();
}

function finish(task, data) {
  if (Array.isArray(data.errors)) {
    view.status.textContent = "The calculation failed.";
    showProblem(`The MD5 of ${task.path} could not be calculated:`, data.errors);
    endTask(view.path);
    return;
  }
  view.status.textContent = "Finished.";
  view.resultPath.textContent = task.path;
  view.digest.textContent = String(data.md5 ?? "");
  view.result.hidden = false;
  endTask(view.copy);
}

function fail(text) {
  view.status.textContent = "";
  showProblem(text);
  if (current) endTask(view.path);
}

function pollAgain(task) {
  task.poll = setTimeout(() => poll(task), pollDelayMs(Date.now() - task.startedAt));
}

async function poll(task) {
  let data;
  try {
    data = await callApi("status", { taskid: task.id });
  } catch (error) {
    if (current !== task) return;
    if (!(error instanceof RequestFailed) && task.missedPolls < POLL_RETRIES) {
      task.missedPolls += 1;
      pollAgain(task);
      return;
    }
    fail(describeFailure(error));
    return;
  }
  if (current !== task) return;
  task.missedPolls = 0;
  if (data.finished) {
    finish(task, data);
    return;
  }
  pollAgain(task);
}

async function start() {
  if (current) return;
  const path = view.path.value.trim();
  clearOutcome();
  if (path === "") {
    view.status.textContent = "";
    showProblem("Enter a path in a share, for example /home/file.txt.");
    view.path.focus();
    return;
  }
  const task = { id: null, path, startedAt: Date.now(), clock: null, poll: null, stopped: false, missedPolls: 0 };
  current = task;
  const fromButton = document.activeElement === view.start;
  view.status.textContent = `Calculating the MD5 of ${path}…`;
  view.elapsed.textContent = formatElapsed(0);
  setRunning(true);
  if (fromButton) view.stop.focus();
  task.clock = setInterval(() => {
    view.elapsed.textContent = formatElapsed(Date.now() - task.startedAt);
  }, 250);
  try {
    // An array of one path keeps commas in the path intact.
    const data = await callApi("start", { file_path: JSON.stringify([path]) }, { post: true });
    task.id = String(data.taskid ?? "");
  } catch (error) {
    if (current === task) {
      fail(describeFailure(error));
    } else if (task.stopped && !current) {
      view.status.textContent = "Stopped.";
    }
    return;
  }
  if (task.stopped) {
    sendStop(task);
  } else if (current === task) {
    poll(task);
  }
}

async function sendStop(task) {
  try {
    await callApi("stop", { taskid: task.id }, { post: true });
    if (!current) view.status.textContent = "Stopped.";
  } catch (error) {
    if (!current) fail(describeFailure(error));
  }
}

// A stop pressed before the server named the task is sent once the name arrives.
function stop() {
  const task = current;
  if (!task) return;
  task.stopped = true;
  endTask(view.path);
  view.status.textContent = "Stopping…";
  if (task.id !== null) sendStop(task);
}

// Without the clipboard API (pages served over plain http to another host) the old copy command is used.
async function copyDigest() {
  const digest = view.digest.textContent;
  try {
    await navigator.clipboard.writeText(digest);
    view.copyStatus.textContent = "Copied.";
    return;
  } catch {
    // falls through to the selection below
  }
  const range = document.createRange();
  range.selectNodeContents(view.digest);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch {
    copied = false;
  }
  view.copyStatus.textContent = copied ? "Copied." : "Copying is not available here: the digest is selected, press Ctrl+C.";
}

view.form.addEventListener("submit", (event) => {
  event.preventDefault();
  start();
});
view.stop.addEventListener("click", stop);
view.copy.addEventListener("click", copyDigest);

// Requests of the web APIs the page uses, with their envelope checked.
import { fetchAnswer } from "./fetch_answer.js";

const ENTRY = "webapi/entry.cgi";

// The server answered, with an error code the page can explain (null: no code in the answer).
export class RequestFailed extends Error {
  constructor(code, detail) {
    super(detail);
    this.code = code;
  }
}

// No usable answer came back: the network, the web server or an unreadable answer; worth trying again.
export class NoAnswer extends Error {}

// The front refused the request as one over the user's share of it (HTTP 503); try again after retryAfterMs.
export class ServerBusy extends NoAnswer {
  constructor(retryAfterMs) {
    super(`The server is busy (HTTP 503); trying again in ${Math.ceil(retryAfterMs / 1000)} s.`);
    this.retryAfterMs = retryAfterMs;
  }
}

// Retry-After in seconds (a date counts as the shortest pause), kept within 0.5 to 30 s.
function retryAfterMs(header) {
  const seconds = Number.parseInt(header ?? "", 10);
  return Math.min(30_000, Math.max(500, Number.isFinite(seconds) ? seconds * 1000 : 0));
}

function readEnvelope({ status, body }) {
  if (body === null || typeof body !== "object" || typeof body.success !== "boolean") {
    throw new NoAnswer(`The server's answer could not be read (HTTP ${status}).`);
  }
  if (!body.success) {
    const code = body.error && Number.isInteger(body.error.code) ? body.error.code : null;
    throw new RequestFailed(code, `The server reported a failure without a code (HTTP ${status}).`);
  }
  return body.data ?? {};
}

// The requests go through a worker of their own (request_worker.js); the answers come back read.
// Where no worker can run, or it failed, they are sent from here.
let worker = null;
let workerFailed = typeof Worker !== "function";
let lastId = 0;
const waiting = new Map();

function requestWorker() {
  if (worker === null) {
    worker = new Worker(new URL("./request_worker.js", import.meta.url), { type: "module" });
    worker.onmessage = ({ data }) => {
      const settle = waiting.get(data.id);
      waiting.delete(data.id);
      settle?.(data);
    };
    worker.onerror = () => {
      workerFailed = true;
      for (const settle of waiting.values()) settle({ failure: "the page's request worker failed" });
      waiting.clear();
    };
  }
  return worker;
}

function answerThroughWorker(url, init, timeoutMs, signal) {
  const id = ++lastId;
  const sender = requestWorker();
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    sender.postMessage({ id, url, init, timeoutMs });
    signal?.addEventListener("abort", () => sender.postMessage({ abort: id }), { once: true });
  });
}

// {status, retryAfter, body} of the answer; a request without one throws NoAnswer.
async function answerOf(path, init, timeoutMs, signal) {
  signal?.throwIfAborted();
  const url = new URL(path, document.baseURI).href;
  let answer;
  try {
    answer = workerFailed
      ? await fetchAnswer(url, init, timeoutMs, signal)
      : await answerThroughWorker(url, init, timeoutMs, signal);
  } catch (error) {
    answer = { failure: error.message };
  }
  if (answer.failure !== undefined) throw new NoAnswer(`No answer from the server (${answer.failure}).`);
  return answer;
}

// rawParams: a parameter's bytes, percent-encoded one by one, for names that are not UTF-8.
async function call(api, version, method, params, { post = false, timeoutMs = 0, signal = null, rawParams = {} } = {}) {
  const encoded = Object.entries(rawParams).map(([name, raw]) => `&${name}=${percentEncodeBytes(raw)}`);
  const form = `${new URLSearchParams({ api, version, method, ...params })}${encoded.join("")}`;
  const init = { cache: "no-store", headers: { Accept: "application/json" } };
  let url = ENTRY;
  if (post) {
    // A string body is sent as text/plain unless told otherwise; the worker gets the form as a string.
    init.method = "POST";
    init.headers["Content-Type"] = "application/x-www-form-urlencoded";
    init.body = form;
  } else {
    url += `?${form}`;
  }
  const answer = await answerOf(url, init, timeoutMs, signal);
  if (answer.status === 503) throw new ServerBusy(retryAfterMs(answer.retryAfter));
  return readEnvelope(answer);
}

function percentEncodeBytes(raw) {
  return Array.from(raw, (byte) => `%${byte.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`).join("");
}

// A JSON array of one string of these bytes (one character per byte): only the quote, the backslash and
// the control characters are escaped, every other byte stays itself, so bytes that are not UTF-8 come through.
function jsonArrayOfBytes(raw) {
  const escaped = Array.from(raw, (byte) => {
    const code = byte.charCodeAt(0);
    if (byte === '"' || byte === "\\") return `\\${byte}`;
    return code < 0x20 ? `\\u${code.toString(16).padStart(4, "0")}` : byte;
  });
  return `["${escaped.join("")}"]`;
}

const MD5 = ["ZUVO.Tarnel.MD5", "2"];
const BROWSE = ["ZUVO.Tarnel.Browse", "1"];

// A poll that hangs (a stopped web server) counts as no answer after this long.
const POLL_TIMEOUT_MS = 15_000;

export const md5Api = {
  // An array of one path keeps commas in the path intact; a path that is not UTF-8 goes as such an array
  // of its bytes (version 1 would split it at its commas and drop the empty pieces).
  start: (path, pathBytes) =>
    pathBytes === undefined
      ? call(...MD5, "start", { file_path: JSON.stringify([path]) }, { post: true })
      : call(...MD5, "start", {}, { post: true, rawParams: { file_path: jsonArrayOfBytes(atob(pathBytes)) } }),
  // waitMs > 0: the server may hold an unfinished answer that long; signal: to let go of a held answer.
  status: (taskId, { waitMs = 0, signal = null } = {}) =>
    call(...MD5, "status", waitMs > 0 ? { taskid: taskId, wait: String(waitMs) } : { taskid: taskId }, {
      timeoutMs: POLL_TIMEOUT_MS + waitMs,
      signal,
    }),
  stop: (taskId) => call(...MD5, "stop", { taskid: taskId }, { post: true, timeoutMs: POLL_TIMEOUT_MS }),
};

export const browseApi = {
  shares: () => call(...BROWSE, "shares", {}),
  folder: (path, offset, limit, pathBytes) => {
    const window = { offset: String(offset), limit: String(limit) };
    return pathBytes === undefined
      ? call(...BROWSE, "folder", { path, ...window })
      : call(...BROWSE, "folder", window, { rawParams: { path: atob(pathBytes) } });
  },
  read: (path, pathBytes) =>
    pathBytes === undefined
      ? call(...BROWSE, "read", { path })
      : call(...BROWSE, "read", {}, { rawParams: { path: atob(pathBytes) } }),
};

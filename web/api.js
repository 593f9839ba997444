// Requests of the web APIs the page uses, with their envelope checked.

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

async function readEnvelope(response) {
  let envelope;
  try {
    envelope = await response.json();
  } catch {
    envelope = null;
  }
  if (envelope === null || typeof envelope !== "object" || typeof envelope.success !== "boolean") {
    throw new NoAnswer(`The server's answer could not be read (HTTP ${response.status}).`);
  }
  if (!envelope.success) {
    const code = envelope.error && Number.isInteger(envelope.error.code) ? envelope.error.code : null;
    throw new RequestFailed(code, `The server reported a failure without a code (HTTP ${response.status}).`);
  }
  return envelope.data ?? {};
}

// rawParams: a parameter's bytes, percent-encoded one by one, for names that are not UTF-8.
async function call(api, version, method, params, { post = false, timeoutMs = 0, rawParams = {} } = {}) {
  const encoded = Object.entries(rawParams).map(([name, raw]) => `&${name}=${percentEncodeBytes(raw)}`);
  const form = `${new URLSearchParams({ api, version, method, ...params })}${encoded.join("")}`;
  const options = { cache: "no-store", headers: { Accept: "application/json" } };
  let url = ENTRY;
  if (post) {
    options.method = "POST";
    options.headers["Content-Type"] = "application/x-www-form-urlencoded";
    options.body = form;
  } else {
    url += `?${form}`;
  }
  if (timeoutMs > 0) options.signal = AbortSignal.timeout(timeoutMs);
  let response;
  try {
    response = await fetch(url, options);
  } catch (error) {
    throw new NoAnswer(`No answer from the server (${error.message}).`);
  }
  try {
    return await readEnvelope(response);
  } catch (error) {
    if (error instanceof RequestFailed || error instanceof NoAnswer) throw error;
    throw new NoAnswer(`No answer from the server (${error.message}).`);
  }
}

function percentEncodeBytes(raw) {
  return Array.from(raw, (byte) => `%${byte.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`).join("");
}

const MD5 = ["ZUVO.Tarnel.MD5", "2"];
const BROWSE = ["ZUVO.Tarnel.Browse", "1"];

// A poll that hangs (a stopped web server) counts as no answer after this long.
const POLL_TIMEOUT_MS = 15_000;

export const md5Api = {
  // An array of one path keeps commas in the path intact; a path that is not UTF-8 goes as its bytes in
  // version 1's file_path, which a JSON text cannot carry.
  start: (path, pathBytes) =>
    pathBytes === undefined
      ? call(...MD5, "start", { file_path: JSON.stringify([path]) }, { post: true })
      : call("ZUVO.Tarnel.MD5", "1", "start", {}, { post: true, rawParams: { file_path: atob(pathBytes) } }),
  status: (taskId) => call(...MD5, "status", { taskid: taskId }, { timeoutMs: POLL_TIMEOUT_MS }),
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

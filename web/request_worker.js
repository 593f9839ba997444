// Sends the page's requests off its main thread: at thousands of requests, each fetch's own work
// there kept the page busy. A message {id, url, init, timeoutMs} is answered by {id, status,
// retryAfter, body} (body: the answer's JSON, or null when it is none) or {id, failure}; {abort: id}
// lets go of a request still open.
const open = new Map();

async function send({ id, url, init, timeoutMs }) {
  const controller = new AbortController();
  open.set(id, controller);
  const signals = [controller.signal, timeoutMs > 0 ? AbortSignal.timeout(timeoutMs) : null].filter(Boolean);
  try {
    const response = await fetch(url, { ...init, signal: AbortSignal.any(signals) });
    let body;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    postMessage({ id, status: response.status, retryAfter: response.headers.get("Retry-After"), body });
  } catch (error) {
    postMessage({ id, failure: error.message });
  } finally {
    open.delete(id);
  }
}

onmessage = ({ data }) => {
  if (data.abort !== undefined) open.get(data.abort)?.abort();
  else send(data);
};

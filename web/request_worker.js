// Sends the page's requests off its main thread: at thousands of requests, each fetch's own work
// there kept the page busy. A message {id, url, init, timeoutMs} is answered by {id, status,
// retryAfter, body} or {id, failure}; {abort: id} lets go of a request still open.
import { fetchAnswer } from "./fetch_answer.js";

const open = new Map();

async function send({ id, url, init, timeoutMs }) {
  const controller = new AbortController();
  open.set(id, controller);
  try {
    postMessage({ id, ...(await fetchAnswer(url, init, timeoutMs, controller.signal)) });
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

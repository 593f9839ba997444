// One request and its answer read: {status, retryAfter, body}, body the answer's JSON or null when
// it is none. A request that gets no answer throws the fetch's own error.
export async function fetchAnswer(url, init, timeoutMs, signal = null) {
  const signals = [signal, timeoutMs > 0 ? AbortSignal.timeout(timeoutMs) : null].filter(Boolean);
  const response = await fetch(url, signals.length > 0 ? { ...init, signal: AbortSignal.any(signals) } : init);
  let body;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  return { status: response.status, retryAfter: response.headers.get("Retry-After"), body };
}

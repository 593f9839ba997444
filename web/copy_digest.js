// Puts the text of an element on the clipboard; the line that tells the user how it went.
// Without the clipboard API (pages served over plain http to another host) the old copy command is used.
export async function copyText(element) {
  try {
    await navigator.clipboard.writeText(element.textContent);
    return "Copied.";
  } catch {
    // falls through to the selection below
  }
  const range = document.createRange();
  range.selectNodeContents(element);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch {
    copied = false;
  }
  return copied ? "Copied." : "Copying is not available here: the digest is selected, press Ctrl+C.";
}

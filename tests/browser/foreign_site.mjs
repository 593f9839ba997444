// A second small web server: another origin whose pages send the logged-in browser to the MD5 API.
import http from "node:http";

function attackPage(title, body) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body>${body}</body></html>`;
}

// Pages that start a calculation of filePath on the server at target, as soon as they load.
function pages(target, filePath) {
  const entry = new URL("webapi/entry.cgi", target);
  const start = { api: "ZUVO.Tarnel.MD5", version: "2", method: "start", file_path: JSON.stringify([filePath]) };
  const fields = Object.entries(start)
    .map(([name, value]) => `<input type="hidden" name="${name}" value='${value}'>`)
    .join("");
  const startUrl = `${entry}?${new URLSearchParams(start)}`;
  return {
    "/form-post": attackPage(
      "form",
      `<form method="post" action="${entry}">${fields}</form><script>document.forms[0].submit();</script>`,
    ),
    "/navigate": attackPage("navigate", `<script>location.href = ${JSON.stringify(startUrl)};</script>`),
  };
}

// Serves the pages on 127.0.0.1 at a free port; its port and a stop function.
export async function startForeignSite(target, filePath) {
  const served = pages(target, filePath);
  const server = http.createServer((request, response) => {
    const page = served[new URL(request.url, "http://x").pathname];
    response.writeHead(page ? 200 : 404, { "Content-Type": "text/html; charset=utf-8" });
    response.end(page ?? "");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    paths: Object.keys(served),
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

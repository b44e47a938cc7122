// A client on Node's own HTTP parser: asks the proxy at argv[2]:argv[3] for
// the URL argv[4] and prints one JSON line: the status, the header list and
// the body (base64) it parsed, or the parse error.
"use strict";
const http = require("http");

const [proxyHost, proxyPort, url] = process.argv.slice(2);
const request = http.request({ host: proxyHost, port: Number(proxyPort), path: url,
                               headers: { Host: new URL(url).host }, agent: false });
request.on("response", (response) => {
  const chunks = [];
  response.on("data", (chunk) => chunks.push(chunk));
  response.on("end", () => {
    process.stdout.write(JSON.stringify({
      status: response.statusCode, headers: response.rawHeaders,
      body: Buffer.concat(chunks).toString("base64"),
    }) + "\n");
  });
  response.on("error", (error) => {
    process.stdout.write(JSON.stringify({ error: error.code || String(error) }) + "\n");
  });
});
request.on("error", (error) => {
  process.stdout.write(JSON.stringify({ error: error.code || String(error) }) + "\n");
});
request.setTimeout(10000, () => request.destroy(new Error("timeout")));
request.end();

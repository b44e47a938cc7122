// An origin on Node's own HTTP parser (strict, as Node ships it). For every
// connection it prints one JSON line when the connection closes: the bytes
// it received, each request it parsed (method, target, header list, body
// in base64) and each parse error. It answers each request with "ok", or
// with "echo" as its argument with what it read of the request as JSON
// (method, target, Host, body in base64).
"use strict";
const http = require("http");

let next = 0;
const server = http.createServer((request, response) => {
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    request.socket.record.requests.push({
      method: request.method,
      target: request.url,
      headers: request.rawHeaders,
      body: Buffer.concat(chunks).toString("base64"),
    });
    const record = request.socket.record.requests.at(-1);
    const answer = process.argv[2] === "echo"
      ? JSON.stringify({ method: record.method, target: record.target,
                         host: request.headers.host || "", body: record.body })
      : "ok";
    response.writeHead(200, { "Content-Length": String(Buffer.byteLength(answer)) });
    response.end(answer);
  });
});
server.on("connection", (socket) => {
  const record = { connection: ++next, bytes: 0, requests: [], errors: [] };
  socket.record = record;
  socket.on("data", (chunk) => { record.bytes += chunk.length; });
  socket.on("close", () => process.stdout.write(JSON.stringify(record) + "\n"));
});
server.on("clientError", (error, socket) => {
  socket.record.errors.push(error.code || String(error));
  socket.destroy();
});
server.keepAliveTimeout = 5000;
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + "\n");
});

#!/usr/bin/python3
# A CGI program for apache2 and lighttpd: answers with what the server read
# of the request (method, target, Host, body in base64) as one JSON object,
# and appends the same line to invocations.log beside the copy that runs.
import base64
import json
import os
import sys

body = sys.stdin.buffer.read()
record = {
    "method": os.environ.get("REQUEST_METHOD", ""),
    "target": os.environ.get("REQUEST_URI", ""),
    "host": os.environ.get("HTTP_HOST", ""),
    "body": base64.b64encode(body).decode(),
}
line = json.dumps(record)
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "invocations.log"), "a") as log:
    log.write(line + "\n")
sys.stdout.write("Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                 % (len(line), line))

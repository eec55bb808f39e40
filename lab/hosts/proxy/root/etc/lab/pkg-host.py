#!/usr/bin/python3
"""Package host of the lab: serves the files of one folder over HTTP.

  GET /pkg/NAME    the file NAME of the folder (exact name after URL decoding; no sub-folders);
                   with ?rate=N sent at about N bytes a second (a slow download)
  GET /pkg/cut-N/NAME  the file NAME with its whole length announced, its first N bytes sent, then
                   the connection closed (a download cut half-way, under the file's own name)
  GET /pkg/        an HTML index of the folder (not an archive)
  GET /pkg/stall   headers of a large archive, then nothing for an hour
  anything else    404
Requests are logged to /var/log/pkg-host.log.
"""
import html
import http.server
import os
import sys
import time
import urllib.parse

ADDRESS, PORT, FOLDER = sys.argv[1], int(sys.argv[2]), sys.argv[3]
LOG = "/var/log/pkg-host.log"
STALL_SECONDS = 3600


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "pkg-host/1.0"

    def log_message(self, fmt, *args):
        with open(LOG, "a") as f:
            f.write("%s %s %s\n" % (time.strftime("%Y-%m-%d %H:%M:%S"), self.client_address[0],
                                    fmt % args))

    def head(self, status, kind, length):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def send(self, status, kind, data, body, rate=0, cut=-1):
        self.head(status, kind, len(data))
        if not body:
            return
        if cut >= 0:
            self.wfile.write(data[:cut])
            self.wfile.flush()
            self.close_connection = True
            return
        if rate <= 0:
            self.wfile.write(data)
            return
        step = max(1, rate // 10)  # a tenth of a second's worth at a time
        for at in range(0, len(data), step):
            self.wfile.write(data[at:at + step])
            self.wfile.flush()
            time.sleep(0.1)

    def do_HEAD(self):
        self.serve(False)

    def do_GET(self):
        self.serve(True)

    def serve(self, body):
        split = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(split.path)
        cut = -1
        try:
            rate = int(urllib.parse.parse_qs(split.query).get("rate", ["0"])[0])
        except ValueError:
            rate = 0
        if path == "/pkg/stall":
            self.head(200, "application/gzip", 64 << 20)
            self.wfile.flush()
            if body:
                time.sleep(STALL_SECONDS)
            return
        if path == "/pkg/":
            items = "".join('<li><a href="%s">%s</a></li>' % (
                html.escape(urllib.parse.quote(n)), html.escape(n)) for n in sorted(os.listdir(FOLDER)))
            page = "<html><body><h1>/pkg/</h1><ul>%s</ul></body></html>\n" % items
            return self.send(200, "text/html; charset=utf-8", page.encode(), body)
        if path.startswith("/pkg/cut-") and "/" in path[len("/pkg/cut-"):]:
            count, rest = path[len("/pkg/cut-"):].split("/", 1)
            try:
                cut = int(count)
            except ValueError:
                cut = -1
            path = "/pkg/" + rest
        name = path[len("/pkg/"):] if path.startswith("/pkg/") else None
        if name and name in os.listdir(FOLDER) and os.path.isfile(os.path.join(FOLDER, name)):
            with open(os.path.join(FOLDER, name), "rb") as f:
                data = f.read()
            return self.send(200, "application/gzip", data, body, rate, cut)
        self.send(404, "text/plain", b"not found\n", body)


server = http.server.ThreadingHTTPServer((ADDRESS, PORT), Handler)
server.daemon_threads = True
open("/run/lab/pkg-host.ready", "w").close()
server.serve_forever()

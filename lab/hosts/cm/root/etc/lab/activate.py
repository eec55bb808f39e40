#!/usr/bin/python3
"""Activation endpoint of the cluster manager (lab stand-in).

GET /activate?sn=<prefix>&code=<code>
  403  the code is not the region's authorisation code (qv_dm.cluster_region.auth_code)
  404  no configuration file /home/clusters/<region>/<prefix>.ini (region = text before
       "-pbxhub-"), or a prefix that cannot name such a file
  200  the file's bytes; the server's row in qv_dm.cluster_server_node is added (or its
       address updated) with ip = the file's local_ip

The database is asked with the real client (/usr/bin/mariadb) and the lab's root option file.
Every request is logged to /var/log/lab-activate.log.
"""
import http.server
import os
import re
import subprocess
import sys
import time
import urllib.parse

ADDRESS, PORT = sys.argv[1], int(sys.argv[2])
CLUSTERS = "/home/clusters"
CLIENT = ["/usr/bin/mariadb", "--defaults-extra-file=/etc/lab/db-root.cnf", "-N", "-B", "-r"]
LOG = "/var/log/lab-activate.log"


def sql(statement):
    """Runs one statement with the database client; its output, or None on failure."""
    done = subprocess.run(CLIENT + ["-e", statement], capture_output=True, timeout=30)
    if done.returncode != 0:
        log("database: " + done.stderr.decode(errors="replace").strip())
        return None
    return done.stdout.decode()


def literal(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "''") + "'"


def log(line):
    with open(LOG, "a") as f:
        f.write(time.strftime("%Y-%m-%d %H:%M:%S ") + line + "\n")


def setting(text, key):
    """Value of KEY=... in an ini text: up to a blank or "#"."""
    for line in text.splitlines():
        if line.startswith(key + "="):
            return re.split(r"[\s#]", line[len(key) + 1:], maxsplit=1)[0]
    return ""


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "cluster-activate/1.0"

    def log_message(self, fmt, *args):
        log("%s %s" % (self.client_address[0], fmt % args))

    def answer(self, status, body, kind="text/plain; charset=utf-8"):
        data = body if isinstance(body, bytes) else (body + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/activate":
            return self.answer(404, "not found")
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        sn = query.get("sn", [""])[0]
        code = query.get("code", [""])[0]
        log("activate sn=%r code=%r" % (sn, code))

        codes = sql("SELECT HEX(auth_code) FROM qv_dm.cluster_region WHERE auth_code IS NOT NULL")
        if codes is None:
            return self.answer(500, "database not available")
        if code == "" or code.encode().hex().upper() not in codes.split():
            return self.answer(403, "authorization code refused")

        region, sep, _ = sn.partition("-pbxhub-")
        if not sep or not region or "/" in sn or sn.startswith(".") or region.startswith("."):
            return self.answer(404, "no configuration for this server")
        path = os.path.join(CLUSTERS, region, sn + ".ini")
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return self.answer(404, "no configuration for this server")

        text = data.decode(errors="replace")
        ip = setting(text, "local_ip")
        kind = setting(text, "server_kind") or "pbxhub"
        cluster = setting(text, "server_cluster_name")
        done = sql(
            "DELETE FROM qv_dm.cluster_server_node WHERE name = %s; "
            "INSERT INTO qv_dm.cluster_server_node (name, server_kind, ip, domains, cluster_name) "
            "VALUES (%s, %s, %s, '', %s)"
            % (literal(sn), literal(sn), literal(kind), literal(ip), literal(cluster)))
        if done is None:
            return self.answer(500, "database not available")
        log("registered %s ip=%s" % (sn, ip))
        self.answer(200, data, "application/octet-stream")


server = http.server.ThreadingHTTPServer((ADDRESS, PORT), Handler)
server.daemon_threads = True
open("/run/lab/activate.ready", "w").close()
server.serve_forever()

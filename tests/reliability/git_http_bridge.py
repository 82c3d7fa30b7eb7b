#!/usr/bin/env python3
"""A small smart-HTTP git server for the reliability tests.

Serves the bare repositories below --root through `git http-backend` (run as a CGI program, one
process per request) on 127.0.0.1:--port. Request bodies are passed on unchanged, with
Content-Encoding given to http-backend, which decodes gzip itself; a chunked body is decoded
here, since a CGI program gets its body with a length.

--mode backend   every request goes to git http-backend (the default)
--mode deny      every request is answered 401 with `WWW-Authenticate: Basic realm="x"`
--mode not-found every request is answered 404 with the text a hosting service sends for a
                 repository that does not exist ("Repository not found.")

Only the standard library is used.
"""

import argparse
import http.server
import os
import subprocess
import sys
import urllib.parse


def read_chunked(stream):
    body = bytearray()
    while True:
        size_line = stream.readline()
        if not size_line:
            raise ValueError("chunked body ends early")
        size = int(size_line.split(b";", 1)[0].strip(), 16)
        if size == 0:
            # Trailer fields, up to an empty line.
            while stream.readline() not in (b"\r\n", b"\n", b""):
                pass
            return bytes(body)
        body += stream.read(size)
        stream.readline()  # the CRLF after the chunk


def make_handler(root, mode):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            sys.stderr.write("bridge: " + (fmt % args) + "\n")

        def reply(self, status, headers, body):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def read_body(self):
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                return read_chunked(self.rfile)
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def handle_any(self):
            body = self.read_body() if self.command == "POST" else b""
            if mode == "deny":
                self.reply(401, [("WWW-Authenticate", 'Basic realm="x"'),
                                 ("Content-Type", "text/plain")], b"Authentication required.\n")
                return
            if mode == "not-found":
                self.reply(404, [("Content-Type", "text/plain")], b"Repository not found.\n")
                return
            path, _, query = self.path.partition("?")
            env = dict(os.environ)
            env.update({
                "GATEWAY_INTERFACE": "CGI/1.1",
                "SERVER_PROTOCOL": "HTTP/1.1",
                "SERVER_NAME": "127.0.0.1",
                "SERVER_PORT": str(self.server.server_address[1]),
                "REQUEST_METHOD": self.command,
                "PATH_INFO": urllib.parse.unquote(path),
                "QUERY_STRING": query,
                "CONTENT_TYPE": self.headers.get("Content-Type", ""),
                "CONTENT_LENGTH": str(len(body)),
                "REMOTE_ADDR": self.client_address[0],
                "REMOTE_USER": "tester",
                "GIT_PROJECT_ROOT": root,
                "GIT_HTTP_EXPORT_ALL": "1",
            })
            for name in ("Content-Encoding", "Git-Protocol", "Accept"):
                value = self.headers.get(name)
                if value is not None:
                    env["HTTP_" + name.upper().replace("-", "_")] = value
            done = subprocess.run(["git", "http-backend"], input=body, env=env,
                                  stdout=subprocess.PIPE, check=False)
            head, _, payload = done.stdout.partition(b"\r\n\r\n")
            if not _:
                head, _, payload = done.stdout.partition(b"\n\n")
            status = 200
            headers = []
            for line in head.decode("latin-1").splitlines():
                name, sep, value = line.partition(":")
                if not sep:
                    continue
                if name.strip().lower() == "status":
                    status = int(value.strip().split()[0])
                else:
                    headers.append((name.strip(), value.strip()))
            if done.returncode != 0 and status == 200:
                status = 500
            self.reply(status, headers, payload)

        do_GET = handle_any
        do_POST = handle_any

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", choices=("backend", "deny", "not-found"), default="backend")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port),
                                             make_handler(args.root, args.mode))
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Serves one model file over HTTPS on 127.0.0.1 for the voice-model download tests.

The path picks how the answer is framed, so one server covers every case:
  /full      Content-Length of the file, whole body
  /plus      Content-Length written with a leading "+"
  /minus     Content-Length "-1", whole body, closed after it
  /letter    Content-Length "12x", whole body, closed after it
  /huge      Content-Length past 2^64, whole body, closed after it
  /none      no Content-Length, body until the connection closes
  /short     Content-Length of the file, the connection cut halfway
  /missing   404
The server speaks HTTP/1.1 and keeps a connection open after an answer framed by its length
unless the client asks it to close; the other answers close it, which ends their bodies.
Every request path is written to the log file, one per line, before the answer.
Standard library only; run with /usr/bin/python3.
"""
import argparse
import http.server
import os
import ssl
import sys


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--model", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--log", required=True)
    args = p.parse_args()
    with open(args.model, "rb") as f:
        body = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            mode = self.path.rsplit("/", 1)[-1]
            with open(args.log, "a") as log:
                log.write(self.path + "\n")
            if mode == "missing":
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            length = {"full": str(len(body)), "short": str(len(body)), "plus": "+%d" % len(body),
                      "minus": "-1", "letter": "12x", "huge": "99999999999999999999999"}.get(mode)
            if length is not None:
                self.send_header("Content-Length", length)
            if mode not in ("full", "plus"):
                self.close_connection = True
            self.end_headers()
            data = body[: len(body) // 2] if mode == "short" else body
            step = 65536
            for at in range(0, len(data), step):
                self.wfile.write(data[at:at + step])
            self.wfile.flush()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

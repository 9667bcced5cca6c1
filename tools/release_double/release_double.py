#!/usr/bin/python3
"""A release host for tests: serves the files of one folder over TLS on 127.0.0.1.

    release_double.py ROOT CERT KEY

Listens on a free port and prints it as the first line of its output. Every request is
printed as "GET /path?query" once answered. A file's answer can be bent by its query:

    delay=MS     wait that long before answering
    status=N     answer with status N and a short text body instead of the file
    redirect=URL answer 302 with that Location
    nolength=1   send no Content-Length; the end of the body is the end of the connection
    chunk=N      send the body N bytes at a time, each pause=MS apart (default 2 ms)

Python 3 standard library only; run it with /usr/bin/python3. Ends on SIGTERM.
"""
import http.server
import os
import signal
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}
        if "delay" in query:
            time.sleep(int(query["delay"]) / 1000)
        try:
            self.answer(url.path, query)
        finally:
            print("GET " + self.path, flush=True)

    def answer(self, path, query):
        if "redirect" in query:
            self.send_response(302)
            self.send_header("Location", query["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "status" in query:
            body = ("status " + query["status"] + "\n").encode()
            self.send_response(int(query["status"]))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        file = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not file.startswith(self.root + os.sep) or not os.path.isfile(file):
            self.send_error(404)
            return
        with open(file, "rb") as f:
            body = f.read()
        no_length = query.get("nolength") == "1"
        self.send_response(200)
        self.send_header("Content-Type", "application/json" if file.endswith(".json") else "application/octet-stream")
        if no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        step = int(query.get("chunk", "0"))
        if step <= 0:
            self.wfile.write(body)
            return
        pause = int(query.get("pause", "2")) / 1000
        for start in range(0, len(body), step):
            self.wfile.write(body[start:start + step])
            self.wfile.flush()
            time.sleep(pause)


def main():
    root, cert, key = sys.argv[1:4]
    Handler.root = os.path.realpath(root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

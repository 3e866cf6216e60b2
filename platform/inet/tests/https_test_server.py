"""HTTPS test server for the Internet layer and the request sender.

Prints the port it listens on, then serves until killed. Routes:
  /echo                 200, JSON of method, path, headers and body
  /status/<n>           status n with a short body
  /redirect?loc=<url>   302 with that Location (and a body)
  /gzip?text=<t>        body gzip-compressed, Content-Encoding: gzip
  /gzipupper?text=<t>   the same with Content-Encoding: GZIP
  /proxyauth/always     407 every time
  /proxyauth/once/<k>   407 the first time for key k, then 200
  /utf8                 a text with multi-byte UTF-8 characters
  /big?n=<bytes>        n bytes of a repeating pattern
  /cut                  announces 1000 bytes, sends 10, closes
  /stall?after=<n>      announces 1000 bytes, sends n of them, then waits
  /silent               reads the request and never answers
"""
import gzip
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

UTF8_TEXT = "Grüße, 東京, \U0001F600 café"
seen_keys = set()
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = url.path
        if path == "/echo":
            data = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            }
            self.reply(200, json.dumps(data), {"Content-Type": "application/json", "X-Twice": "one"})
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.reply(code, "status %d" % code)
        elif path == "/redirect":
            self.reply(302, "moved", {"Location": query.get("loc", [""])[0]})
        elif path in ("/gzip", "/gzipupper"):
            text = query.get("text", ["hello"])[0]
            encoding = "gzip" if path == "/gzip" else "GZIP"
            self.reply(200, gzip.compress(text.encode("utf-8")), {"Content-Encoding": encoding})
        elif path == "/proxyauth/always":
            self.reply(407, "proxy says no", {"Proxy-Authenticate": 'Basic realm="test"'})
        elif path.startswith("/proxyauth/once/"):
            key = path[len("/proxyauth/once/"):]
            with lock:
                first = key not in seen_keys
                seen_keys.add(key)
            if first:
                self.reply(407, "proxy says no", {"Proxy-Authenticate": 'Basic realm="test"'})
            else:
                self.reply(200, "welcome")
        elif path == "/utf8":
            self.reply(200, UTF8_TEXT, {"Content-Type": "text/plain; charset=utf-8"})
        elif path == "/big":
            n = int(query.get("n", ["0"])[0])
            pattern = bytes(range(256))
            data = (pattern * (n // 256 + 1))[:n]
            self.reply(200, data)
        elif path == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * int(query.get("after", ["0"])[0]))
            self.wfile.flush()
            time.sleep(30)
            self.close_connection = True
        elif path == "/silent":
            time.sleep(30)
            self.close_connection = True
        else:
            self.reply(404, "not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

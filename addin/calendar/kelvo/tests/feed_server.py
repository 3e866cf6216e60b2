#!/usr/bin/python3
"""A feed server for the tests and the benchmark of the feed download.

Speaks just enough of the service protocol for the add-in's feed fetch (the
login and the feed's GET) and serves the feed the way a test asks for it, so
the size cap, the time limit and the speed of the download can be shown on
the real transport (TLS, gzip). Standard library and the openssl command only.

    feed_server.py serve --dir DIR [--host www.kelvane.test]
        makes DIR/cert.pem (self-signed for the host), listens on 127.0.0.1,
        prints "READY <port>" and serves until killed. Each feed request reads
        DIR/mode (one line; "file" when missing):
          file [plain]      DIR/feed.xml, gzip-compressed when the client
                            accepts it (compressed once per file version),
                            as it is with "plain"
          trickle <n>       DIR/feed.xml as it is, n bytes a second
          stall             the headers, then nothing
          endless           a feed start, then entries without end, as fast
                            as the client takes them
        Every request's line is logged to DIR/requests.log.
    feed_server.py generate --out FILE --entries N [--exceptions M] [--cancelled | --mixed]
        writes a feed of N single events plus one series with M exception
        entries (cancelled occurrences with --cancelled, every other one
        with --mixed), in the service's entry format.
"""

import argparse
import gzip
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

ATOM = "http://www.w3.org/2005/Atom"
KVD = "http://schemas.kelvane.test/kvd/2005"
KELVO = "http://schemas.kelvane.test/kelvo/2005"
OPENSEARCH = "http://a9.com/-/spec/opensearch/1.1/"
NS = "xmlns='%s' xmlns:kvd='%s' xmlns:kelvo='%s'" % (ATOM, KVD, KELVO)
BASE = "https://www.kelvane.test/calendar/feeds/default/private/full/"


def entry(eid, inner, updated="2030-01-01T10:00:00.000Z", lean=False, status="confirmed"):
    if lean:  # an exception entry: what moved, no texts of its own
        return ("<entry><id>%s%s</id><updated>%s</updated><title type='text'>Stand-up</title>"
                "<link rel='edit' type='application/atom+xml' href='%s%s/1'/>"
                "<kelvo:uid value='series@kelvane-calendar.test'/>%s"
                "<kvd:eventStatus value='%s#event.%s'/><kelvo:sequence value='0'/></entry>"
                % (BASE, eid, updated, BASE, eid, inner, KVD, status))
    return ("<entry><id>%s%s</id><updated>%s</updated>"
            "<category scheme='%s#kind' term='%s#event'/><title type='text'>Event %s</title>"
            "<content type='text'>Planning notes for the quarter: agenda, budget, people to ask.</content>"
            "<link rel='self' type='application/atom+xml' href='%s%s'/>"
            "<link rel='edit' type='application/atom+xml' href='%s%s/1'/>"
            "<kvd:where valueString='Room 4, Harbour Street'/>"
            "<kelvo:uid value='%s@kelvane-calendar.test'/>%s"
            "<kvd:transparency value='%s#event.opaque'/><kvd:eventStatus value='%s#event.confirmed'/>"
            "<kelvo:sequence value='0'/></entry>"
            % (BASE, eid, updated, KVD, KVD, eid, BASE, eid, BASE, eid, eid.split("_")[0], inner, KVD, KVD))


def single(i):
    day = 1 + i % 28
    when = ("<kvd:when startTime='2030-03-%02dT09:00:00.000Z' endTime='2030-03-%02dT10:00:00.000Z'>"
            "<kvd:reminder method='alert' minutes='15'/></kvd:when>" % (day, day))
    guest = ("<kvd:who rel='%s#event.attendee' email='guest%d@example.org' valueString='Guest %d'>"
             "<kvd:attendeeStatus value='%s#event.accepted'/></kvd:who>" % (KVD, i, i, KVD))
    return entry("single%d" % i, when + guest)


def series_and_exceptions(count, status="confirmed"):
    rule = ("<kvd:recurrence>DTSTART:20300301T080000Z&#13;\nDURATION:PT900S&#13;\n"
            "RRULE:FREQ=DAILY</kvd:recurrence>")
    yield entry("series", rule)
    start = time.mktime((2030, 3, 1, 8, 0, 0, 0, 0, 0)) - time.timezone
    for i in range(count):
        t = time.gmtime(start + 86400 * i)
        stamp = time.strftime("%Y%m%dT%H%M%SZ", t)
        iso = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", t)
        moved = time.strftime("%Y-%m-%dT09:30:00.000Z", t)
        moved_end = time.strftime("%Y-%m-%dT09:45:00.000Z", t)
        inner = ("<kvd:when startTime='%s' endTime='%s'/>"
                 "<kvd:originalEvent id='series' href='%sseries'><kvd:when startTime='%s'/></kvd:originalEvent>"
                 % (moved, moved_end, BASE, iso))
        cancelled = status == "canceled" or (status == "mixed" and i % 2 == 1)
        yield entry("series_" + stamp, inner, lean=True, status="canceled" if cancelled else "confirmed")


def generate(path, entries, exceptions, status="confirmed"):
    with open(path, "w", encoding="utf-8") as f:
        f.write("<?xml version='1.0' encoding='UTF-8'?><feed %s xmlns:openSearch='%s'>" % (NS, OPENSEARCH))
        f.write("<id>%s</id><updated>2030-01-01T10:00:00.000Z</updated>" % BASE.rstrip("/"))
        f.write("<openSearch:totalResults>%d</openSearch:totalResults>"
                % (entries + (exceptions + 1 if exceptions else 0)))
        for i in range(entries):
            f.write(single(i))
        if exceptions:
            for text in series_and_exceptions(exceptions, status):
                f.write(text)
        f.write("</feed>")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    directory = None
    compressed = {}  # (mtime, size) -> gzip bytes
    lock = threading.Lock()

    def log_message(self, fmt, *args):
        with open(os.path.join(self.directory, "requests.log"), "a") as f:
            f.write("%s %s\n" % (self.command, urllib.parse.urlsplit(self.path).path))

    def send_plain(self, status, body, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.send_plain(200, b"SID=1\nAuth=feed-test-token\n", {"Content-Type": "text/plain"})

    def mode(self):
        try:
            with open(os.path.join(self.directory, "mode")) as f:
                words = f.read().split()
        except OSError:
            words = []
        return words or ["file"]

    def feed_bytes(self, gzipped):
        path = os.path.join(self.directory, "feed.xml")
        st = os.stat(path)
        if not gzipped:
            with open(path, "rb") as f:
                return f.read()
        key = (st.st_mtime_ns, st.st_size)
        with self.lock:
            if key not in self.compressed:
                with open(path, "rb") as f:
                    self.compressed.clear()
                    self.compressed[key] = gzip.compress(f.read(), compresslevel=6)
            return self.compressed[key]

    def do_GET(self):
        words = self.mode()
        try:
            if words[0] == "file":
                gzipped = "gzip" in (self.headers.get("Accept-Encoding") or "") and "plain" not in words
                body = self.feed_bytes(gzipped)
                headers = {"Content-Type": "application/atom+xml; charset=UTF-8"}
                if gzipped:
                    headers["Content-Encoding"] = "gzip"
                self.send_plain(200, body, headers)
            elif words[0] == "trickle":
                rate = max(1, int(words[1]) if len(words) > 1 else 16)
                body = self.feed_bytes(False)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.flush()
                for at in range(0, len(body), rate):
                    self.wfile.write(body[at:at + rate])
                    self.wfile.flush()
                    time.sleep(1)
            elif words[0] == "stall":
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.flush()
                time.sleep(3600)
            elif words[0] == "endless":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                self.wfile.write(("<feed %s><updated>2030-01-01T10:00:00.000Z</updated>" % NS).encode())
                block = "".join(single(i) for i in range(64)).encode()
                while True:
                    self.wfile.write(block)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True


def serve(directory, host):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + host,
                    "-addext", "subjectAltName=DNS:%s" % host],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    Handler.directory = directory
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--dir", required=True)
    s.add_argument("--host", default="www.kelvane.test")
    g = sub.add_parser("generate")
    g.add_argument("--out", required=True)
    g.add_argument("--entries", type=int, default=0)
    g.add_argument("--exceptions", type=int, default=0)
    g.add_argument("--cancelled", action="store_true", help="exception entries say the occurrence is cancelled")
    g.add_argument("--mixed", action="store_true", help="every other exception entry is a cancellation")
    args = p.parse_args()
    if args.command == "serve":
        serve(args.dir, args.host)
    else:
        generate(args.out, args.entries, args.exceptions,
                 "mixed" if args.mixed else "canceled" if args.cancelled else "confirmed")


if __name__ == "__main__":
    sys.exit(main())

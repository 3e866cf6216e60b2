#!/usr/bin/python3
"""Test stand-in for the hosted calendar service.

A small HTTPS server that speaks the service protocol the add-in uses:
account login with e-mail and password, the calendar's Atom feed (full and
"updated since"), single entries by id, and inserts, updates and deletes of
entries through their edit links, with the session parameter and the status
codes the client expects. Accounts and entries live in a JSON data file that
the server rewrites (atomically) after every change, so tests can look at it.

It is not the service: no paging, no recurrence expansion, no invitations.
Standard library only; run it with /usr/bin/python3.

    calendarservice.py --data FILE [--port 0] [--host www.kelvane.test]
                       (--certdir DIR | --cert PEM --key PEM)

With --certdir the server makes a throw-away certificate authority (ca.pem)
and a server certificate for --host and localhost there (openssl command).
Once listening it prints "READY <port>" on standard output.

Secrets (passwords, tokens, session ids) are never written to its log: the
request line is logged without its query.
"""

import argparse
import base64
import datetime
import gzip
import http.server
import json
import os
import re
import secrets
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse
import xml.etree.ElementTree as ET

ATOM = "http://www.w3.org/2005/Atom"
KVD = "http://schemas.kelvane.test/kvd/2005"
KELVO = "http://schemas.kelvane.test/kelvo/2005"
OPENSEARCH = "http://a9.com/-/spec/opensearch/1.1/"
SERVICE_MAIL_DOMAIN = "kelvane-calendar.test"
LOGIN_PATH = "/accounts/Ostrelin"
FEED_RE = re.compile(r"^/calendar/feeds/([^/]+)/private/full(?:/([^/]+)(?:/([^/]+))?)?/?$")
MAX_BODY = 4 * 1024 * 1024
MAX_RESULTS_LIMIT = 25000

ET.register_namespace("", ATOM)
ET.register_namespace("kvd", KVD)
ET.register_namespace("kelvo", KELVO)
ET.register_namespace("openSearch", OPENSEARCH)


def A(tag):
    return "{%s}%s" % (ATOM, tag)


def K(tag):
    return "{%s}%s" % (KVD, tag)


def L(tag):
    return "{%s}%s" % (KELVO, tag)


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def parse_iso(text):
    text = text.strip()
    if len(text) == 10:
        return datetime.datetime.strptime(text, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
    text = text.replace("Z", "+00:00")
    return datetime.datetime.fromisoformat(text).astimezone(datetime.timezone.utc)


def ical_suffix(start_text):
    """The exception suffix of an entry id: the original start in iCalendar form."""
    t = start_text.strip()
    if len(t) == 10:
        return t.replace("-", "")
    return parse_iso(t).strftime("%Y%m%dT%H%M%SZ")


def entry_id_for(uid, original_start):
    m = re.match(r"^(.*)@" + re.escape(SERVICE_MAIL_DOMAIN) + r"$", uid)
    if m and m.group(1):
        eid = m.group(1)
    else:
        eid = "_" + base64.b32hexencode(uid.encode("utf-8")).decode("ascii").rstrip("=").lower()
    if original_start:
        eid += "_" + ical_suffix(original_start)
    return eid


class Store:
    """Accounts, their calendars' entries, tokens and sessions."""

    def __init__(self, path, host):
        self.path = path
        self.host = host
        self.lock = threading.Lock()
        self.tokens = {}    # token -> e-mail
        self.sessions = set()
        with open(path, "r", encoding="utf-8") as f:
            data = json.load(f)
        self.accounts = {a["email"].lower(): a for a in data.get("accounts", [])}
        # e-mail -> entry id -> record {"xml": text, "version": n, "deleted": bool, "updated": iso}
        self.calendars = {email: {} for email in self.accounts}
        for email, entries in data.get("calendars", {}).items():
            email = email.lower()
            if email not in self.accounts:
                continue
            for rec in entries:
                if "id" in rec:
                    self.calendars[email][rec["id"]] = rec
                else:  # seed entry: give it what the service adds on insert
                    entry = ET.fromstring(rec["xml"])
                    eid = self._entry_id(entry)
                    self._stamp(email, eid, entry, 1, now_utc())
                    self.calendars[email][eid] = {"id": eid, "xml": xml_text(entry),
                                                  "version": 1, "deleted": bool(rec.get("deleted", False)),
                                                  "updated": entry.find(A("updated")).text}
        self.save()

    def save(self):
        data = {"accounts": list(self.accounts.values()),
                "calendars": {e: list(c.values()) for e, c in self.calendars.items()}}
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(self.path)), prefix=".data-")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)

    def feed_base(self, calendar):
        return "https://%s/calendar/feeds/%s/private/full" % (self.host, calendar)

    @staticmethod
    def _entry_id(entry):
        uid = entry.find(L("uid"))
        if uid is None or not uid.get("value"):
            raise ValueError("entry without kelvo:uid")
        original = entry.find(K("originalEvent"))
        start = None
        if original is not None:
            when = original.find(K("when"))
            if when is None or not when.get("startTime"):
                raise ValueError("originalEvent without start time")
            start = when.get("startTime")
        return entry_id_for(uid.get("value"), start)

    def _stamp(self, email, eid, entry, version, when):
        """Sets what the service owns: id, updated, links."""
        for tag in ("id", "updated", "link", "published"):
            for old in entry.findall(A(tag)):
                entry.remove(old)
        base = self.feed_base("default")
        ET.SubElement(entry, A("id")).text = base + "/" + eid
        ET.SubElement(entry, A("updated")).text = iso(when)
        ET.SubElement(entry, A("link"), {"rel": "self", "type": "application/atom+xml",
                                         "href": base + "/" + eid})
        ET.SubElement(entry, A("link"), {"rel": "edit", "type": "application/atom+xml",
                                         "href": "%s/%s/%d" % (base, eid, version)})
        if entry.find(K("eventStatus")) is None:
            ET.SubElement(entry, K("eventStatus"), {"value": KVD + "#event.confirmed"})
        if entry.find(L("sequence")) is None:
            ET.SubElement(entry, L("sequence"), {"value": "0"})

    def _set_status_cancelled(self, entry):
        st = entry.find(K("eventStatus"))
        if st is None:
            st = ET.SubElement(entry, K("eventStatus"))
        st.set("value", KVD + "#event.canceled")


def xml_text(element):
    """The element's text with carriage returns kept (as character references)."""
    return ET.tostring(element, encoding="unicode").replace("\r", "&#13;")


def entry_text(rec):
    return rec["xml"]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KelvaneStandIn/1.0"
    store = None  # set by main

    # --- plumbing -------------------------------------------------------
    def log_message(self, fmt, *args):
        # The request line without its query: the query carries the session id.
        sys.stderr.write("calendarservice: %s %s %s\n" % (self.command, urllib.parse.urlsplit(self.path).path,
                                                           args[1] if len(args) > 1 else ""))

    def send_body(self, status, body=b"", ctype="application/atom+xml; charset=UTF-8", headers=None,
                  allow_gzip=True):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if allow_gzip and body and "gzip" in (self.headers.get("Accept-Encoding") or ""):
            body = gzip.compress(body)
            self.send_header("Content-Encoding", "gzip")
        if body:
            self.send_header("Content-Type", ctype)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        n = self.headers.get("Content-Length")
        if n is None:
            return b""
        n = int(n)
        if n < 0 or n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n)

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, verb):
        try:
            parts = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
            body = self.read_body()
            if parts.path == LOGIN_PATH:
                return self.login(verb, body)
            m = FEED_RE.match(parts.path)
            if not m:
                return self.send_body(404, "Not found", "text/plain")
            email = self.authorise()
            if email is None:
                return self.send_body(401, "Token invalid", "text/plain")
            calendar, eid, version = (urllib.parse.unquote(g) if g is not None else None
                                      for g in (m.group(1), m.group(2), m.group(3)))
            if calendar not in ("default", email):
                return self.send_body(403, "Not your calendar", "text/plain")
            session = query.get("kvsessionid", [""])[0]
            with self.store.lock:
                if session not in self.store.sessions:
                    # Hand out a session the way the service does: redirect to
                    # the same address with the session parameter added.
                    session = secrets.token_hex(12)
                    self.store.sessions.add(session)
                    kept = [p for p in parts.query.split("&") if p and not p.startswith("kvsessionid=")]
                    kept.append("kvsessionid=" + session)
                    location = "https://%s%s?%s" % (self.store.host, parts.path, "&".join(kept))
                    return self.send_body(302, "", headers={"Location": location})
            show_deleted = query.get("showdeleted", [""])[0] == "true"
            with self.store.lock:
                if verb == "GET" and eid is None:
                    return self.feed(email, query)
                if verb == "GET" and version is None:
                    return self.get_entry(email, eid, show_deleted)
                if verb == "POST" and eid is None:
                    return self.insert(email, body)
                if verb == "PUT" and eid is not None:
                    return self.update(email, eid, version, body, show_deleted)
                if verb == "DELETE" and eid is not None:
                    return self.delete(email, eid, version)
            return self.send_body(405, "Method not allowed", "text/plain")
        except (ValueError, ET.ParseError) as e:
            return self.send_body(400, "Bad request: %s" % e, "text/plain")

    def authorise(self):
        auth = self.headers.get("Authorization") or ""
        prefix = "KelvaneLogin auth="
        if not auth.startswith(prefix):
            return None
        with self.store.lock:
            return self.store.tokens.get(auth[len(prefix):])

    # --- account login --------------------------------------------------
    def login(self, verb, body):
        if verb != "POST":
            return self.send_body(405, "Method not allowed", "text/plain")
        if not (self.headers.get("Content-Type") or "").startswith("application/x-www-form-urlencoded"):
            return self.send_body(400, "Error=BadRequest\n", "text/plain")
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        email = form.get("Email", [""])[0].lower()
        password = form.get("Passwd", [""])[0]
        if not email or form.get("service", [""])[0] != "cl":
            return self.send_body(400, "Error=BadRequest\n", "text/plain")
        account = self.store.accounts.get(email)
        if account is None or not secrets.compare_digest(account["password"].encode(), password.encode()):
            return self.send_body(403, "Error=BadAuthentication\n", "text/plain")
        token = secrets.token_urlsafe(24)
        with self.store.lock:
            self.store.tokens[token] = email
        text = "SID=%s\nLSID=%s\nAuth=%s\n" % (secrets.token_hex(8), secrets.token_hex(8), token)
        return self.send_body(200, text, "text/plain", allow_gzip=False)

    # --- feed and entries (store lock held) -----------------------------
    def feed(self, email, query):
        try:
            limit = int(query.get("max-results", ["25"])[0])
        except ValueError:
            return self.send_body(400, "Bad max-results", "text/plain")
        limit = max(0, min(limit, MAX_RESULTS_LIMIT))
        since = query.get("updated-min", [None])[0]
        since = parse_iso(since) if since else None
        records = []
        for rec in self.store.calendars[email].values():
            if since is None:
                if not rec["deleted"]:
                    records.append(rec)
            elif parse_iso(rec["updated"]) >= since:
                records.append(rec)  # deleted ones too: the client drops them
        records.sort(key=lambda r: r["updated"])
        records = records[:limit]
        feed = ET.Element(A("feed"))
        ET.SubElement(feed, A("id")).text = self.store.feed_base("default")
        # One second early: the client asks for "later than the feed's stamp
        # plus one second" next time, so a change in this second is not lost.
        stamp = now_utc().replace(microsecond=0) - datetime.timedelta(seconds=1)
        ET.SubElement(feed, A("updated")).text = iso(stamp)
        ET.SubElement(feed, A("title"), {"type": "text"}).text = email
        ET.SubElement(feed, "{%s}totalResults" % OPENSEARCH).text = str(len(records))
        for rec in records:
            feed.append(ET.fromstring(rec["xml"]))
        text = "<?xml version='1.0' encoding='UTF-8'?>" + xml_text(feed)
        return self.send_body(200, text)

    def get_entry(self, email, eid, show_deleted):
        rec = self.store.calendars[email].get(eid)
        if rec is None or (rec["deleted"] and not show_deleted):
            return self.send_body(404, "Entry not found", "text/plain")
        return self.send_body(200, entry_text(rec))

    def _write(self, email, eid, entry, version, deleted):
        when = now_utc()
        if deleted:
            self.store._set_status_cancelled(entry)
        self.store._stamp(email, eid, entry, version, when)
        rec = {"id": eid, "xml": xml_text(entry), "version": version,
               "deleted": deleted, "updated": iso(when)}
        self.store.calendars[email][eid] = rec
        self.store.save()
        return rec

    def insert(self, email, body):
        entry = ET.fromstring(body)
        if entry.tag != A("entry"):
            return self.send_body(400, "Not an Atom entry", "text/plain")
        eid = self.store._entry_id(entry)
        existing = self.store.calendars[email].get(eid)
        if existing is not None:
            # The UID is taken (also by a deleted entry): the client resolves it.
            return self.send_body(409, entry_text(existing))
        rec = self._write(email, eid, entry, 1, False)
        return self.send_body(201, entry_text(rec), allow_gzip=False)

    def update(self, email, eid, version, body, show_deleted):
        rec = self.store.calendars[email].get(eid)
        if rec is None or (rec["deleted"] and not show_deleted):
            return self.send_body(404, "Entry not found", "text/plain")
        if version is None or version != str(rec["version"]):
            return self.send_body(409, entry_text(rec))
        entry = ET.fromstring(body)
        if entry.tag != A("entry"):
            return self.send_body(400, "Not an Atom entry", "text/plain")
        if self.store._entry_id(entry) != eid:
            return self.send_body(400, "Entry does not match its address", "text/plain")
        # A series whose rule changes lets go of its exception entries.
        old_rule = ET.fromstring(rec["xml"]).find(K("recurrence"))
        new_rule = entry.find(K("recurrence"))
        if old_rule is not None and new_rule is not None and \
                (old_rule.text or "").replace("\r", "") != (new_rule.text or "").replace("\r", ""):
            for xid, xrec in list(self.store.calendars[email].items()):
                if xid.startswith(eid + "_") and not xrec["deleted"]:
                    self._write(email, xid, ET.fromstring(xrec["xml"]), xrec["version"] + 1, True)
        # An update brings a deleted entry back (asked for with showdeleted).
        rec = self._write(email, eid, entry, rec["version"] + 1, False)
        return self.send_body(200, entry_text(rec))

    def delete(self, email, eid, version):
        rec = self.store.calendars[email].get(eid)
        if rec is None or rec["deleted"]:
            return self.send_body(404, "Entry not found", "text/plain")
        if version is None or version != str(rec["version"]):
            return self.send_body(409, entry_text(rec))
        self._write(email, eid, ET.fromstring(rec["xml"]), rec["version"] + 1, True)
        return self.send_body(200, "", allow_gzip=False)


def make_certs(directory, host):
    os.makedirs(directory, exist_ok=True)
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, crt = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(directory, "server.ext")
    if os.path.exists(crt) and os.path.exists(key) and os.path.exists(ca):
        return crt, key
    run = lambda *a: subprocess.run(["openssl", *a], check=True, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=Calendar stand-in test authority")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + host)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s,DNS:localhost,IP:127.0.0.1\n" % host)
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt, "-days", "2",
        "-extfile", ext)
    return crt, key


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--host", default="www.kelvane.test")
    p.add_argument("--certdir")
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    if args.certdir:
        cert, key = make_certs(args.certdir, args.host)
    elif args.cert and args.key:
        cert, key = args.cert, args.key
    else:
        p.error("--certdir or --cert and --key are needed")
    Handler.store = Store(args.data, args.host)
    server = http.server.ThreadingHTTPServer((args.bind, args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("READY %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

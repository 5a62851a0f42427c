"""A local stand-in for the race tracking service, for the scraper's tests.

Usage: tractrac_server.py CERT KEY FIXTURE.json
Serves https on 127.0.0.1 (a free port, printed on the first line of standard
output) the race parameters, competitor tracks and control points that the
fixture describes, and /stats: the largest number of track downloads that ran
at once and the Referer headers seen.

Fixture: {"eventId", "raceId", "params": race document, "tracks": {uuid: spec},
"controls": [[folder, lat, lon], ...]}. A track spec is {"folders": [[name,
points], ...]}, {"status": code}, or {"close": true} (headers promising more
bytes than are sent before the connection closes).
"""
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

cert, key, fixture_path = sys.argv[1:4]
fixture = json.load(open(fixture_path))
lock = threading.Lock()
active = 0
max_active = 0
referers = []


def track_kml(folders):
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<kml xmlns="http://www.opengis.net/kml/2.2" xmlns:gx="http://www.google.com/kml/ext/2.2"><Document>']
    for name, points in folders:
        out.append("<Folder><name>%s</name><Placemark><gx:Track>" % name)
        for i in range(points):
            out.append("<when>2024-06-14T10:%02d:%02dZ</when><gx:coord>%.6f %.6f 0</gx:coord>"
                       % (i // 60 % 60, i % 60, -1.3 + i * 1e-5, 50.7 + i * 1e-5))
        out.append("</gx:Track></Placemark></Folder>")
    out.append("</Document></kml>")
    return "\n".join(out).encode()


def control_kml(controls):
    out = ['<?xml version="1.0" encoding="UTF-8"?>', '<kml xmlns="http://www.opengis.net/kml/2.2"><Document>']
    for folder, lat, lon in controls:
        out.append("<Folder><name>%s</name><Placemark><TimeStamp><when>2024-06-14T10:00:00Z</when></TimeStamp>"
                   "<Point><coordinates>%.6f,%.6f,0</coordinates></Point></Placemark></Folder>" % (folder, lon, lat))
    out.append("</Document></kml>")
    return "\n".join(out).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, length=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        global active, max_active
        url = urlparse(self.path)
        query = parse_qs(url.query)
        with lock:
            referers.append(self.headers.get("Referer", ""))
        event, race = fixture["eventId"], fixture["raceId"]
        if url.path == "/stats":
            return self.send(200, json.dumps({"maxActive": max_active, "referers": referers}).encode())
        if url.path == "/events/%s/races/%s.json" % (event, race):
            return self.send(200, json.dumps(fixture["params"]).encode())
        if url.path == "/api/v1/events/%s/exports/control_kml" % event and query.get("race_id") == [race]:
            return self.send(200, control_kml(fixture["controls"]))
        if url.path == "/api/v1/events/%s/exports/competitor_kml" % event and query.get("race_id") == [race]:
            spec = fixture["tracks"].get(query.get("competitor_id", [""])[0])
            if spec is None:
                return self.send(404, b"no such competitor")
            with lock:
                active += 1
                max_active = max(max_active, active)
            try:
                time.sleep(0.2)  # long enough for the workers to overlap
                if "status" in spec:
                    return self.send(spec["status"], b"refused")
                if spec.get("close"):
                    self.send(200, b"<?xml version=", length=100000)
                    self.close_connection = True
                    return
                return self.send(200, track_kml(spec["folders"]))
            finally:
                with lock:
                    active -= 1
        self.send(404, b"not found")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()

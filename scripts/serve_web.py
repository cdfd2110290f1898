#!/usr/bin/env python3
"""Serves the web page's static files on one address until Ctrl-C, for
`./run web`. Says where only once the port is its own: a port another
program holds gets one line saying so, and status 1.

    serve_web.py FOLDER ADDRESS PORT
"""
import functools
import http.server
import sys


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


folder, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
try:
    server = http.server.ThreadingHTTPServer((address, port), functools.partial(Quiet, directory=folder))
except OSError as error:
    sys.exit(f"cannot serve the web page at {address}:{port}: {error.strerror} "
             "(choose another port with TARNWICK_WEB_PORT)")
print(f"serving the web page at http://{address}:{port}/ (open it in Chrome, Edge or Opera; Ctrl-C stops)",
      file=sys.stderr, flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass

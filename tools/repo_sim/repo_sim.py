#!/usr/bin/env python3
"""A software-update repository over HTTPS: the peer of the update program's repository library.

Serves the files below --root as they stand (GET only, HTTP/1.0, each answer with its length; a
missing file is 404) on 127.0.0.1, with the certificate and key given. The port chosen (--port 0:
any free one) is written to --port-file once the server listens; every request's path is appended
to --log as one JSON line {"path": ...}. Runs until killed.

A repository for a source of host H, path parts P1/P2/... and component C holds below --root:
  P1/P2/.../C/latest.manifest   manifest of the latest package
  P1/P2/.../C/packages.txt      "<version>|<manifest file>|<text>" per line
  P1/P2/.../C/<x>.manifest      lines file=..., size=..., sha256=..., version=...
  P1/P2/.../C/<file>            the package files the manifests name
"""
import argparse
import http.server
import json
import os
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if self.server.request_log:
            with open(self.server.request_log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"path": self.path}) + "\n")
        super().do_GET()

    def list_directory(self, path):
        self.send_error(404)
        return None


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True, help="folder whose files are served")
    ap.add_argument("--cert", required=True, help="server certificate (PEM)")
    ap.add_argument("--key", required=True, help="its private key (PEM)")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", help="file that receives the port once listening")
    ap.add_argument("--log", help="file that receives one JSON line per request")
    args = ap.parse_args(argv)

    root = os.path.abspath(args.root)
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", args.port), lambda *a, **k: Handler(*a, directory=root, **k))
    server.daemon_threads = True
    server.request_log = args.log
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

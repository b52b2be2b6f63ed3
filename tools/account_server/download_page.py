"""A stand-in for the product web site's download notification page (standard library only).

    python3 download_page.py --cert server.pem --key server.key --status 200 --journal J.jsonl

Serves HTTPS on a free loopback port, prints "port <N>", answers every GET with the given status and
records its path and "User-Agent" in the journal (JSON lines). It ends when its standard input closes.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--journal", required=True)
    options = parser.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 - the library's name
            with lock, open(options.journal, "a") as f:
                f.write(json.dumps({"path": self.path, "user_agent": self.headers.get("User-Agent")}) + "\n")
            body = b"ok\n"
            self.send_response(options.status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.set_ciphers("DEFAULT:@SECLEVEL=1")
    ctx.load_cert_chain(options.cert, options.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)

    def end_with_input():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=end_with_input, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()

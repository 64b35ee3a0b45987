#!/usr/bin/env python3
"""A scripted application server for the tester's results tests, on loopback.

It stands in front of a real orva-appserver (--upstream) and numbers the APPCONFIG connections in the
order they arrive: the first ones (one per --delays entry) are answered by the real server after that
many milliseconds; the next --refuse ones get "403 Forbidden"; any later one is held open unanswered.
Screen connections (APPCONNECT) are relayed at once. It prints "listening 127.0.0.1:PORT", writes what
it did to --record as JSON after every APPCONFIG, and ends by itself after --lifetime seconds.
"""
import argparse
import json
import os
import socket
import sys
import threading
import time

HEADER_LIMIT = 16 * 1024


def read_header(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > HEADER_LIMIT:
            return None
    return data


def pump(source, sink):
    try:
        while True:
            chunk = source.recv(65536)
            if not chunk:
                break
            sink.sendall(chunk)
    except OSError:
        pass
    for s in (sink, source):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(conn, first_bytes, upstream):
    try:
        up = socket.create_connection(upstream, timeout=10)
        up.settimeout(None)
        up.sendall(first_bytes)
    except OSError:
        conn.close()
        return
    threading.Thread(target=pump, args=(up, conn), daemon=True).start()
    pump(conn, up)


class Script:
    def __init__(self, args):
        self.delays = [int(d) for d in args.delays.split(",") if d] if args.delays else []
        self.refuse = args.refuse
        self.upstream = args.upstream
        self.record_path = args.record
        self.lock = threading.Lock()
        self.appconfig = 0
        self.answered = []  # the delays of the APPCONFIGs answered, in ms
        self.refused = 0
        self.held = []

    def record(self):
        tmp = self.record_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"appconfig": self.appconfig, "answered_delays_ms": self.answered,
                       "refused_403": self.refused, "held": len(self.held)}, f)
        os.replace(tmp, self.record_path)

    def serve(self, conn):
        header = read_header(conn)
        if header is None:
            conn.close()
            return
        if not header.startswith(b"APPCONFIG "):
            relay(conn, header, self.upstream)
            return
        with self.lock:
            number = self.appconfig
            self.appconfig += 1
            if number < len(self.delays):
                action, delay = "answer", self.delays[number]
                self.answered.append(delay)
            elif number < len(self.delays) + self.refuse:
                action, delay = "refuse", 0
                self.refused += 1
            else:
                action, delay = "hold", 0
                self.held.append(conn)
            self.record()
        if action == "answer":
            time.sleep(delay / 1000.0)
            relay(conn, header, self.upstream)
        elif action == "refuse":
            conn.sendall(b"HTTP/1.0 403 Forbidden\r\n\r\n")
            conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--upstream", required=True, help="HOST:PORT of the real server")
    parser.add_argument("--delays", default="", help="ms before each known phone's answer, comma-separated")
    parser.add_argument("--refuse", type=int, default=0, help="APPCONFIGs refused with 403 after those")
    parser.add_argument("--record", required=True, help="JSON file of what was done")
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    host, port = args.upstream.rsplit(":", 1)
    args.upstream = (host, int(port))
    script = Script(args)
    script.record()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    # Phones released together connect at once: a short backlog would show as SYN retries (1 s, 2 s).
    listener.listen(1024)
    listener.settimeout(0.5)
    print("listening 127.0.0.1:%d" % listener.getsockname()[1], flush=True)
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=script.serve, args=(conn,), daemon=True).start()
    return 0


if __name__ == "__main__":
    sys.exit(main())

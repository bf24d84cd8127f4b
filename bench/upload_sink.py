#!/usr/bin/env python3
"""The floor of bench_upload.sh: a bare HTTP/1.1 sink on a socket.

It serves one request per connection, each connection in a thread of its
own, as many connections as come: reads
the request headers, answers "100 Continue" when the client waits for it,
reads Content-Length bytes of body into one reused buffer and drops them,
then answers 200 with an empty body and closes. No parsing of the body, no
disk: what a server that only takes the bytes off the socket costs.

    upload_sink.py PORT_FILE    (writes the port it listens on to PORT_FILE)
"""
import socket
import sys
import threading

BUFFER = 1 << 20


def serve(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        got = conn.recv(65536)
        if not got:
            return
        head += got
    header_end = head.index(b"\r\n\r\n") + 4
    lines = head[:header_end].decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    length = int(fields.get("content-length", "0"))
    if fields.get("expect", "").lower() == "100-continue":
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    left = length - (len(head) - header_end)
    buffer = bytearray(BUFFER)
    view = memoryview(buffer)
    while left > 0:
        got = conn.recv_into(view, min(left, BUFFER))
        if got == 0:
            return
        left -= got
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(sys.argv[1], "w") as out:
        out.write(str(listener.getsockname()[1]))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_and_close, args=(conn,), daemon=True).start()


def serve_and_close(conn):
    with conn:
        serve(conn)


if __name__ == "__main__":
    main()

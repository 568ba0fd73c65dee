#!/usr/bin/env python3
"""Slow web clients: COUNT connections to port 80 and COUNT to port 443 of
SERVER from the address SOURCE, each sending one byte of a request head every
2 s (the HTTPS ones never start their handshake), for SECONDS; a closed
connection is opened again. Bounded in count and time; ends by itself.

    slow_clients.py SOURCE SERVER COUNT SECONDS
"""
import socket
import sys
import time


def connect(source, server, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.bind((source, 0))
    try:
        s.connect((server, port))
    except BlockingIOError:
        pass
    return s


def main():
    source, server, count, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    head = b"GET /contact.html HTTP/1.1\r\nHost: " + server.encode() + b"\r\nX-Slow: " + b"x" * 4000
    end = time.monotonic() + seconds
    clients = [(connect(source, server, port), port, 0) for port in (80, 443) for _ in range(count)]
    while time.monotonic() < end:
        for i, (s, port, sent) in enumerate(clients):
            try:
                if port == 80:
                    s.send(head[sent:sent + 1])
                    sent += 1
                elif not s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK):
                    raise ConnectionResetError()  # closed by the server
            except BlockingIOError:
                continue
            except OSError:
                s.close()
                clients[i] = (connect(source, server, port), port, 0)
                continue
            clients[i] = (s, port, sent)
        time.sleep(2)
    for s, _, _ in clients:
        s.close()


if __name__ == "__main__":
    main()

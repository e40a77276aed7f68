#!/usr/bin/env python3
"""Holds many idle keep-alive connections to a server and reports its resident memory.

Usage: idle_connections.py HOST PORT COUNT SERVER_PID

Each connection posts one reading and reads the reply, then stays open and idle. With all of
them open it prints the server's RSS, then posts once more on every connection and counts the
replies with status 202. Prints: RSS_BEFORE_KB n, RSS_IDLE_KB n, SERVED n/COUNT.
"""
import socket
import sys

BODY = b'{"temperature_c": 21.5, "humidity_p": 40}'
REQUEST = (b"POST /temp HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n%s" % (len(BODY), BODY))


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def exchange(sock):
    """Posts one reading; True when the reply is a complete 202 on a connection left open."""
    sock.sendall(REQUEST)
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        reply += chunk
    head = reply.split(b"\r\n\r\n", 1)[0].lower()
    return reply.startswith(b"HTTP/1.1 202 ") and b"content-length: 0" in head and \
        b"connection: close" not in head


def main():
    host, port, count, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    print(f"RSS_BEFORE_KB {rss_kb(pid)}", flush=True)
    conns = []
    for _ in range(count):
        sock = socket.create_connection((host, port))
        if not exchange(sock):
            print("first exchange failed", file=sys.stderr)
            sys.exit(1)
        conns.append(sock)
    print(f"RSS_IDLE_KB {rss_kb(pid)}", flush=True)
    served = sum(1 for sock in conns if exchange(sock))
    print(f"SERVED {served}/{count}", flush=True)
    for sock in conns:
        sock.close()


if __name__ == "__main__":
    main()

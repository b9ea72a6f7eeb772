#!/usr/bin/env python3
"""Serves one file over HTTPS on 127.0.0.1 for bench/tls.sh.

  bench/tls_server.py CERT KEY FILE PORTFILE

Listens on a free loopback port and writes the port number to PORTFILE
once it listens. Every GET is answered with FILE (HTTP/1.1, a
Content-Length and Connection: close), one connection at a time, until the
process is ended.
"""
import os
import socket
import ssl
import sys

cert, key, path, portfile = sys.argv[1:5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
size = os.path.getsize(path)
with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as ls:
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(8)
    tmp = portfile + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(ls.getsockname()[1]))
    os.rename(tmp, portfile)
    while True:
        conn, _ = ls.accept()
        try:
            with ctx.wrap_socket(conn, server_side=True) as s:
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                if not request.startswith(b"GET "):
                    continue
                s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          b"Content-Length: %d\r\nConnection: close\r\n\r\n" % size)
                with open(path, "rb") as f:
                    while True:
                        block = f.read(1 << 20)
                        if not block:
                            break
                        s.sendall(block)
                try:
                    s.unwrap()
                except (OSError, ssl.SSLError):
                    pass
        except (OSError, ssl.SSLError):
            pass

"""`tessavon serve`: the explorer on one socket, with uvicorn."""

from __future__ import annotations

import errno
import os
import socket
import sys
from typing import Callable, Optional

from tessavon.web.app import LOOPBACK, Settings, create_app, load_inputs
from tessavon.web.scenarios import Limits, UserError

__all__ = ["serve"]


def _bind(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Accepted connections inherit it: a small write (the next response's headers) is not
    # held back until the client acknowledges the last one, some 40 ms on loopback.
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        sock.bind((host, port))
    except BaseException:
        sock.close()
        raise
    sock.listen(128)
    sock.set_inheritable(True)
    return sock


def serve(
    inputs: Optional[str],
    *,
    host: str = "127.0.0.1",
    port: int = 8050,
    upload_bytes: int = 64 * 2**20,
    session_seconds: float = 3600.0,
    fail: Callable[[str], int],
) -> int:
    """Serve the explorer until interrupted; returns the exit code (0, or `fail`'s)."""
    import uvicorn

    limits = Limits(upload_bytes=upload_bytes)
    served = None
    if inputs is not None:
        try:
            dataset, notes = load_inputs(inputs, inputs, limits)
        except UserError as error:
            return fail(str(error))
        for note in notes:
            print(f"tessavon: warning: {inputs}: {note}", file=sys.stderr)
        served = (os.path.basename(inputs), dataset)
    try:
        sock = _bind(host, port)
    except (socket.gaierror, UnicodeError) as error:
        return fail(
            f"--host {host}: not an address of this machine "
            f"({getattr(error, 'strerror', None) or error})"
        )
    except OSError as error:
        if error.errno == errno.EADDRINUSE:
            return fail(
                f"port {port} on {host} is in use; give another with --port (0 picks a free one)"
            )
        return fail(f"cannot listen on {host} port {port}: {error.strerror or error}")
    bound = sock.getsockname()[1]
    shown = f"[{host}]" if ":" in host else host
    print(
        f"tessavon: the scenario explorer is at http://{shown}:{bound}/ "
        f"(uploads up to {upload_bytes / 2**20:g} MB; Ctrl-C stops it)",
        flush=True,
    )
    if host in LOOPBACK or host.startswith("127."):
        print("tessavon: listening on this machine only", flush=True)
    else:
        print(
            f"tessavon: warning: listening on {host}: anyone who can reach this machine on "
            f"port {bound} can upload inputs, run projections and fits and use its "
            "processors; there is no password and the traffic is not encrypted",
            file=sys.stderr,
            flush=True,
        )

    def stopped() -> None:
        print("tessavon: stopped; every upload was removed", flush=True)

    settings = Settings(
        host=host, limits=limits, session_seconds=session_seconds, served=served, on_stop=stopped
    )
    config = uvicorn.Config(
        create_app(settings),
        log_level="warning",
        lifespan="on",
        timeout_graceful_shutdown=5,
        server_header=False,
    )
    server = uvicorn.Server(config)
    try:
        server.run(sockets=[sock])
    except KeyboardInterrupt:
        pass
    finally:
        sock.close()
    return 0

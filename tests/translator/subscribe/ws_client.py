#!/usr/bin/python3
"""A subscriber of the subscribe endpoint written with Debian's python3-websockets, a client library
the project does not contain: prints each message it receives on its own line, and how the
connection ended on standard error ("closed CODE REASON")."""

import argparse
import asyncio
import json
import sys

import websockets


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--count", type=int, default=0, help="stop after N messages")
    parser.add_argument("--idle", type=float, default=5.0, help="stop after this many quiet seconds")
    parser.add_argument("--hello", help="an options_update payload (JSON) sent once connected")
    parser.add_argument("--hello-after", type=float, default=0.0, help="seconds before the hello")
    parser.add_argument("--update", nargs=2, metavar=("AFTER", "PAYLOAD"),
                        help="an options_update payload sent after AFTER messages")
    parser.add_argument("--no-compression", action="store_true")
    args = parser.parse_args()

    def options_update(payload: str) -> str:
        return json.dumps({"type": "options_update", "payload": json.loads(payload)})

    compression = None if args.no_compression else "deflate"
    received = 0
    out = sys.stdout
    async with websockets.connect(args.url, max_size=None, compression=compression) as ws:
        if args.hello is not None:
            await asyncio.sleep(args.hello_after)
            await ws.send(options_update(args.hello))
        try:
            while args.count == 0 or received < args.count:
                message = await asyncio.wait_for(ws.recv(), args.idle)
                out.write(message + "\n")
                received += 1
                if args.update and received == int(args.update[0]):
                    out.flush()
                    await ws.send(options_update(args.update[1]))
        except asyncio.TimeoutError:
            pass
        except websockets.ConnectionClosed as closed:
            out.flush()
            print(f"closed {closed.code} {closed.reason}", file=sys.stderr)
            return
    out.flush()
    print("closed by the client", file=sys.stderr)


asyncio.run(main())

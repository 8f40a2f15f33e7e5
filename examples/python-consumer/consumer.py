#!/usr/bin/python3
"""A consumer of tarnwell's WebSocket endpoint: prints each new post's DID and text, and resumes
from the last event it handled after the connection ends.

    /usr/bin/python3 examples/python-consumer/consumer.py [URL]

URL defaults to ws://127.0.0.1:6008/subscribe?wantedCollections=app.bsky.feed.post (`make demo`
prints the one with its port). It needs the `websockets` module: Debian's python3-websockets,
which only Debian's own /usr/bin/python3 sees; another python3 (a virtualenv, pyenv, conda) needs
`python3 -m pip install websockets`.
"""
import asyncio
import json
import sys

try:
    import websockets
except ImportError:
    sys.exit(f"consumer.py: {sys.executable} has no websockets module; run it with /usr/bin/python3 "
             "(Debian's python3-websockets) or `python3 -m pip install websockets`")

DEFAULT_URL = "ws://127.0.0.1:6008/subscribe?wantedCollections=app.bsky.feed.post"


async def main(url):
    cursor = None
    separator = "&" if "?" in url else "?"
    while True:
        try:
            async with websockets.connect(url + (f"{separator}cursor={cursor}" if cursor else "")) as ws:
                async for message in ws:
                    event = json.loads(message)
                    cursor = event["time_us"]
                    if event["kind"] == "commit" and event["commit"]["operation"] == "create":
                        record = event["commit"].get("record", {})
                        print(event["did"], record.get("text", ""), flush=True)
        except (websockets.ConnectionClosed, OSError) as error:
            # The cursor keeps its place: the events at or after it come again, nothing is lost.
            print(f"consumer.py: {error}; reconnecting", file=sys.stderr)
            await asyncio.sleep(1)


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else DEFAULT_URL))
    except KeyboardInterrupt:
        pass

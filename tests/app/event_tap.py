#!/usr/bin/python3
"""Listens to the program's events like a page does, over the test transport of a test build.

  event_tap.py TRANSPORT_FILE OUT   waits for TRANSPORT_FILE ({"port", "token"}), connects, writes
                                    {"connected": true}, then one {"event", "payload"} per line.
"""
import asyncio, json, os, sys
import aiohttp

transport_file, out_path = sys.argv[1], sys.argv[2]


def write(obj):
    with open(out_path, "a") as f:
        f.write(json.dumps(obj) + "\n")


async def main():
    while not os.path.exists(transport_file) or not open(transport_file).read().strip():
        await asyncio.sleep(0.1)
    info = json.load(open(transport_file))
    url = "ws://127.0.0.1:%d/bridge?token=%s" % (info["port"], info["token"])
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(url) as ws:
            write({"connected": True})
            async for msg in ws:
                if msg.type != aiohttp.WSMsgType.TEXT:
                    break
                frame = json.loads(msg.data)
                if "event" in frame:
                    write({"event": frame["event"], "payload": frame.get("payload")})


asyncio.run(main())

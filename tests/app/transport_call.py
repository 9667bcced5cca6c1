#!/usr/bin/python3
"""Runs one command of the program over the test transport of a test build, as the page would.

  transport_call.py TRANSPORT_FILE COMMAND [ARGS_JSON]   waits for TRANSPORT_FILE ({"port", "token"}),
                                                         prints the answer frame as one JSON line;
                                                         exit 0 when the command succeeded, 1 if not.
"""
import asyncio, json, os, sys
import aiohttp

transport_file, command = sys.argv[1], sys.argv[2]
args = sys.argv[3] if len(sys.argv) > 3 else "{}"


async def main():
    while not os.path.exists(transport_file) or not open(transport_file).read().strip():
        await asyncio.sleep(0.1)
    info = json.load(open(transport_file))
    url = "ws://127.0.0.1:%d/bridge?token=%s" % (info["port"], info["token"])
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(url) as ws:
            await ws.send_str(json.dumps({"id": 1, "cmd": command, "args": args, "bytes": False}))
            async for msg in ws:
                if msg.type != aiohttp.WSMsgType.TEXT:
                    break
                frame = json.loads(msg.data)
                if frame.get("id") == 1:
                    print(json.dumps(frame))
                    return 0 if frame.get("ok") else 1
    return 1


sys.exit(asyncio.run(main()))

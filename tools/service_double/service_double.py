#!/usr/bin/python3
"""A stand-in for the BrivonBot service, for tests and benchmarks (aiohttp; run it with
/usr/bin/python3, whose modules are Debian's).

    service_double.py [--cert FILE --key FILE]

It listens on 127.0.0.1, on two ports the system picks, and prints one line on stdout:
    {"port": SERVICE_PORT, "control": CONTROL_PORT}
The service port speaks TLS with --cert/--key, plain HTTP without. The control port is always
plain HTTP; a test scripts the service and reads back what it received there.

Service routes (named for scripts and the log):
    POST /api/clipapp/pair/start   "pair_start"
    POST /api/clipapp/pair/poll    "pair_poll"
    POST /api/clipapp/unlink       "unlink"
    GET  /clipapp/ws               "ws" (the websocket)
    PUT  /upload/{name}            "put" (where the upload addresses point)
Unscripted answers: pair_start {"deviceCode":"dev-1","userCode":"ABCD-1234",
"verifyUrl":"https://brivonbot.example/link","interval":2,"expiresIn":600}; pair_poll
{"status":"pending"}; unlink {}; ws accepts and waits; put 200 once the whole body is read.

The program's requests on the websocket are answered by route too: "clipReady" with
{"t":"upload","id":ID,"url":PUT address of ID,"publicUrl":"https://clips.example/c/ID"}, "voice"
with {"t":"voiceResult","id":ID,"ok":true,"kind":"title","value":TEXT}. A scripted answer is
{"message": OBJECT (its texts "{id}", "{put}" and "{text}" filled in), "delay": SECONDS} or
{"silent": true}; "messages": [OBJECT, ...] answers with several in order.
A PUT is read whole, chunk by chunk, and logged with its size and SHA-256 (the body is not kept):
{"route":"put","method","path","headers","size","sha256","t"}. A put REPLY may add "location": URL
(with a 3xx status: a redirect).

Control routes (JSON bodies):
    POST /script {"route": R, "replies": [REPLY, ...], "default": REPLY}
        The replies answer the next requests of R in order, then the default does.
        HTTP REPLY: {"status": 200, "json": VALUE | "body": TEXT, "delay": SECONDS (put: after the body),
                     "stall": true (no answer until the client leaves),
                     "hold": NAME (put: no answer until POST /release names it),
                     "raw": TEXT (its latin-1 bytes are the whole answer; the connection then closes)}
        WS REPLY:   {"status": 101 to accept (default) or another HTTP status to refuse,
                     "delay": SECONDS before answering the upgrade, "stall": true (never answer it),
                     "mute_close": true (never answer the program's close frame),
                     "answer_close": CODE (answer the program's close frame with this code),
                     "actions": [ACTION, ...] run in order once the session is open}
        ACTION: {"text": T} {"fill": N} (a text frame of N letters) {"binary_b64": B}
                {"ping": T} {"pings": N} {"close": CODE or null (a close frame without a code)}
                {"sleep": SECONDS} {"raw_b64": B (bytes written as they are)} {"drop": true}
    POST /ws/send {"actions": [ACTION, ...]}   run now on every open websocket
    GET  /log {"http": [{"route","method","path","headers","body","t"}],
               "ws": [{"conn","headers","t","status","open","frames": [{"kind","data","code","t"}]}]}
        status: the HTTP status the upgrade got (0 while it waits).
        kinds: text, binary, ping, pong, close (code null when the frame had none).
        t: CLOCK_MONOTONIC nanoseconds (the clock of std::chrono::steady_clock).
    POST /release {"name": NAME}   lets every answer held under NAME go, and later ones at once
    POST /reset   forgets scripts, the log and open websockets' records
"""
import argparse
import asyncio
import base64
import hashlib
import json
import ssl
import sys
import time

from aiohttp import WSMsgType, web

ROUTES = {
    "/api/clipapp/pair/start": "pair_start",
    "/api/clipapp/pair/poll": "pair_poll",
    "/api/clipapp/unlink": "unlink",
}
DEFAULTS = {
    "pair_start": {"json": {"deviceCode": "dev-1", "userCode": "ABCD-1234",
                            "verifyUrl": "https://brivonbot.example/link", "interval": 2,
                            "expiresIn": 600}},
    "pair_poll": {"json": {"status": "pending"}},
    "unlink": {"json": {}},
    "ws": {},
    "put": {},
    "clipReady": {"message": {"t": "upload", "id": "{id}", "url": "{put}",
                              "publicUrl": "https://clips.example/c/{id}"}},
    "voice": {"message": {"t": "voiceResult", "id": "{id}", "ok": True, "kind": "title",
                          "value": "{text}"}},
}


def fill(value, fields):
    if isinstance(value, str):
        for key, text in fields.items():
            value = value.replace("{" + key + "}", text)
        return value
    if isinstance(value, list):
        return [fill(v, fields) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, fields) for k, v in value.items()}
    return value


class Double:
    def __init__(self):
        self.reset()
        self.holds = {}  # NAME -> asyncio.Event, set once released

    def reset(self):
        self.base = ""  # this service's own address, for the upload addresses
        self.scripts = {}
        self.http_log = []
        self.ws_log = []
        self.sockets = []  # (WebSocketResponse, transport, record) while open

    def next_reply(self, route):
        script = self.scripts.get(route)
        if script is None:
            return DEFAULTS[route]
        if script["replies"]:
            return script["replies"].pop(0)
        return script.get("default", DEFAULTS[route])

    # --- the service --------------------------------------------------------------------

    async def http_route(self, request):
        route = ROUTES.get(request.path)
        if route is None or request.method != "POST":
            return web.Response(status=404)
        body = await request.read()
        self.http_log.append({"route": route, "method": request.method, "path": request.path,
                              "headers": dict(request.headers),
                              "body": body.decode("utf-8", "replace"), "t": time.monotonic_ns()})
        reply = self.next_reply(route)
        if reply.get("delay"):
            await asyncio.sleep(reply["delay"])
        if reply.get("stall"):
            await asyncio.Event().wait()
        if "raw" in reply:
            request.transport.write(reply["raw"].encode("latin-1"))
            request.transport.close()
            raise asyncio.CancelledError()
        status = reply.get("status", 200)
        if "body" in reply:
            return web.Response(status=status, text=reply["body"], content_type="application/json")
        return web.json_response(reply.get("json", {}), status=status)

    async def put_route(self, request):
        digest = hashlib.sha256()
        size = 0
        async for chunk in request.content.iter_chunked(1 << 20):
            digest.update(chunk)
            size += len(chunk)
        self.http_log.append({"route": "put", "method": request.method, "path": request.path,
                              "headers": dict(request.headers), "size": size,
                              "sha256": digest.hexdigest(), "t": time.monotonic_ns()})
        reply = self.next_reply("put")
        if reply.get("delay"):
            await asyncio.sleep(reply["delay"])
        if reply.get("stall"):
            await asyncio.Event().wait()
        if reply.get("hold"):
            await self.held(reply["hold"]).wait()
        headers = {"Location": reply["location"]} if "location" in reply else None
        return web.Response(status=reply.get("status", 200), text=reply.get("body", ""), headers=headers)

    async def answer_request(self, ws, text):
        """The service's side of the program's clipReady and voice requests."""
        try:
            message = json.loads(text)
        except ValueError:
            return
        if not isinstance(message, dict) or message.get("t") not in ("clipReady", "voice"):
            return
        reply = self.next_reply(message["t"])
        if reply.get("silent"):
            return
        ident = message.get("id") if isinstance(message.get("id"), str) else ""
        fields = {"id": ident, "put": f"{self.base}/upload/{ident}",
                  "text": message.get("text", "") if isinstance(message.get("text"), str) else ""}
        if reply.get("delay"):
            await asyncio.sleep(reply["delay"])
        outgoing = reply["messages"] if "messages" in reply else [reply.get("message", {})]
        try:
            for m in outgoing:
                await ws.send_str(json.dumps(fill(m, fields)))
        except (ConnectionError, RuntimeError):
            pass

    async def ws_route(self, request):
        reply = self.next_reply("ws")
        record = {"conn": len(self.ws_log), "headers": dict(request.headers),
                  "t": time.monotonic_ns(), "open": False, "frames": [], "status": 0}
        self.ws_log.append(record)
        if reply.get("delay"):
            await asyncio.sleep(reply["delay"])
        if reply.get("stall"):
            await asyncio.Event().wait()
        status = reply.get("status", 101)
        record["status"] = status
        if status != 101:
            return web.Response(status=status, text="refused")
        ws = web.WebSocketResponse(autoping=False, autoclose=False, max_msg_size=0)
        await ws.prepare(request)
        record["open"] = True
        entry = (ws, request.transport, record)
        self.sockets.append(entry)
        actions = asyncio.ensure_future(self.run_actions(entry, reply.get("actions", [])))
        try:
            if await self.receive(ws, record, reply) == "closing":
                # Our own close is under way in the actions: let it finish its handshake.
                await asyncio.wait([actions], timeout=15)
        finally:
            actions.cancel()
            record["open"] = False
            if entry in self.sockets:
                self.sockets.remove(entry)
        return ws

    async def receive(self, ws, record, reply):
        while True:
            msg = await ws.receive()
            t = time.monotonic_ns()
            if msg.type == WSMsgType.TEXT:
                record["frames"].append({"kind": "text", "data": msg.data, "t": t})
                asyncio.ensure_future(self.answer_request(ws, msg.data))
            elif msg.type == WSMsgType.BINARY:
                record["frames"].append({"kind": "binary",
                                         "data": base64.b64encode(msg.data).decode(), "t": t})
            elif msg.type == WSMsgType.PING:
                record["frames"].append({"kind": "ping", "data": msg.data.decode("latin-1"), "t": t})
                await ws.pong(msg.data)
            elif msg.type == WSMsgType.PONG:
                record["frames"].append({"kind": "pong", "data": msg.data.decode("latin-1"), "t": t})
            elif msg.type == WSMsgType.CLOSE:
                record["frames"].append({"kind": "close", "code": msg.data or None, "t": t})
                if reply.get("mute_close"):
                    await asyncio.Event().wait()
                await ws.close(code=reply.get("answer_close", 1000))
                return "gone"
            elif msg.type == WSMsgType.CLOSING:
                return "closing"
            else:  # closed or an error: the connection is gone
                return "gone"

    async def run_actions(self, entry, actions):
        ws, transport, record = entry
        try:
            for action in actions:
                await self.act(ws, transport, action)
        except (ConnectionError, RuntimeError):
            pass

    async def act(self, ws, transport, action):
        if "text" in action:
            await ws.send_str(action["text"])
        elif "fill" in action:
            await ws.send_str("a" * action["fill"])
        elif "binary_b64" in action:
            await ws.send_bytes(base64.b64decode(action["binary_b64"]))
        elif "ping" in action:
            await ws.ping(action["ping"].encode())
        elif "pings" in action:
            for _ in range(action["pings"]):
                await ws.ping(b"p")
        elif "close" in action:
            if action["close"] is None:
                transport.write(b"\x88\x00")
                await asyncio.sleep(0.5)
                transport.close()
            else:
                await ws.close(code=action["close"])
        elif "sleep" in action:
            await asyncio.sleep(action["sleep"])
        elif "raw_b64" in action:
            transport.write(base64.b64decode(action["raw_b64"]))
        elif action.get("drop"):
            transport.close()

    # --- answers held until the test lets them go ----------------------------------------

    def held(self, name):
        return self.holds.setdefault(name, asyncio.Event())

    async def control_release(self, request):
        body = await request.json()
        self.held(body["name"]).set()
        return web.json_response({})

    # --- the control port ---------------------------------------------------------------

    async def control_script(self, request):
        body = await request.json()
        self.scripts[body["route"]] = {"replies": list(body.get("replies", [])),
                                       **({"default": body["default"]} if "default" in body else {})}
        return web.json_response({})

    async def control_send(self, request):
        body = await request.json()
        for ws, transport, record in list(self.sockets):
            try:
                for action in body.get("actions", []):
                    await self.act(ws, transport, action)
            except (ConnectionError, RuntimeError):
                pass
        return web.json_response({"sockets": len(self.sockets)})

    async def control_log(self, request):
        return web.json_response({"http": self.http_log, "ws": self.ws_log})

    async def control_reset(self, request):
        self.scripts = {}  # the service's own address stays
        self.http_log = []
        self.ws_log = []
        return web.json_response({})


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    double = Double()

    service = web.Application(client_max_size=64 << 20)
    service.router.add_route("*", "/clipapp/ws", double.ws_route)
    service.router.add_route("PUT", "/upload/{name}", double.put_route)
    service.router.add_route("*", "/{tail:.*}", double.http_route)
    control = web.Application(client_max_size=64 << 20)
    control.router.add_post("/script", double.control_script)
    control.router.add_post("/ws/send", double.control_send)
    control.router.add_get("/log", double.control_log)
    control.router.add_post("/reset", double.control_reset)
    control.router.add_post("/release", double.control_release)

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)
    ports = []
    for app, context in ((service, tls), (control, None)):
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
        await site.start()
        ports.append(site._server.sockets[0].getsockname()[1])
    double.base = f"{'https' if tls else 'http'}://127.0.0.1:{ports[0]}"
    print(json.dumps({"port": ports[0], "control": ports[1]}), flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

#!/usr/bin/env python3
"""A loopback stand-in for the vault service's device relay endpoint.

Usage: relay_peer.py <script.json> <log.jsonl> <port-file>

The script says what the peer does on each connection:
  {"refuse": 404}                       answer every upgrade with that status
  {"mode": "call_before_ready", "call": {...}}
  {"mode": "serve", "exp_in": 3600, "calls": [[call, ...], [call, ...]]}
      ("close_code": n closes every connection with n once ready is sent)
      connection n sends ready, then the calls of calls[n], waits for their
      results, and (but for the last connection) closes with 1011.
Every event is logged as one JSON line: upgrades, hello checks (the
signature verified with the device key of the upgrade request), results,
reauth frames and the close codes the device sent.
"""

import asyncio
import base64
import http
import json
import sys
import time

import websockets
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def canonical(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def b64d(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verifies(label, frame, pub_text):
    body = dict(frame)
    sig = body.pop("sig", "")
    try:
        Ed25519PublicKey.from_public_bytes(b64d(pub_text)).verify(
            b64d(sig), label.encode() + b"\n" + canonical(body))
        return True
    except Exception:  # noqa: BLE001 - any failure is a bad signature
        return False


def main():
    script = json.load(open(sys.argv[1]))
    log_path, port_file = sys.argv[2], sys.argv[3]
    state = {"conn": 0}

    def log(**event):
        event["t"] = time.time()
        with open(log_path, "a") as f:
            f.write(json.dumps(event) + "\n")

    async def process_request(path, headers):
        log(kind="upgrade", path=path, auth=headers.get("Authorization", ""),
            proof=bool(headers.get("ZVV-Proof")))
        if "refuse" in script:
            body = b"refused\n"
            return (http.HTTPStatus(script["refuse"]), [("Content-Length", str(len(body)))], body)
        return None

    async def echo(ws):
        async for message in ws:
            await ws.send(message)

    async def bench(ws, n):
        # One relayed "set" after another, each timed from the call to its
        # result.
        await ws.send(canonical({"v": 1, "type": "ready", "exp": int(time.time()) + 3600}).decode())
        times = []
        for i in range(script["rounds"]):
            call = dict(script["call"])
            call["call_id"] = base64.urlsafe_b64encode((n * 100000 + i + 1).to_bytes(16, "big")).decode().rstrip("=")
            call["args"] = {"name": call["args"]["name"], "value": "v%d" % i}
            start = time.perf_counter()
            await ws.send(canonical(call).decode())
            while True:
                frame = json.loads(await ws.recv())
                if frame.get("type") == "result":
                    break
            times.append(time.perf_counter() - start)
            if not frame["ok"]:
                log(kind="bench_error", code=frame["error"]["code"])
        log(kind="bench_done", times=times)
        await ws.wait_closed()

    async def handler(ws, path=None):
        path = path or getattr(ws, "path", "")
        if path == "/echo":
            await echo(ws)
            return
        n = state["conn"]
        state["conn"] += 1
        pub = ws.request_headers.get("ZVV-Device-Key", "")
        try:
            hello = json.loads(await ws.recv())
            log(kind="hello", conn=n, ok=verifies("zvv1/relay", hello, pub), tools=hello.get("tools"))
            mode = script.get("mode")
            if mode == "bench":
                await bench(ws, n)
                return
            if mode == "call_before_ready":
                await ws.send(canonical(script["call"]).decode())
                await ws.wait_closed()
                return
            exp = int(time.time()) + script.get("exp_in", 3600)
            await ws.send(canonical({"v": 1, "type": "ready", "exp": exp}).decode())
            calls = script.get("calls", [])
            mine = calls[n] if n < len(calls) else []
            for call in mine:
                await ws.send(canonical(call).decode())
            if "close_code" in script:
                await ws.close(script["close_code"], "by the service")
                return
            waiting = len(mine)
            last = n >= len(calls) - 1
            async for message in ws:
                frame = json.loads(message)
                if frame.get("type") == "result":
                    log(kind="result", conn=n, call_id=frame["call_id"], ok=frame["ok"],
                        code=frame.get("error", {}).get("code", ""),
                        signed=verifies("zvv1/relay-result", frame, pub))
                    waiting -= 1
                    if waiting == 0 and not last:
                        await ws.close(1011, "go away")
                        return
                elif frame.get("type") == "reauth":
                    log(kind="reauth", conn=n, token=frame.get("token", ""))
                    exp = int(time.time()) + script.get("exp_in", 3600)
                    await ws.send(canonical({"v": 1, "type": "ready", "exp": exp}).decode())
        finally:
            log(kind="closed", conn=n, code=ws.close_code, reason=ws.close_reason or "")

    async def run():
        async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request) as server:
            port = server.sockets[0].getsockname()[1]
            with open(port_file + ".tmp", "w") as f:
                f.write(str(port))
            import os
            os.replace(port_file + ".tmp", port_file)
            await asyncio.Future()

    asyncio.run(run())


if __name__ == "__main__":
    main()

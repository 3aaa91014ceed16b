"""Times appended activity events to their frame on an open stream.

Usage: activity_stream.py ADDR FEED COUNT RATE

Opens GET /api/activity/stream on the dashboard at ADDR and `tail -n 0 -F`
of the feed file FEED, waits until both see a warm-up event, then appends
COUNT events at RATE a second, each as one O_APPEND write of a whole line
(as the program's own writer does). Each side's reader thread notes when
the event's id first shows (an "id:" frame on the stream, the line on
tail). Prints one JSON object: the latencies of both sides in ms
(p50/p99/max) and how many events each missed.
"""

import json
import os
import socket
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone


def event_line(event_id):
    ts = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return json.dumps({"id": event_id, "ts": ts, "kind": "skill.run", "skill": "bench",
                       "runtime": "claude-code"}, separators=(",", ":")) + "\n"


def append(feed, line):
    fd = os.open(feed, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o640)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def stream_reader(addr, seen, ready, failure):
    host, port = addr.rsplit(":", 1)
    try:
        s = socket.create_connection((host, int(port)), timeout=30)
        s.sendall(f"GET /api/activity/stream HTTP/1.1\r\nHost: {addr}\r\n"
                  "Accept: text/event-stream\r\n\r\n".encode())
        f = s.makefile("rb")
        status = f.readline().decode(errors="replace")
        if " 200 " not in status:
            raise RuntimeError(f"stream answered {status.strip()!r}")
        ready.set()
        s.settimeout(None)
        for raw in f:
            line = raw.decode(errors="replace").rstrip("\r\n")
            if line.startswith("id: "):
                seen.setdefault(line[4:], time.monotonic())
    except Exception as e:  # noqa: BLE001: reported to the caller
        failure.append(str(e))
        ready.set()


def tail_reader(proc, seen):
    for raw in proc.stdout:
        try:
            event_id = json.loads(raw).get("id", "")
        except ValueError:
            continue
        seen.setdefault(event_id, time.monotonic())


def wait_seen(seen, event_id, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if event_id in seen:
            return True
        time.sleep(0.01)
    return False


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))  # ceil, counting from 1
    return ordered[int(rank) - 1]


def summary(sent, seen):
    lat = [(seen[i] - t) * 1000.0 for i, t in sent.items() if i in seen]
    return {"p50_ms": percentile(lat, 50), "p99_ms": percentile(lat, 99),
            "max_ms": max(lat) if lat else None, "missed": len(sent) - len(lat)}


def main():
    addr, feed, count, rate = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    os.makedirs(os.path.dirname(feed), exist_ok=True)
    open(feed, "a").close()
    stream_seen, tail_seen, failure = {}, {}, []
    ready = threading.Event()
    threading.Thread(target=stream_reader, args=(addr, stream_seen, ready, failure),
                     daemon=True).start()
    tail = subprocess.Popen(["tail", "-n", "0", "-F", feed], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, bufsize=0)
    threading.Thread(target=tail_reader, args=(tail, tail_seen), daemon=True).start()
    try:
        ready.wait(30)
        if failure:
            raise SystemExit(f"activity-stream: {failure[0]}")
        # The stream follows the feed from its size when the route started,
        # so warm-up events go in until both sides show one.
        for n in range(100):
            warm = f"warm-{n:03d}"
            append(feed, event_line(warm))
            if wait_seen(stream_seen, warm, 1.0) and wait_seen(tail_seen, warm, 1.0):
                break
        else:
            raise SystemExit("activity-stream: no warm-up event reached both readers")
        sent = {}
        start = time.monotonic()
        for i in range(count):
            due = start + i / rate
            time.sleep(max(0.0, due - time.monotonic()))
            event_id = f"bench-{i:05d}"
            line = event_line(event_id)
            sent[event_id] = time.monotonic()
            append(feed, line)
        last = f"bench-{count - 1:05d}"
        wait_seen(stream_seen, last, 5.0)
        wait_seen(tail_seen, last, 5.0)
        time.sleep(0.5)  # stragglers behind the last one
        print(json.dumps({"events": count, "rate": rate, "zv": summary(sent, stream_seen),
                          "tail": summary(sent, tail_seen)}))
    finally:
        tail.kill()
        tail.wait()


if __name__ == "__main__":
    main()

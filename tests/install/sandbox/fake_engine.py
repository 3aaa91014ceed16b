#!/usr/bin/env python3
"""A stand-in for the docker and podman command lines, for the sandbox tests.

Called as: fake_engine.py <argv0> <args...>, where argv0 is the wrapper the
test put on PATH (its name is the engine, its folder holds the state):

  <dir>/calls.jsonl    one JSON list per call: the arguments, and the
                       environment names the engine got
  <dir>/config.json    the answers (see ANSWERS below)
  <dir>/containers/    one JSON file per created container

It answers the commands the sandbox runs the way the engines' CLIs do, and
runs a started container's script on the host with /bin/sh (no isolation:
it shows the run's flow, not the engine's confinement).
"""
import json
import os
import signal
import subprocess
import sys

argv0 = sys.argv[1]
args = sys.argv[2:]
engine = os.path.basename(argv0)
home = os.path.dirname(os.path.abspath(argv0))

with open(os.path.join(home, "calls.jsonl"), "a") as f:
    f.write(json.dumps({"args": args, "env": sorted(os.environ.keys()),
                        "docker_config": os.environ.get("DOCKER_CONFIG", "")}) + "\n")

try:
    with open(os.path.join(home, "config.json")) as f:
        cfg = json.load(f)
except FileNotFoundError:
    cfg = {}

cdir = os.path.join(home, "containers")
os.makedirs(cdir, exist_ok=True)


def out(text="", err="", code=0):
    sys.stdout.write(text)
    sys.stderr.write(err)
    sys.stdout.flush()
    sys.stderr.flush()
    sys.exit(code)


# Global flags.
while args and (args[0] in ("--host",) or args[0].startswith("--remote")):
    args = args[2:] if args[0] == "--host" else args[1:]

key = " ".join(args[:2])
over = cfg.get("answers", {}).get(key)
if over is not None:
    if "repeat" in over:
        sys.stdout.write(over["repeat"] * over.get("times", 1))
    out(over.get("stdout", ""), over.get("stderr", ""), over.get("exit", 0))


def not_found(name):
    if engine == "docker":
        out(err="Error response from daemon: No such container: %s\n" % name, code=1)
    out(err="Error: no such container %s\n" % name, code=125)


def load(name):
    p = os.path.join(cdir, name + ".json")
    if not os.path.exists(p):
        not_found(name)
    with open(p) as f:
        return json.load(f)


def save(c):
    with open(os.path.join(cdir, c["name"] + ".json"), "w") as f:
        json.dump(c, f)


def merge(dst, src):
    for k, v in src.items():
        if isinstance(v, dict) and isinstance(dst.get(k), dict):
            merge(dst[k], v)
        else:
            dst[k] = v


def describe(c):
    a = c["args"]
    env = list(cfg.get("image_env", []))
    mounts, secopt, tmpfs, ulimits = [], [], {}, []
    user = pids = net = ""
    ro = False
    i = 0
    hc = {}
    while i < len(a):
        k = a[i]
        v = a[i + 1] if i + 1 < len(a) else ""
        if k == "--env-file":
            with open(v) as f:
                env += [l for l in f.read().split("\n") if l]
            i += 2
        elif k == "--user":
            user = v
            i += 2
        elif k == "--network":
            net = v
            i += 2
        elif k == "--pids-limit":
            pids = int(v)
            i += 2
        elif k == "--security-opt":
            secopt.append(v)
            i += 2
        elif k == "--tmpfs":
            p, _, o = v.partition(":")
            tmpfs[p] = o
            i += 2
        elif k == "--mount":
            kv = dict(x.split("=", 1) if "=" in x else (x, "") for x in v.split(","))
            mounts.append({"Type": kv["type"], "Source": kv["source"],
                           "Destination": kv["target"], "RW": "readonly" not in kv})
            i += 2
        elif k == "--read-only":
            ro = True
            i += 1
        elif k in ("--ipc", "--cgroupns", "--pid", "--uts", "--userns"):
            hc[k] = v
            i += 2
        elif k.startswith("--") and "=" not in k and k not in ("--no-healthcheck",):
            i += 2
        else:
            i += 1
    mounts.append({"Type": "tmpfs", "Source": "", "Destination": "/tmp", "RW": True})
    # The env file overrides the image's variables of the same name.
    merged = {}
    for e in env:
        merged[e.partition("=")[0]] = e
    env = list(merged.values())
    cg = "CgroupnsMode" if engine == "docker" else "CgroupMode"
    doc = {
        "Name": c["name"],
        "Config": {"Env": env, "User": user},
        "Mounts": mounts,
        "HostConfig": {
            "Privileged": False, "CapAdd": None, "SecurityOpt": secopt,
            "NetworkMode": net, "ReadonlyRootfs": ro, "PidsLimit": pids,
            "Devices": [], "Binds": None, "Tmpfs": tmpfs, "Init": False,
            "PidMode": hc.get("--pid", ""), "UTSMode": hc.get("--uts", ""),
            "IpcMode": hc.get("--ipc", ""), "UsernsMode": hc.get("--userns", ""),
            cg: hc.get("--cgroupns", ""),
        },
    }
    if engine == "podman":
        doc["Config"]["Env"] += ["container=podman", "HOSTNAME=" + c["name"][:12]]
    merge(doc, cfg.get("mutate", {}))
    return [doc] if engine == "podman" else doc


cmd = args[0] if args else ""
if key == "context inspect":
    out(cfg.get("context", "unix:///var/run/docker.sock") + "\n")
if cmd == "info":
    out(cfg.get("info", "24.0.7|linux|x86_64|[\"name=seccomp,profile=builtin\"]") + "\n")
if key == "image inspect":
    image = args[-1]
    line = cfg.get("images", {}).get(image)
    if line is None:
        out(err="Error: No such image: %s\n" % image, code=1)
    out(line + "\n")
if cmd == "ps":
    out(cfg.get("ps", ""))
if cmd == "create":
    name = args[args.index("--name") + 1]
    save({"name": name, "args": args[1:], "status": "created", "exit": 0,
          "started": "0001-01-01T00:00:00Z"})
    out(name + "\n")
if key == "container inspect":
    name = args[-1]
    fmt = args[args.index("--format") + 1]
    c = load(name)
    if fmt == "{{json .}}":
        out(json.dumps(describe(c)) + "\n")
    out("%s|%d|%s\n" % (c["status"], c["exit"], c["started"]))
if cmd == "start":
    name = args[-1]
    c = load(name)
    fail = cfg.get("start_fail")
    if fail:
        out(err=fail, code=125)
    a = c["args"]
    # The script is the first argument after the image: find the image.
    img = [x for x in a if "@sha256:" in x][-1]
    rest = a[a.index(img) + 1:]
    src = {m.split("target=")[1].split(",")[0]: m.split("source=")[1].split(",")[0]
           for m in [a[i + 1] for i in range(len(a)) if a[i] == "--mount"]}
    script = rest[0].replace("/work/pkg", src["/work/pkg"], 1)
    env = {}
    envfile = a[a.index("--env-file") + 1]
    with open(envfile) as f:
        for l in f.read().split("\n"):
            if "=" in l:
                k, _, v = l.partition("=")
                env[k] = v
    env["PATH"] = "/usr/bin:/bin"
    cmd = ["/bin/sh", script] + rest[1:]
    if "script_override" in cfg:
        cmd = ["/bin/sh", "-c", cfg["script_override"]]
    p = subprocess.Popen(cmd, env=env, cwd=src["/work/out"])
    c["status"] = "running"
    c["started"] = "2027-01-01T00:00:00.1Z"
    c["pid"] = p.pid
    save(c)
    code = p.wait()
    c = load(name)
    c["status"] = cfg.get("final_status", "exited")
    c["exit"] = code if code >= 0 else 128 - code
    save(c)
    sys.exit(0)
if cmd == "kill":
    name = args[-1]
    p = os.path.join(cdir, name + ".json")
    if os.path.exists(p):
        c = load(name)
        if c.get("pid"):
            try:
                os.kill(c["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass
    out()
if cmd == "rm":
    name = args[-1]
    p = os.path.join(cdir, name + ".json")
    if os.path.exists(p) and not cfg.get("rm_keeps"):
        os.remove(p)
    out(name + "\n")
out(err="fake engine: unknown command %r\n" % args, code=2)

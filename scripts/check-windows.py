#!/usr/bin/env python3
"""Compiles zv's Windows code for Windows, with Debian's mingw-w64 cross
compiler, and fails on any error or warning.

The Windows branches are logic tested over fakes on Linux; what calls Win32
itself never meets a Linux compiler. This pass takes every source file that
holds a `_WIN32` branch or is Windows-only by its name (`*_win32.cpp`,
`*_windows*.cpp`, `windows.cpp`) and compiles it for x86_64-w64-mingw32 with
the project's warnings as errors (a header is compiled through a one-line
file that includes it). Nothing is linked: the libraries zv links have no
Windows build here, so each is reached through its own headers, gathered
into a folder of their own, never through /usr/include, whose glibc headers
would hide every POSIX call a Windows build cannot make.

Usage: check-windows.py [--root DIR] [--compiler CXX] [--jobs N] [--list] [FILE ...]
Files default to every matching file under DIR/src; --list prints them
and compiles nothing. Exit 0 when all compile,
1 when one fails (its compiler output is printed), 2 when the compiler is
missing (scripts/setup-deps.sh installs it).
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

DEFAULT_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
COMPILER = "x86_64-w64-mingw32-g++-posix"
FLAGS = ["-std=c++20", "-Wall", "-Wextra", "-Wno-missing-field-initializers", "-Werror",
         "-fsyntax-only"]

# The headers of the libraries zv's sources include, by their names under
# /usr/include (a folder or a file). OpenSSL's configuration headers sit in
# the multiarch folder, so its folder is merged from both.
LIBRARY_HEADERS = [
    "fmt", "sodium", "sodium.h", "openssl", "zlib.h", "zconf.h", "zstd.h", "zstd_errors.h",
    "re2", "sqlite3.h", "sqlite3ext.h", "toml++", "utf8proc.h", "argon2.h", "libfyaml.h",
    "ares.h", "ares_build.h", "ares_rules.h", "ares_version.h", "ares_dns.h", "ares_nameser.h",
    "boost", "gtest", "gmock",
]
MULTIARCH = "/usr/include/x86_64-linux-gnu"

WINDOWS_NAME = re.compile(r"(_win32\.cpp|_windows[a-z_]*\.cpp|/windows\.cpp)$")
WIN32_BRANCH = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b_WIN32\b", re.M)


def windows_files(root):
    found = []
    for base, dirs, names in os.walk(os.path.join(root, "src")):
        dirs.sort()
        for name in sorted(names):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(base, name)
            rel = os.path.relpath(path, root)
            if WINDOWS_NAME.search("/" + rel):
                found.append(rel)
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                if WIN32_BRANCH.search(f.read()):
                    found.append(rel)
    return found


def library_include_dir(into):
    for name in LIBRARY_HEADERS:
        sources = [p for p in (os.path.join("/usr/include", name), os.path.join(MULTIARCH, name))
                   if os.path.exists(p)]
        if not sources:
            continue  # a test-only library this machine lacks; its includers fail loudly
        target = os.path.join(into, name)
        if len(sources) == 1:
            os.symlink(sources[0], target)
            continue
        os.makedirs(target)
        for src in sources:
            for entry in os.listdir(src):
                if not os.path.exists(os.path.join(target, entry)):
                    os.symlink(os.path.join(src, entry), os.path.join(target, entry))


def compile_one(compiler, root, includes, scratch, rel):
    source = os.path.join(root, rel)
    if rel.endswith(".h"):
        # A header alone: a file that includes it and nothing else.
        source = os.path.join(scratch, rel.replace("/", "_") + ".cpp")
        with open(source, "w", encoding="utf-8") as f:
            f.write(f'#include "{os.path.relpath(os.path.join(root, rel), os.path.join(root, "src"))}"\n')
    cmd = [compiler, *FLAGS, "-I", os.path.join(root, "src"), "-I", includes, source]
    out = subprocess.run(cmd, capture_output=True, text=True)
    return rel, out.returncode, out.stdout + out.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=DEFAULT_ROOT)
    parser.add_argument("--compiler", default=COMPILER)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    if args.list:
        print("\n".join(args.files or windows_files(root)))
        return 0
    if shutil.which(args.compiler) is None:
        print(f"check-windows: {args.compiler} is not installed (scripts/setup-deps.sh installs "
              "g++-mingw-w64-x86-64-posix)", file=sys.stderr)
        return 2
    files = args.files or windows_files(root)
    if not files:
        print("check-windows: no Windows code found under src", file=sys.stderr)
        return 1
    scratch = tempfile.mkdtemp(prefix="zv-check-windows-")
    try:
        includes = os.path.join(scratch, "include")
        os.makedirs(includes)
        library_include_dir(includes)
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            results = list(pool.map(lambda rel: compile_one(args.compiler, root, includes, scratch, rel),
                                    files))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    failed = [(rel, text) for rel, rc, text in results if rc != 0]
    for rel, text in failed:
        print(f"check-windows: {rel} does not compile for Windows:\n{text}", file=sys.stderr)
    if failed:
        print(f"check-windows: {len(failed)} of {len(files)} files failed", file=sys.stderr)
        return 1
    print(f"check-windows: {len(files)} files compile for Windows")
    return 0


if __name__ == "__main__":
    sys.exit(main())

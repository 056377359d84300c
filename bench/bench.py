#!/usr/bin/env python3
"""Runs the benchmarks on a Release build and reports the figures.

Started by bench/run.sh, which builds first. Everything runs on this machine:
the media server listens on 127.0.0.1 only.

  bench.py --build DIR [--mode full|quick|smoke] [--part all|one-shot] [--out FILE]

full: 100 KB and 5 MB JPEG images and a 50 MB MPEG-4 video, 9 repetitions;
quick: the same files, 3 repetitions; smoke: tiny files, 1 repetition.
The report (Markdown) goes to FILE, and a summary to stdout. With
--part one-shot only notification-host and the extension are measured
(sections 1 to 4); the server's sections and goals are kept from the FILE
there already is, and its header says from which run they are.
"""

import argparse
import datetime
import json
import os
import platform
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing left beside the sources
import server_bench  # noqa: E402

KB = 1024
MB = 1024 * 1024
# The device's limits: images 10 MB, videos 50 MB.
VIDEO_LIMIT = 50 * MB

# What each mode measures: (file name, size, payload type).
SIZES = {
    "full": [("image-100k.jpg", 100 * KB, "jpg"), ("image-5m.jpg", 5 * MB, "jpg"),
             ("video-50m.mp4", VIDEO_LIMIT, "mp4")],
    "smoke": [("image-16k.jpg", 16 * KB, "jpg"), ("image-64k.jpg", 64 * KB, "jpg"),
              ("video-256k.mp4", 256 * KB, "mp4")],
}
SIZES["quick"] = SIZES["full"]
REPETITIONS = {"full": 9, "quick": 3, "smoke": 1}

# Goals.
E2E_RATIO_GOALS = [1.5, 1.2, 1.02]  # host against curl, by size: 100 KB, 5 MB, 50 MB
PRIVATE_GOAL_KB = 4 * 1024     # private dirty memory of the extension
FLAT_TOLERANCE_KB = 256        # "does not grow with the file size"
WRITE_RATIO_GOAL = 1.05        # bytes written against the file size


def fail(message):
    print("bench: " + message, file=sys.stderr)
    sys.exit(1)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def human_size(size):
    if size >= MB and size % MB == 0:
        return "%d MB" % (size // MB)
    if size >= KB and size % KB == 0:
        return "%d KB" % (size // KB)
    return "%d B" % size


# ---------------------------------------------------------------------------
# Media

def jpeg_like(size, rng):
    """A JPEG marker stream: SOI, a JFIF APP0 segment, comment segments of
    padding and EOI. It passes the attachment check's signature test."""
    head = b"\xff\xd8" + b"\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    tail = b"\xff\xd9"
    out = bytearray(head)
    left = size - len(head) - len(tail)
    while left > 0:
        # A comment segment: marker, 16-bit length (itself included), body.
        body = min(left - 4, 65533)
        if 0 < left - (body + 4) < 4:
            body -= 4  # leave room for one more segment rather than a stray byte
        out += b"\xff\xfe" + (body + 2).to_bytes(2, "big") + rng.randbytes(body)
        left -= body + 4
    out += tail
    assert len(out) == size, (len(out), size)
    return bytes(out)


def mp4_like(size, rng):
    """An ISO base media file: an ftyp box and one mdat box of padding."""
    ftyp = (24).to_bytes(4, "big") + b"ftypisom" + (512).to_bytes(4, "big") + b"isomiso2"
    mdat_size = size - len(ftyp)
    return ftyp + mdat_size.to_bytes(4, "big") + b"mdat" + rng.randbytes(mdat_size - 8)


def make_media(folder, sizes):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20261218)
    for name, size, kind in sizes:
        data = mp4_like(size, rng) if kind == "mp4" else jpeg_like(size, rng)
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


# ---------------------------------------------------------------------------
# Processes

class Tools:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.bundle = os.path.join(self.build, "quillobraneNotification.appex")
        self.extension = os.path.join(self.bundle, "quillobraneNotification")
        self.host = os.path.join(self.build, "notification-host")
        self.driver = os.path.join(self.build, "bench", "qb-bench-driver")
        self.server = os.path.join(self.build, "bench", "qb-bench-server")
        self.startup = os.path.join(self.build, "bench", "qb-bench-startup")
        self.intake = os.path.join(self.build, "bench", "qb-bench-intake")
        self.serve = os.path.join(self.build, "notification-host-serve")
        self.curl = shutil.which("curl")
        for path in (self.extension, self.host, self.driver, self.server, self.startup,
                     self.intake, self.curl, self.serve, shutil.which("h2load"),
                     shutil.which("nghttpd")):
            if not path or not os.access(path, os.X_OK):
                fail("missing program %s; build with -DQB_BUILD_BENCHMARKS=ON" % path)


def driver(tools, arguments, env=None):
    result = subprocess.run([tools.driver] + arguments, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        fail("qb-bench-driver %s failed: %s" % (" ".join(arguments), result.stderr.strip()))
    return json.loads(result.stdout)


def run_command(tools, command, sample_ms=0, env=None):
    return driver(tools, ["run", "--sample-ms", str(sample_ms), "--quiet", "--"] + command, env)


class Server:
    def __init__(self, tools, folder, work):
        port_file = os.path.join(work, "server.port")
        if os.path.exists(port_file):
            os.remove(port_file)
        self.process = subprocess.Popen([tools.server, "--dir", folder, "--port-file", port_file],
                                        stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                fail("the media server did not start")
            time.sleep(0.01)
        with open(port_file) as f:
            self.port = int(f.read())

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def clear_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def payload_file(path, url, kind):
    payload = {"aps": {"alert": {"title": "Benchmark", "body": "A delivery"},
                       "mutable-content": 1},
               "ab": {"att": {"url": url, "type": kind}}}
    with open(path, "w") as out:
        json.dump(payload, out)


# ---------------------------------------------------------------------------
# Measurements

def end_to_end(tools, server, work, sizes, repetitions):
    """Wall time of notification-host delivering each file, against curl."""
    store = os.path.join(work, "store")
    host_tmp = os.path.join(work, "host-tmp")
    curl_out = os.path.join(work, "curl-out")
    env = dict(os.environ, TMPDIR=host_tmp)
    rows = []
    for name, size, kind in sizes:
        url = server.url(name)
        payload = os.path.join(work, "payload-" + name + ".json")
        payload_file(payload, url, kind)
        target = os.path.join(curl_out, name)

        def host_run():
            clear_folder(store)
            clear_folder(host_tmp)
            figures = run_command(tools, [tools.host, "--store", store, payload], env=env)
            kept = os.listdir(store)
            if len(kept) != 1 or os.path.getsize(os.path.join(store, kept[0])) != size:
                fail("notification-host did not keep the %s attachment (store: %s)" % (name, kept))
            return figures

        def curl_run():
            clear_folder(curl_out)
            figures = run_command(tools, [tools.curl, "-s", "-o", target, url])
            if figures["exit_status"] != 0 or os.path.getsize(target) != size:
                fail("curl did not fetch %s" % url)
            return figures

        host_run()  # warm-up: page cache, server
        curl_run()
        host, curl = [], []
        for rep in range(repetitions):
            if rep % 2 == 0:
                host.append(host_run()["wall_ms"])
                curl.append(curl_run()["wall_ms"])
            else:
                curl.append(curl_run()["wall_ms"])
                host.append(host_run()["wall_ms"])
        rows.append({"name": name, "size": size, "host_ms": host, "curl_ms": curl,
                     "host_median": median(host), "curl_median": median(curl),
                     "ratio": median(host) / median(curl)})
    clear_folder(store)
    clear_folder(curl_out)
    return rows


def memory_and_staging(tools, server, work, sizes, repetitions):
    """The extension over the line protocol (its memory, its files) against
    curl on the same file, both sampled every 5 ms."""
    ext_tmp = os.path.join(work, "extension-tmp")
    curl_out = os.path.join(work, "curl-out")
    rows = []
    for name, size, kind in sizes:
        url = server.url(name)
        target = os.path.join(curl_out, name)
        runs, curls = [], []
        for rep in range(repetitions):
            clear_folder(ext_tmp)
            r = driver(tools, ["extension", "--exe", tools.extension, "--tmpdir", ext_tmp,
                               "--url", url, "--type", kind, "--sample-ms", "5"])
            if r.get("attachments") != 1:
                fail("the extension delivered no attachment for %s: %s" %
                     (name, [l["line"] for l in r.get("log", [])]))
            runs.append(r)
            clear_folder(curl_out)
            curls.append(run_command(tools, [tools.curl, "-s", "-o", target, url], sample_ms=5))
        clear_folder(ext_tmp)

        def same_inode(r):
            ids = [r.get(k) for k in ("download_file", "staged_file", "attachment_file")]
            if not all(ids):
                return False
            return len({(i["device"], i["inode"]) for i in ids}) == 1

        # The driver opens the download file when inotify reports it made; a
        # short download on a loaded machine can be renamed before that (the
        # open finds no such file), and such a run shows nothing either way.
        seen = [r for r in runs if r.get("download_file")]
        rows.append({
            "name": name, "size": size,
            "ext_maxrss": median(r["maxrss_kb"] for r in runs),
            "ext_vmhwm": median(r["vmhwm_kb"] for r in runs),
            "ext_private": median(r["private_dirty_max_kb"] for r in runs),
            "ext_private_max": max(r["private_dirty_max_kb"] for r in runs),
            "curl_maxrss": median(c["maxrss_kb"] for c in curls),
            "curl_private": median(c["private_dirty_max_kb"] for c in curls),
            "ext_samples": median(r["samples"] for r in runs),
            "same_inode": all(same_inode(r) for r in seen) if seen else None,
            "inode_runs_seen": len(seen), "runs": len(runs),
            "inode": runs[-1].get("attachment_file", {}).get("inode"),
            "renamed": all(r.get("staged_name", "").startswith(r.get("download_name", "?"))
                           for r in runs),
            "io_write_bytes": median(r.get("proc_io_write_bytes") for r in runs),
            "oublock_bytes": median(r["write_bytes"] for r in runs),
            "curl_oublock_bytes": median(c["write_bytes"] for c in curls),
            # The timeline of the run of median length.
            "events": sorted(runs, key=lambda r: r["wall_ms"])[len(runs) // 2]["events"],
            "ext_wall": median(r["wall_ms"] for r in runs),
        })
    return rows


def memory_breakdown(tools, server, work, name, kind):
    """Resident memory per mapping at the largest sample, for the extension
    and for curl fetching the same file (one run each)."""
    ext_tmp = os.path.join(work, "extension-tmp")
    curl_out = os.path.join(work, "curl-out")
    clear_folder(ext_tmp)
    ext = driver(tools, ["extension", "--exe", tools.extension, "--tmpdir", ext_tmp,
                         "--url", server.url(name), "--type", kind, "--sample-ms", "5",
                         "--breakdown"])
    clear_folder(ext_tmp)
    clear_folder(curl_out)
    curl = driver(tools, ["run", "--sample-ms", "5", "--breakdown", "--quiet", "--", tools.curl,
                          "-s", "-o", os.path.join(curl_out, name), server.url(name)])
    clear_folder(curl_out)

    def grouped(mappings):
        out = {}
        for path, kb in mappings.items():
            if path == tools.extension:
                path = "the extension's executable"
            elif path == tools.curl:
                path = "curl's executable"
            else:
                path = os.path.basename(path) if path.startswith("/") else path
            out[path] = out.get(path, 0) + kb
        return out

    return {"extension": grouped(ext.get("rss_by_mapping_kb", {})),
            "curl": grouped(curl.get("rss_by_mapping_kb", {})),
            "extension_total": ext["rss_sampled_max_kb"], "curl_total": curl["rss_sampled_max_kb"]}


def startup_costs(tools, work, sample_jpeg, repetitions):
    """The parts of a short delivery that do not depend on the file."""
    count = max(repetitions, 5)
    ext_tmp = os.path.join(work, "extension-tmp")
    clear_folder(ext_tmp)
    no_extension = os.path.join(work, "payload-no-extension.json")
    with open(no_extension, "w") as out:
        json.dump({"aps": {"alert": {"title": "Benchmark", "body": "No extension"}}}, out)
    host_env = dict(os.environ, TMPDIR=os.path.join(work, "host-tmp"))
    os.makedirs(host_env["TMPDIR"], exist_ok=True)
    spawn, host_alone, ext_ready, ext_alone, curl_alone, probes = [], [], [], [], [], []
    small_cxx = []
    for _ in range(count):
        spawn.append(run_command(tools, ["/bin/true"])["wall_ms"])
        # A C++ program that links libstdc++ and no libcurl: the driver
        # itself, printing its usage.
        small_cxx.append(run_command(tools, [tools.driver])["wall_ms"])
        host_alone.append(run_command(tools, [tools.host, "--store", os.path.join(work, "store"),
                                              no_extension], env=host_env)["wall_ms"])
        r = driver(tools, ["extension", "--exe", tools.extension, "--tmpdir", ext_tmp,
                           "--sample-ms", "0"])
        ext_ready.append(r["ms_ready"])
        ext_alone.append(r["wall_ms"])
        curl_alone.append(run_command(tools, [tools.curl, "-s", "-o", "/dev/null",
                                              "file:///dev/null"])["wall_ms"])
        out = subprocess.run([tools.driver, "run", "--sample-ms", "0", "--", tools.startup,
                              tools.bundle, sample_jpeg], capture_output=True, text=True)
        line = out.stdout.strip().splitlines()
        probe = json.loads(line[0]) if line else {}
        if not probe.get("ok"):
            fail("qb-bench-startup failed: %s %s" % (out.stdout, out.stderr))
        probes.append(probe)
    keys = [k for k in probes[0] if k.endswith("_us") or k.endswith("_kb")]
    return {
        "spawn_ms": median(spawn), "small_cxx_ms": median(small_cxx),
        "host_alone_ms": median(host_alone),
        "ext_ready_ms": median(ext_ready), "ext_alone_ms": median(ext_alone),
        "curl_alone_ms": median(curl_alone),
        "probe": {k: median(p[k] for p in probes) for k in keys},
        "libcurl": probes[0].get("curl", ""),
    }


def intake(tools, repetitions, smoke):
    """Google Benchmark's figures for each repetition, and their median."""
    arguments = [tools.intake, "--benchmark_format=json",
                 "--benchmark_repetitions=%d" % max(repetitions, 1)]
    if smoke:
        arguments.append("--benchmark_min_time=0.01")
    # The service logs every fallback on stderr; the log is not what is measured.
    out = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if out.returncode != 0:
        fail("qb-bench-intake failed with status %d" % out.returncode)
    data = json.loads(out.stdout)
    results = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue  # Google Benchmark's own aggregates; the median is taken below
        if b.get("error_occurred"):
            fail("%s: %s" % (b["name"], b.get("error_message")))
        name = b.get("run_name", b["name"]).split("/")[0]
        entry = results.setdefault(name, {"times_us": []})
        entry["times_us"].append(b["real_time"])
        entry["iterations"] = b["iterations"]
        for counter in ("answered_during_intake", "answered_before_release",
                        "answered_after_release"):
            if counter in b:
                entry.setdefault(counter + "_all", []).append(b[counter])
    for entry in results.values():
        entry["median_us"] = median(entry["times_us"])
        for counter in ("answered_during_intake", "answered_before_release",
                        "answered_after_release"):
            values = entry.pop(counter + "_all", None)
            if values is not None:
                # The worst repetition: any answer during an intake counts.
                entry[counter] = max(values) if counter != "answered_after_release" else \
                    min(values)
    return results, data.get("context", {})


# ---------------------------------------------------------------------------
# Report

def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    memory = ""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                memory = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    return {"cpu": cpu, "cores": os.cpu_count(), "memory": memory, "kernel": platform.release(),
            "os": distribution()}


def distribution():
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return platform.system()


def compiler(build):
    path = "c++"
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    path = line.split("=", 1)[1].strip()
    except OSError:
        pass
    out = subprocess.run([path, "--version"], capture_output=True, text=True)
    return out.stdout.splitlines()[0] if out.stdout else path


def source_revision():
    """The commit measured, and the source folders that differ from it."""
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    def git(*arguments):
        out = subprocess.run(["git", "-C", top] + list(arguments), capture_output=True,
                             text=True)
        return out.stdout if out.returncode == 0 else ""

    commit = git("rev-parse", "--short", "HEAD").strip() or "unknown"
    changed = git("status", "--porcelain", "--", "platform", "service", "payload", "retrieval",
                  "extension", "host", "bench")
    folders = sorted({line[3:].split("/")[0] for line in changed.splitlines() if line[3:]})
    return commit + (" with uncommitted changes in " + ", ".join(folders) if folders else "")


def shared_objects(program):
    out = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return len([line for line in out.splitlines() if line.strip()])


def shared_object_names(program):
    """The names ldd gives, without their versions: libmagic, libplist-2.0, ..."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return {line.split()[0].split(".so")[0] for line in out.splitlines() if line.strip()}


def verdict(ok):
    return "met" if ok else "**missed**"


def with_server_part_of(text, earlier, one_shot_goals):
    """A one-shot part's report with the server's part of the report before it
    (`earlier`, empty when there is none): its sections from "## 5." on, its
    goal rows that are not one-shot goals, and a header row saying whose
    run they are from."""
    old = earlier.splitlines()
    start = next((i for i, line in enumerate(old) if line.startswith("## 5.")), None)
    old_date = next((line.split("|")[2].strip() for line in old
                     if line.startswith("| date |")), None)
    old_source = next((line.split("|")[2].strip() for line in old
                       if line.startswith("| source |")), None)
    # A one-shot goal's row, whatever its figures: its text up to the first digit.
    one_shot = [re.split(r"\d", goal, maxsplit=1)[0] for goal in one_shot_goals]
    old_goals = []
    in_goals = False
    for line in old:
        if line.startswith("## "):
            in_goals = line == "## Goals"
        elif in_goals and line.startswith("| "):
            goal = line.split("|")[1].strip()
            if goal not in ("goal", "---") and not any(goal.startswith(p) for p in one_shot):
                old_goals.append(line)
    # A server part measured on its own (bench/run.sh --server) says so itself.
    old_note = next((line for line in old if line.startswith("| server (sections 5 to 7) |")),
                    None)
    lines = text.rstrip("\n").splitlines()
    header_end = lines.index("", lines.index("| | |"))
    if start is not None and old_note:
        note = old_note
    elif start is None:
        note = "| server (sections 5 to 7) | not measured: no earlier report to take them from |"
    else:
        note = ("| server (sections 5 to 7) | kept from the full run of %s (source %s): "
                "`bench/run.sh --one-shot` measures notification-host and the extension "
                "only |" % (old_date or "unknown", old_source or "unknown"))
    lines.insert(header_end, note)
    if old_goals:
        goals_end = lines.index("", lines.index("## Goals") + 2)
        lines[goals_end:goals_end] = old_goals
    if start is not None:
        lines += [""] + old[start:]
    return "\n".join(lines).rstrip("\n") + "\n"


def report(args, tools, sizes, repetitions, e2e, memory, startup, breakdown, intake_results,
           seconds, load, through, shown, earlier_report=""):
    m = machine()
    smoke = args.mode == "smoke"
    curl_version = subprocess.run([tools.curl, "--version"], capture_output=True,
                                  text=True).stdout.splitlines()[0]
    lines = []
    add = lines.append
    add("# Benchmark results")
    add("")
    add("Written by `bench/run.sh%s%s`; do not edit by hand." % (
        " --one-shot" if args.part == "one-shot" else "",
        "" if args.mode == "full" else " --" + args.mode))
    add("")
    add("| | |")
    add("| --- | --- |")
    add("| date | %s |" % datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"))
    add("| CPU | %s |" % m["cpu"])
    add("| cores | %d |" % m["cores"])
    add("| memory | %s |" % m["memory"])
    add("| kernel | %s |" % m["kernel"])
    add("| system | %s |" % m["os"])
    add("| compiler | %s (CMAKE_BUILD_TYPE=Release) |" % compiler(tools.build))
    add("| source | %s |" % source_revision())
    add("| curl | %s |" % curl_version)
    add("| repetitions | %d (medians below) |" % repetitions)
    add("| run time | %.0f s for the measurements (the build not included) |" % seconds)
    add("| load average (1, 5, 15 min) at the start / at the end | %.2f %.2f %.2f / "
        "%.2f %.2f %.2f |" % (load + os.getloadavg()))
    add("")
    add("The media server is `qb-bench-server` on 127.0.0.1: every file held in memory, "
        "served with its Content-Length. The files are generated: JPEG marker streams "
        "(SOI, JFIF APP0, comment segments of random padding, EOI) and an MPEG-4 file "
        "(an `ftyp` box and an `mdat` box of random padding), each passing the attachment "
        "check.")
    add("")

    goals = []  # (goal, figure, met), filled in below and listed here
    goals_at = len(lines)
    add("## 1. End-to-end delivery against curl")
    add("")
    add("Wall time from spawning to reaping `notification-host --store DIR PAYLOAD` (payload "
        "check, the extension process, the download, staging, the attachment check, the "
        "store, the summary), against `curl -s -o FILE URL` of the same URL. Runs alternate "
        "between the two, after one warm-up run of each.")
    add("")
    add("| file | notification-host | curl | ratio | goal |")
    add("| --- | ---: | ---: | ---: | --- |")
    for index, row in enumerate(e2e):
        limit = E2E_RATIO_GOALS[index]
        goal = "≤ %.2f, %s" % (limit, verdict(row["ratio"] <= limit))
        goals.append(("one-shot delivery of %s at most %.2f × curl's time" % (
            human_size(row["size"]), limit), "%.2f ×" % row["ratio"], row["ratio"] <= limit))
        add("| %s (%s) | %.1f ms (%.1f–%.1f) | %.1f ms (%.1f–%.1f) | %.2f | %s |" % (
            row["name"], human_size(row["size"]), row["host_median"], min(row["host_ms"]),
            max(row["host_ms"]), row["curl_median"], min(row["curl_ms"]), max(row["curl_ms"]),
            row["ratio"], goal))
    add("")
    add("Medians, with the fastest and slowest run in brackets.")
    add("")

    small = e2e[0]
    small_memory = memory[0]
    p = startup["probe"]
    add("### Where the time of the %s delivery goes" % human_size(small["size"]))
    add("")
    add("Fixed costs, each measured on its own (medians of %d fresh processes). The "
        "in-process steps are timed by `qb-bench-startup`, a program linking the same "
        "libraries as the extension, and linked as it is, with the resident memory each step "
        "adds:" %
        max(repetitions, 5))
    add("")
    add("| part | time | anonymous memory added | file-backed memory added |")
    add("| --- | ---: | ---: | ---: |")
    add("| spawning and reaping a process (`/bin/true`) | %.1f ms | | |" % startup["spawn_ms"])
    add("| a C++ program linking libstdc++ but not libcurl (`qb-bench-driver` printing its "
        "usage) | %.1f ms | | |" % startup["small_cxx_ms"])
    add("| `curl -s -o /dev/null file:///dev/null`: curl's own start and exit | %.1f ms | | |" %
        startup["curl_alone_ms"])
    add("| `notification-host` alone: start, payload check, summary, exit (a payload "
        "that does not run the extension) | %.1f ms | | |" % startup["host_alone_ms"])
    add("| the extension alone: spawn to its `ready` line | %.1f ms | | |" %
        startup["ext_ready_ms"])
    add("| the extension alone: spawn to exit, no request | %.1f ms | | |" %
        startup["ext_alone_ms"])
    add("| exec and dynamic loading up to `main` (resident at `main`) | %.1f ms | %d KB | "
        "%d KB |" % (p["to_main_us"] / 1000, p["at_main_anon_kb"], p["at_main_file_kb"]))
    steps = [
        ("plist", "reading the bundle's Info.plist (libplist)"),
        ("magic_load", "loading the media database (`magic_open` + `magic_load`)"),
        ("magic_buffer", "first `magic_buffer` on a file's head"),
        ("curl_global_init", "`curl_global_init`, which starts the TLS library"),
        ("curl_easy_init", "first easy and multi handles"),
        ("attachment", "first attachment check of a file (its own database load and "
                       "4 KiB read included)"),
        ("thread_start", "a new thread, as each download gets, from its creation to the first "
                         "thing it runs (the scheduler placing a new task: it grows with the "
                         "machine's load)"),
    ]
    for key, label in steps:
        add("| %s | %.2f ms | %d KB | %d KB |" % (label, p[key + "_us"] / 1000,
                                                 p[key + "_anon_kb"], p[key + "_file_kb"]))
    add("")
    add("The extension's own timeline in one delivery of %s (the line-protocol driver, "
        "milliseconds from spawn; log lines timed as they arrive):" %
        human_size(small_memory["size"]))
    add("")
    add("| event | ms | step |")
    add("| --- | ---: | ---: |")
    previous = 0.0
    meaning = {
        "ready": "process start, libraries, Info.plist, class lookup, `ready` written",
        "intake": "request line read and parsed, service made",
        "download_created": "download thread, curl start-up, handles, download file made",
        "downloaded": "connect, request, body written to the file",
        "staged": "file renamed to its extension",
        "attached": "attachment check (media database load, sniff)",
        "deliver": "answer encoded and written",
        "exit": "input closed, process ends",
    }
    for event in small_memory["events"]:
        add("| %s: %s | %.1f | %.1f |" % (event["event"], meaning.get(event["event"], ""),
                                          event["ms"], event["ms"] - previous))
        previous = event["ms"]
    host_own = small["host_median"] - small_memory["ext_wall"]
    add("")
    extra = sorted(shared_object_names(tools.extension) - shared_object_names(tools.curl))
    add("Of the %.1f ms end to end, the extension process accounts for about %.1f ms "
        "(spawn to exit, run on its own) and notification-host for the other %.1f ms; curl "
        "takes %.1f ms in all, and %.1f ms to start and exit with nothing to fetch. Most of each "
        "start is the dynamic loader binding libcurl's whole dependency chain (OpenSSL, GnuTLS "
        "through librtmp, Kerberos, LDAP, SSH, p11-kit; every one of them binds all its symbols "
        "at load), which costs %.1f ms more than a C++ program without it. curl and the "
        "extension both pay it: the extension loads %d shared objects (`ldd`) against curl's "
        "%d, the ones curl does without being %s (the attachment check and the bundle's "
        "Info.plist), and reaches `main` %.1f ms after its spawn. notification-host loads %d "
        "and none of libcurl's; both programs carry the C++ runtime in themselves instead of "
        "loading libstdc++ (cmake/StartupLink.cmake). What is left over curl is two process "
        "starts instead of one — notification-host's own (%.1f ms alone) and the extension's — "
        "the line protocol between them, two new tasks more than curl's one (the extension "
        "process and its download's thread, each waiting for the scheduler to place it: "
        "%.2f ms for a thread here, at this load), and the extension's exit, which the host "
        "waits for before it reports, as the report says how the extension ended." % (
            small["host_median"], small_memory["ext_wall"], host_own, small["curl_median"],
            startup["curl_alone_ms"], startup["curl_alone_ms"] - startup["small_cxx_ms"],
            shared_objects(tools.extension), shared_objects(tools.curl),
            ", ".join(extra) if extra else "none", p["to_main_us"] / 1000,
            shared_objects(tools.host), startup["host_alone_ms"], p["thread_start_us"] / 1000))
    add("")
    add("What is left of each delivery over curl, against the two starts it pays: "
        "notification-host's own (a payload that runs no extension) and the extension's "
        "spawn to exit (section 2's runs of the same file over the line protocol). What the "
        "two do not explain is the device core's own time between them (spawn, line "
        "protocol, waiting for the exit, the store, the summary) and the noise of a shared "
        "machine.")
    add("")
    add("| file | delivery − curl | notification-host alone | extension alone | "
        "delivery − both |")
    add("| --- | ---: | ---: | ---: | ---: |")
    for row, mem in zip(e2e, memory):
        add("| %s | %.1f ms | %.1f ms | %.1f ms | %.1f ms |" % (
            human_size(row["size"]), row["host_median"] - row["curl_median"],
            startup["host_alone_ms"], mem["ext_wall"],
            row["host_median"] - startup["host_alone_ms"] - mem["ext_wall"]))
    add("")

    add("## 2. Memory of the extension against curl")
    add("")
    add("The extension runs under `qb-bench-driver extension` (it spawns the executable "
        "over the line protocol as notification-host does, sends one request and waits for "
        "the answer). Peak RSS is wait4's `ru_maxrss` (what `/usr/bin/time -v` reports); "
        "VmHWM is read from /proc/PID/status at the answer; private dirty is the largest "
        "`Private_Dirty` of /proc/PID/smaps_rollup, sampled every 5 ms and at each protocol "
        "event (median of the runs' maxima). curl is sampled the same way under "
        "`qb-bench-driver run`. The build is written back to disk (`sync`) first: a freshly "
        "linked executable's pages are dirty page cache, which smaps counts as the process's "
        "Private_Dirty.")
    add("")
    # The peak RSS against curl's is reported for comparison; it is no goal.
    add("| file | extension peak RSS | curl peak RSS | extension over curl | extension VmHWM | "
        "extension private dirty | curl private dirty | private goal (≤ 4 MB) |")
    add("| --- | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    for row in memory:
        add("| %s | %d KB | %d KB | %+d KB | %d KB | %d KB | %d KB | %s |" % (
            human_size(row["size"]), row["ext_maxrss"], row["curl_maxrss"],
            row["ext_maxrss"] - row["curl_maxrss"], row["ext_vmhwm"],
            row["ext_private"], row["curl_private"],
            verdict(row["ext_private_max"] <= PRIVATE_GOAL_KB)))
    worst_private = max(r["ext_private_max"] for r in memory)
    goals.append(("extension's private dirty memory at most 4 MB", "%d KB" % worst_private,
                  worst_private <= PRIVATE_GOAL_KB))
    exit_growth = median(r["ext_maxrss"] - r["ext_vmhwm"] for r in memory)
    add("")
    add("Peak RSS is %d KB above VmHWM at the answer: that much is mapped only while the "
        "extension exits, as each library's clean-up code faults in its pages." % exit_growth)
    rss_growth = memory[-1]["ext_maxrss"] - memory[0]["ext_maxrss"]
    private_growth = memory[-1]["ext_private"] - memory[0]["ext_private"]
    flat = abs(rss_growth) <= FLAT_TOLERANCE_KB and abs(private_growth) <= FLAT_TOLERANCE_KB
    add("")
    add("From %s to %s the extension's peak RSS changes by %+d KB and its private dirty "
        "memory by %+d KB: %s (goal: neither grows with the file size, within %d KB)." % (
            human_size(memory[0]["size"]), human_size(memory[-1]["size"]), rss_growth,
            private_growth, verdict(flat), FLAT_TOLERANCE_KB))
    goals.append(("neither grows with the file size (within %d KB)" % FLAT_TOLERANCE_KB,
                  "%+d KB RSS, %+d KB private" % (rss_growth, private_growth), flat))
    add("")
    ext_map, curl_map = breakdown["extension"], breakdown["curl"]
    add("Where the resident memory is, at the largest sample of one %s delivery (KB per "
        "mapped file; the %d largest differences):" % (human_size(memory[-1]["size"]), 16))
    add("")
    add("| mapping | extension | curl | difference |")
    add("| --- | ---: | ---: | ---: |")
    keys = sorted(set(ext_map) | set(curl_map),
                  key=lambda k: -abs(ext_map.get(k, 0) - curl_map.get(k, 0)))
    for key in keys[:16]:
        add("| %s | %d | %d | %+d |" % (key, ext_map.get(key, 0), curl_map.get(key, 0),
                                        ext_map.get(key, 0) - curl_map.get(key, 0)))
    add("| all | %d | %d | %+d |" % (breakdown["extension_total"], breakdown["curl_total"],
                                     breakdown["extension_total"] - breakdown["curl_total"]))
    add("")

    add("## 3. Intake latency (Google Benchmark)")
    add("")
    add("`qb-bench-intake`: `NotificationService::didReceiveNotificationRequest` on a new "
        "service object, until the call returns (median of the repetitions).")
    add("")
    add("| payload | time per intake | answered during the intake |")
    add("| --- | ---: | --- |")
    names = {"BM_Intake_NoAttachment": "no attachment",
             "BM_Intake_UnparsableURL": "unparsable URL",
             "BM_Intake_HeldServer": "URL of a server that has not answered yet"}
    held_ok = False
    for key, label in names.items():
        entry = intake_results.get(key)
        if not entry:
            continue
        during = entry.get("answered_during_intake", 0)
        if key == "BM_Intake_HeldServer":
            held_ok = during == 0 and entry.get("answered_before_release", 1) == 0
            answered = ("%s (none of %d before the server let go; %d fallbacks after)" % (
                "none" if during == 0 else "**%d**" % during, entry["iterations"],
                entry.get("answered_after_release", 0)))
        else:
            answered = "every time (the original content, at once)" if during >= 1 else \
                "**%s**" % during
        add("| %s | %.2f µs | %s |" % (label, entry["median_us"], answered))
    add("")
    add("The intake returns without waiting for the network: %s." % verdict(held_ok))
    held = intake_results.get("BM_Intake_HeldServer", {})
    goals.append(("the intake returns without waiting for the network",
                  "%.1f µs, %d answered during it" % (held.get("median_us") or 0,
                                                    held.get("answered_during_intake", -1)),
                  held_ok))
    add("")

    add("## 4. Staging copies no bytes")
    add("")
    add("The driver watches the extension's TMPDIR with inotify, opens the `download-*.tmp` "
        "file the moment it is created and records its inode; it then compares it with the "
        "inode of the renamed file and of the file the answer's attachment URL names. Bytes "
        "written: /proc/PID/io `write_bytes` read just before the extension's input closes, "
        "and wait4's `ru_oublock` × 512.")
    add("")
    add("| file | same inode from creation to answer | renamed in place | write_bytes | "
        "ru_oublock bytes | written / size | curl written |")
    add("| --- | --- | --- | ---: | ---: | ---: | ---: |")
    staging_ok = True
    unaccounted = False
    for row in memory:
        ratio = (row["io_write_bytes"] or 0) / row["size"]
        # A file system in memory (tmpfs) sends nothing towards storage.
        unaccounted = unaccounted or not row["io_write_bytes"]
        ok = row["same_inode"] and row["renamed"] and ratio <= WRITE_RATIO_GOAL
        staging_ok = staging_ok and ok
        if row["same_inode"] is None:
            inode = "**not seen**: renamed in every run before the driver opened it"
        else:
            inode = "yes" if row["same_inode"] else "**no**"
            if row["inode_runs_seen"] < row["runs"]:
                inode += " (%d of %d runs seen; in the others the file was renamed before " \
                         "the driver opened it)" % (row["inode_runs_seen"], row["runs"])
        add("| %s | %s | %s | %d | %d | %.3f | %d |" % (
            human_size(row["size"]), inode,
            "yes" if row["renamed"] else "**no**", row["io_write_bytes"] or 0,
            row["oublock_bytes"], ratio, row["curl_oublock_bytes"]))
    add("")
    if unaccounted:
        add("The work folder's file system counted no bytes written (a file system in "
            "memory?): the written / size figures say nothing there.")
        add("")
    add("Staging is a rename of the downloaded file, and the bytes reach the disk once: %s." %
        verdict(staging_ok))
    add("")
    goals.append(("staging copies no bytes (same inode, written ≈ size)",
                  "written / size %.3f at most" % max((r["io_write_bytes"] or 0) / r["size"]
                                                      for r in memory), staging_ok))
    if args.part == "all":
        server_bench.render(add, goals, verdict, human_size, through, shown)
    summary_lines = ["## Goals", "", "| goal | measured | |", "| --- | --- | --- |"]
    for goal, figure, ok in goals:
        summary_lines.append("| %s | %s | %s |" % (goal, figure, verdict(ok)))
    if smoke:
        summary_lines += ["", "A smoke run: tiny files, one repetition; the verdicts say "
                          "nothing about the goals."]
    summary_lines.append("")
    lines[goals_at:goals_at] = summary_lines
    text = "\n".join(lines) + "\n"
    if args.part == "one-shot":
        text = with_server_part_of(text, earlier_report, [goal for goal, _, _ in goals])
    return text, {
        "e2e": e2e, "memory": [{k: v for k, v in r.items() if k != "events"} for r in memory],
        "startup": startup, "breakdown": breakdown, "intake": intake_results,
        "throughput": through, "shown": shown}


def summary(e2e, memory, intake_results):
    out = []
    for row in e2e:
        out.append("e2e %-16s host %8.1f ms  curl %8.1f ms  ratio %.2f" % (
            row["name"], row["host_median"], row["curl_median"], row["ratio"]))
    for row in memory:
        out.append("mem %-16s ext rss %6d KB (curl %6d)  private %5d KB (curl %5d)  "
                   "same inode %s  written/size %.3f" % (
                       human_size(row["size"]), row["ext_maxrss"], row["curl_maxrss"],
                       row["ext_private"], row["curl_private"], row["same_inode"],
                       (row["io_write_bytes"] or 0) / row["size"]))
    for name, entry in intake_results.items():
        out.append("intake %-26s %8.2f us  answered during intake %s" % (
            name, entry["median_us"], entry.get("answered_during_intake")))
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--mode", choices=["full", "quick", "smoke"], default="full")
    parser.add_argument("--part", choices=["all", "one-shot", "server"], default="all")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if args.part == "server":
        server_part(args)
        return
    earlier_report = ""
    if os.path.exists(args.out):
        with open(args.out) as f:
            earlier_report = f.read()

    tools = Tools(args.build)
    sizes = SIZES[args.mode]
    repetitions = REPETITIONS[args.mode]
    work = os.path.join(tools.build, "bench-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    media = os.path.join(work, "media")
    started = time.monotonic()
    load = os.getloadavg()
    make_media(media, sizes)

    server = Server(tools, media, work)
    try:
        e2e = end_to_end(tools, server, work, sizes, repetitions)
        memory = memory_and_staging(tools, server, work, sizes, repetitions)
        startup = startup_costs(tools, work, os.path.join(media, sizes[0][0]), repetitions)
        breakdown = memory_breakdown(tools, server, work, sizes[-1][0], sizes[-1][2])
        through = shown = None
        if args.part == "all":
            through = server_bench.throughput(tools.build, work, args.mode)
            shown = server_bench.push_to_shown(tools.build, work, server.url, sizes, args.mode,
                                               tools.curl)
    finally:
        server.stop()
    intake_results, _ = intake(tools, repetitions, args.mode == "smoke")
    seconds = time.monotonic() - started

    text, figures = report(args, tools, sizes, repetitions, e2e, memory, startup,
                           breakdown, intake_results, seconds, load, through, shown,
                           earlier_report if args.part == "one-shot" else "")
    if args.part == "all":
        text = with_long_runs_of(text, earlier_report)
    with open(args.out, "w") as out:
        out.write(text)
    with open(os.path.join(work, "figures.json"), "w") as out:
        json.dump(figures, out, indent=1)
    print(summary(e2e, memory, intake_results))
    print("bench: report written to %s (%.0f s)" % (args.out, seconds))
    shutil.rmtree(media, ignore_errors=True)


def long_runs_of(report_text):
    """The sections after the server's (bench/long_runs.py's, from "## 8." on)
    of a report, as lines; none when it has none."""
    old = report_text.split("\n")
    later = next((i for i, line in enumerate(old) if line.startswith("## ") and
                  line[3:4].isdigit() and int(line[3:].split(".")[0]) > 7), None)
    return old[later:] if later is not None else []


def with_long_runs_of(text, earlier):
    """A full run's report with the long runs' sections of the report before
    it: bench/run.sh --big-log, --restarts and --million measure them, the
    full run does not."""
    later = long_runs_of(earlier)
    if not later:
        return text
    return text.rstrip("\n") + "\n\n" + "\n".join(later).rstrip("\n") + "\n"


# The goals the push server's sections add, by how their text starts.
SERVER_GOALS = ("| server ", "| push to shown", "| one reused extension process",
                "| the node client", "| the endpoint")


def server_part(args):
    """The push server's part alone (sections 5 to 7): its sections and goal
    rows replace those of the report already in --out, the rest of which is
    kept, with a header row saying when the server's part was measured."""
    with open(args.out) as f:
        old = f.read().split("\n")
    first = next((i for i, line in enumerate(old) if line.startswith("## 5. ")), None)
    if first is None:
        fail("%s holds no server sections to replace; run the full bench" % args.out)
    tools = Tools(args.build)
    sizes = SIZES[args.mode]
    work = os.path.join(tools.build, "bench-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    media = os.path.join(work, "media")
    started = time.monotonic()
    make_media(media, sizes)
    server = Server(tools, media, work)
    try:
        through = server_bench.throughput(tools.build, work, args.mode)
        shown = server_bench.push_to_shown(tools.build, work, server.url, sizes, args.mode,
                                           tools.curl)
    finally:
        server.stop()
    lines, goals = [], []
    server_bench.render(lines.append, goals, verdict, human_size, through, shown)
    kept = [line for line in old[:first] if not line.startswith(SERVER_GOALS)]
    # The server's goal rows go where the goals table ends.
    table = next(i for i, line in enumerate(kept) if line == "## Goals")
    end = next(i for i in range(table + 4, len(kept)) if not kept[i].startswith("|"))
    rows = ["| %s | %s | %s |" % (goal, figure, verdict(ok)) for goal, figure, ok in goals]
    note = ("| server (sections 5 to 7) | measured on their own by `bench/run.sh --server%s` "
            "at %s (source %s) |" % (
                "" if args.mode == "full" else " --" + args.mode,
                datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                source_revision()))
    kept[end:end] = rows
    kept = [line for line in kept if not line.startswith("| server (sections 5 to 7) |")]
    header_end = kept.index("", kept.index("| | |"))
    kept.insert(header_end, note)
    # Sections after the server's (the long runs' of bench/long_runs.py) are
    # kept as they are.
    later = long_runs_of("\n".join(old))
    after = [""] + later if later else []
    with open(args.out, "w") as out:
        out.write("\n".join(kept + lines + after).rstrip("\n") + "\n")
    with open(os.path.join(work, "server-figures.json"), "w") as out:
        json.dump({"throughput": through, "shown": shown}, out, indent=1)
    print("bench: server sections of %s rewritten (%.0f s)" % (args.out,
                                                                time.monotonic() - started))
    shutil.rmtree(media, ignore_errors=True)


if __name__ == "__main__":
    main()

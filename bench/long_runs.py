"""The push server over a long run, for bench/run.sh --big-log and --restarts.

Big log: h2load fills a push log with background pushes (a thousand of them
to a second device), then the server is started again on it: the time from exec to its listening
line, each filter of GET /api/notifications and the lookup of an old apnsId at
p50/p99 over keep-alive requests, and the inbox page's first view (its HTML,
which the server renders with the newest pushes in it).

Restarts: tests/server/abuse/KillUnderLoadTest.cpp with more kills and
pushes (the suite's run is bounded), from a test build of its own.
"""

import http.client
import json
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import time

import server_bench

BIG_LOG = {"full": 1000000, "quick": 200000, "smoke": 2000}
OTHER_DEVICE = "0f1e2d3c" * 8
OTHER_PUSHES = 1000
STARTS = 5
REQUESTS = {"full": 200, "quick": 100, "smoke": 10}
RESTARTS = {"full": (10, 100000), "quick": (10, 40000), "smoke": (2, 2000)}
LISTEN_GOAL_S = 1.0
API_GOAL_MS = 50.0
PAGE_GOAL_S = 1.0


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def timed_gets(port, path, count):
    """Milliseconds of `count` GETs of `path` on one keep-alive connection."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    times = []
    status = None
    size = 0
    for _ in range(count):
        started = time.perf_counter()
        connection.request("GET", path)
        answer = connection.getresponse()
        body = answer.read()
        times.append((time.perf_counter() - started) * 1000)
        status = answer.status
        size = len(body)
    connection.close()
    return {"path": path, "p50_ms": percentile(times, 0.5), "p99_ms": percentile(times, 0.99),
            "status": status, "bytes": size}


def big_log(build, work, mode):
    pushes = BIG_LOG[mode]
    folder = os.path.join(work, "big-log")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    key_file, key = server_bench.signing_key(folder)
    data = os.path.join(folder, "data")
    extra = ["--allow-streams-before-token", "--key", key_file, "--key-id",
             server_bench.KEY_ID, "--team-id", server_bench.TEAM_ID]
    payload = os.path.join(folder, "payload.json")
    with open(payload, "w") as f:
        f.write('{"aps":{"content-available":1}}')
    log = os.path.join(folder, "h2load.log")
    server = server_bench.PushServer(build, data, extra)
    try:
        headers = ["authorization: bearer " + server_bench.provider_token(key),
                   "apns-topic: " + server.topic, "apns-push-type: background",
                   "apns-priority: 5"]
        # The second device's first: the oldest rows, behind all the others.
        other = server_bench.h2load(server.apns + "/3/device/" + OTHER_DEVICE,
                                    OTHER_PUSHES, 4, 32, payload, headers, log)
        fill = server_bench.h2load(server.apns + "/3/device/" + server_bench.DEVICE,
                                   pushes - OTHER_PUSHES, 16, 100, payload, headers, log)
    finally:
        server.stop()
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "pushes.sqlite"), uri=True)
    rows = db.execute("SELECT count(*) FROM pushes").fetchone()[0]
    oldest = db.execute("SELECT apnsId FROM pushes ORDER BY seq LIMIT 1").fetchone()[0]
    newest = db.execute("SELECT apnsId FROM pushes ORDER BY seq DESC LIMIT 1").fetchone()[0]
    db.close()
    log_bytes = sum(os.path.getsize(os.path.join(data, name)) for name in os.listdir(data)
                    if name.startswith("pushes.sqlite"))

    # Started again on it: exec to the listening line, the median of a few.
    starts = []
    for _ in range(STARTS):
        started = time.monotonic()
        server = server_bench.PushServer(build, data, extra)
        starts.append(time.monotonic() - started)
        server.stop()

    # After a kill -9: the write-ahead log is there, the log is checked in
    # full.
    server = server_bench.PushServer(build, data, extra)
    server.process.kill()
    server.process.wait()
    started = time.monotonic()
    server = server_bench.PushServer(build, data, extra)
    after_kill = time.monotonic() - started
    server.stop()
    # A log without the index by device (as one of an earlier version): the
    # index is made once it is open, the list of one device waits for it.
    db = sqlite3.connect(os.path.join(data, "pushes.sqlite"))
    db.execute("DROP INDEX IF EXISTS pushesByDeviceToken")
    db.commit()
    db.close()
    started = time.monotonic()
    server = server_bench.PushServer(build, data, extra)
    unindexed = time.monotonic() - started
    first_list = timed_gets(int(server.inbox.rsplit(":", 1)[1]),
                            "/api/notifications?deviceToken=" + OTHER_DEVICE, 1)
    indexed = time.monotonic() - started
    server.stop()

    count = REQUESTS[mode]
    server = server_bench.PushServer(build, data, extra)
    try:
        # The inbox address is in the listening line's "inbox".
        port = int(server.inbox.rsplit(":", 1)[1])
        paths = ["/api/notifications",
                 "/api/notifications?status=not-displayed",
                 "/api/notifications?status=pending",
                 "/api/notifications?status=shown",
                 "/api/notifications?deviceToken=" + server_bench.DEVICE,
                 "/api/notifications?deviceToken=" + OTHER_DEVICE,
                 "/api/notifications?deviceToken=" + OTHER_DEVICE + "&status=not-displayed",
                 "/api/notifications/" + newest,
                 "/api/notifications/" + oldest]
        api = [timed_gets(port, path, count) for path in paths]
        # The page's first view: its HTML, the newest pushes rendered in it.
        page = timed_gets(port, "/", max(count // 10, 5))
    finally:
        server.stop()
    shutil.rmtree(folder, ignore_errors=True)
    return {"pushes": pushes, "rows": rows, "log_bytes": log_bytes,
            "fill_rate": fill["rate"], "fill_ok": fill["ok"] + other["ok"],
            "starts_s": starts, "listen_s": statistics.median(starts), "api": api,
            "after_kill_s": after_kill, "unindexed_s": unindexed, "indexed_s": indexed,
            "first_list_ms": first_list["p50_ms"],
            "page": page, "requests": count}


def render_big_log(add, result):
    add("## 8. A big log")
    add("")
    add("A push log of %d rows (%.0f MB with its WAL), filled by h2load -c 16 -m 100 with "
        "background pushes at %.0f a second (%d answered 200; the oldest %d of them to a second device), "
        "then the server started again on it." % (
            result["rows"], result["log_bytes"] / 1e6, result["fill_rate"], result["fill_ok"],
            OTHER_PUSHES))
    add("")
    add("| measure | figure | goal |")
    add("|---|---|---|")
    add("| exec to the listening line after a clean stop (median of %d starts) | %.3f s (%s) | "
        "under %.0f s |" % (len(result["starts_s"]), result["listen_s"],
                            ", ".join("%.3f" % s for s in result["starts_s"]), LISTEN_GOAL_S))
    add("| exec to the listening line after a kill -9 (the full check) | %.3f s | |" %
        result["after_kill_s"])
    add("| exec to the listening line on a log without the index by device | %.3f s; its first "
        "list of one device %.0f ms later (the index made meanwhile) | |" % (
            result["unindexed_s"], (result["indexed_s"] - result["unindexed_s"]) * 1000))
    for entry in result["api"]:
        add("| `GET %s` (%d bytes, status %d) | p50 %.2f ms, p99 %.2f ms | p99 under %.0f ms |" % (
            entry["path"].replace(server_bench.DEVICE, "<device>")
            .replace(OTHER_DEVICE, "<other device>"), entry["bytes"], entry["status"],
            entry["p50_ms"], entry["p99_ms"], API_GOAL_MS))
    page = result["page"]
    add("| the inbox page's first view (`GET /`, %d bytes) | p50 %.2f ms, p99 %.2f ms | under "
        "%.0f s |" % (page["bytes"], page["p50_ms"], page["p99_ms"], PAGE_GOAL_S))
    add("")
    add("Each figure over %d requests on one keep-alive connection." % result["requests"])
    add("")


def restarts(source, work, mode):
    kills, pushes = RESTARTS[mode]
    build = os.path.join(work, "build-restarts")
    subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "kill_under_load_tests",
                    "notification-host-serve", "notification-host", "quillobraneNotification"],
                   check=True, stdout=subprocess.DEVNULL)
    tmp = os.path.join(work, "restarts-tmp")
    os.makedirs(tmp, exist_ok=True)
    env = dict(os.environ, TMPDIR=tmp, QB_KILL_UNDER_LOAD_KILLS=str(kills),
               QB_KILL_UNDER_LOAD_PUSHES=str(pushes))
    started = time.monotonic()
    out = subprocess.run([os.path.join(build, "tests", "server", "abuse", "kill_under_load_tests")],
                         env=env, capture_output=True, text=True)
    seconds = time.monotonic() - started
    shutil.rmtree(tmp, ignore_errors=True)
    line = re.search(r"\[kill -9\] (.*)", out.stdout)
    return {"kills": kills, "pushes": pushes, "passed": out.returncode == 0,
            "line": line.group(1) if line else out.stdout[-2000:], "seconds": seconds}


def render_restarts(add, result):
    add("## 9. Restart under load")
    add("")
    add("tests/server/abuse/KillUnderLoadTest.cpp with %d kills -9 at random moments over %d "
        "background pushes (four event loops, the log's writer thread; libnghttp2 client, 64 "
        "streams in flight), %.0f s: %s. %s" % (
            result["kills"], result["pushes"], result["seconds"], result["line"],
            "Every check held." if result["passed"] else "**A check failed.**"))
    add("")


def write_section(out, number, lines):
    """Replaces section `number` of the report in `out` (or adds it at the end)."""
    text = open(out).read().split("\n") if os.path.exists(out) else []
    start = next((i for i, line in enumerate(text) if line.startswith("## %d. " % number)), None)
    if start is None:
        while text and text[-1] == "":
            text.pop()
        text += [""] + lines
    else:
        end = next((i for i in range(start + 1, len(text)) if text[i].startswith("## ")),
                   len(text))
        text[start:end] = lines
    with open(out, "w") as f:
        f.write("\n".join(text).rstrip("\n") + "\n")


def main():
    import argparse
    import datetime
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--mode", choices=["full", "quick", "smoke"], default="full")
    parser.add_argument("--part", choices=["big-log", "restarts"], required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    work = os.path.join(os.path.abspath(args.build), "bench-work")
    os.makedirs(work, exist_ok=True)
    lines = []
    if args.part == "big-log":
        result = big_log(args.build, work, args.mode)
        render_big_log(lines.append, result)
        number = 8
    else:
        result = restarts(args.source, work, args.mode)
        render_restarts(lines.append, result)
        number = 9
    lines.append("Measured by `bench/run.sh --%s%s` at %s." % (
        args.part, "" if args.mode == "full" else " --" + args.mode,
        datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")))
    lines.append("")
    write_section(args.out, number, lines)
    with open(os.path.join(work, "%s-figures.json" % args.part), "w") as out:
        json.dump(result, out, indent=1)
    print("\n".join(lines))
    if args.part == "restarts" and not result["passed"]:
        raise SystemExit("bench: a restart check failed")


if __name__ == "__main__":
    main()

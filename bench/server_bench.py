"""The push server's benchmarks, run by bench.py in the same run as the rest.

Throughput: h2load sends background pushes over TLS to notification-host-serve
and, with the same settings, the same requests to nghttpd answering from a
static file; rounds alternate between the two. Push to shown: an alert push
with an attachment from the loopback media server, through a running server
whose extension process is warm, from the send to its "shown" line, against
`curl -o` of the same file.
"""

import base64
import json
import os
import queue
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import threading
import time
import uuid

THROUGHPUT_GOAL = 0.5        # the server's pushes per second against nghttpd's
SHOWN_GOALS = {0: 0.6, 2: 1.02}  # by size index: 100 KB, 50 MB, against curl
DEVICE = "a1b2c3d4" * 8

SETTINGS = {
    # (pushes per round, rounds, pushes for the RSS growth)
    "full": (100000, 3, 1000000),
    "quick": (50000, 2, 200000),
    "smoke": (500, 1, 2000),
}
# h2load's (connections, streams per connection), each run against both.
LOADS = ((4, 32), (16, 100))
RSS_GROWTH_GOAL_KB = 2 * 1024
SHOWN_REPETITIONS = {"full": 9, "quick": 3, "smoke": 1}
# Pushes with attachments through one reused extension process, and the
# window at each end whose footprints are compared.
FLAT_PUSHES = {"full": (10000, 1000), "quick": (2000, 500), "smoke": (20, 5)}
FOOTPRINT_GOAL_KB = 4 * 1024
SENDER_PUSHES = 500
FOOTPRINT_GROWTH_KB = 256


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


KEY_ID, TEAM_ID = "BENCHKEY01", "BENCHTEAM1"


def signing_key(folder):
    """A new P-256 provider signing key written as FILE.p8; (file, key)."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    key = ec.generate_private_key(ec.SECP256R1())
    path = os.path.join(folder, "AuthKey_%s.p8" % KEY_ID)
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return path, key


def provider_token(key=None):
    """An ES256 provider token: signed with `key` (the server verifies it), or
    well-formed with random bytes for a signature (a server without signing
    keys takes it unverified; its age and team are still checked)."""
    header = _b64(json.dumps({"alg": "ES256", "kid": KEY_ID}).encode())
    claims = _b64(json.dumps({"iss": TEAM_ID, "iat": int(time.time())}).encode())
    signed = ("%s.%s" % (header, claims)).encode()
    if key is None:
        return "%s.%s" % (signed.decode(), _b64(os.urandom(64)))
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
    r, s = decode_dss_signature(key.sign(signed, ec.ECDSA(hashes.SHA256())))
    return "%s.%s" % (signed.decode(), _b64(r.to_bytes(32, "big") + s.to_bytes(32, "big")))


class PushServer:
    """notification-host-serve on free loopback ports, its --json lines read
    on a thread of their own."""

    def __init__(self, build, data, extra=()):
        self.data = data
        program = os.path.join(build, "notification-host-serve")
        self.process = subprocess.Popen(
            [program, "--listen", "127.0.0.1:0", "--inbox", "127.0.0.1:0", "--data", data,
             "--json"] + list(extra), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            text=True, bufsize=1)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        first = self.next_event("listening", 30)
        if first is None:
            self.stop()
            raise RuntimeError("notification-host-serve did not start")
        self.apns = first["apns"]
        self.inbox = first.get("inbox")
        self.ca = first.get("caFile")
        self.topic = first["topic"]

    def _read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), line))
        self.lines.put((time.monotonic(), None))

    def next_event(self, event, timeout, apns_id=None):
        """(arrival time, record) of the next line with that event (and apnsId)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                at, line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if record.get("event") == event and (apns_id is None or
                                                 record.get("apnsId") == apns_id):
                record["_at"] = at
                return record

    def drain(self):
        while not self.lines.empty():
            self.lines.get_nowait()

    def rows(self):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.data, "pushes.sqlite"),
                             uri=True, timeout=10)
        try:
            return db.execute("SELECT count(*) FROM pushes").fetchone()[0]
        finally:
            db.close()

    def rss_kb(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def h2load(url, n, c, m, payload, headers, log):
    command = ["h2load", "-n", str(n), "-c", str(c), "-m", str(m), "-d", payload,
               "--log-file", log]
    for header in headers:
        command += ["-H", header]
    out = subprocess.run(command + [url], capture_output=True, text=True)
    text = out.stdout
    rate = re.search(r"finished in ([\d.]+)(m?s), ([\d.]+) req/s", text)
    done = re.search(r"(\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout", text)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
    if out.returncode != 0 or not rate or not codes or not done:
        raise RuntimeError("h2load failed: %s %s" % (text[-800:], out.stderr[-400:]))
    latencies = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[1] == "200":
                latencies.append(int(parts[2]))  # microseconds
    latencies.sort()

    def pick(q):
        return latencies[min(len(latencies) - 1, int(q * len(latencies)))] / 1000.0 \
            if latencies else None

    return {"rate": float(rate.group(3)), "ok": int(codes.group(1)),
            "other": sum(int(codes.group(i)) for i in (2, 3, 4)),
            "failed": int(done.group(2)),
            "p50_ms": pick(0.50), "p99_ms": pick(0.99)}


class Nghttpd:
    def __init__(self, key, cert, docroot):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.process = subprocess.Popen(
            ["nghttpd", "-d", docroot, "-a", "127.0.0.1", str(self.port), key, cert],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("nghttpd did not start")
                time.sleep(0.02)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def throughput(build, work, mode):
    n, rounds, rss_pushes = SETTINGS[mode]
    folder = os.path.join(work, "throughput")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    key_file, key = signing_key(folder)
    # h2load opens its streams before it reads SETTINGS: the option lifts the
    # one stream a token connection has until its token was seen.
    server = PushServer(build, os.path.join(folder, "data"),
                        ["--allow-streams-before-token", "--key", key_file, "--key-id", KEY_ID,
                         "--team-id", TEAM_ID])
    docroot = os.path.join(folder, "docroot")
    os.makedirs(os.path.join(docroot, "3", "device"))
    open(os.path.join(docroot, "3", "device", DEVICE), "w").close()
    tls = os.path.join(folder, "data", "tls")
    ng = Nghttpd(os.path.join(tls, "server-key.pem"), os.path.join(tls, "server.pem"), docroot)
    payload = os.path.join(folder, "payload.json")
    with open(payload, "w") as f:
        f.write('{"aps":{"content-available":1}}')
    headers = ["authorization: bearer " + provider_token(key), "apns-topic: " + server.topic,
               "apns-push-type: background", "apns-priority: 5"]
    log = os.path.join(folder, "h2load.log")
    loads = []
    sent = 0
    try:
        urls = (server.apns + "/3/device/" + DEVICE,
                "https://127.0.0.1:%d/3/device/%s" % (ng.port, DEVICE))
        for c, m in LOADS:
            ours, theirs = [], []
            # One warm-up round of each, not counted.
            for url in urls:
                h2load(url, max(n // 10, 100), c, m, payload, headers, log)
                sent += max(n // 10, 100) if url == urls[0] else 0
            for r in range(rounds):
                pair = [(ours, urls[0]), (theirs, urls[1])]
                for results, url in (pair if r % 2 == 0 else pair[::-1]):
                    results.append(h2load(url, n, c, m, payload, headers, log))
                sent += n
            loads.append({"c": c, "m": m, "ours": ours, "nghttpd": theirs,
                          "rate": statistics.median(r["rate"] for r in ours),
                          "nghttpd_rate": statistics.median(r["rate"] for r in theirs),
                          "p50_ms": statistics.median(r["p50_ms"] for r in ours),
                          "p99_ms": statistics.median(r["p99_ms"] for r in ours),
                          "nghttpd_p50_ms": statistics.median(r["p50_ms"] for r in theirs),
                          "nghttpd_p99_ms": statistics.median(r["p99_ms"] for r in theirs)})
            loads[-1]["ratio"] = loads[-1]["rate"] / loads[-1]["nghttpd_rate"]
        # The server's memory across many pushes after all of the above.
        rss_before = server.rss_kb()
        long_run = h2load(urls[0], rss_pushes, 16, 100, payload, headers, log)
        sent += rss_pushes
        rss_after = server.rss_kb()
        server.drain()
        logged = server.rows()
        files = {suffix: os.path.getsize(os.path.join(server.data, "pushes.sqlite" + suffix))
                 for suffix in ("", "-wal")
                 if os.path.exists(os.path.join(server.data, "pushes.sqlite" + suffix))}
    finally:
        ng.stop()
        server.stop()
    shutil.rmtree(folder, ignore_errors=True)
    counted = [r for entry in loads for r in entry["ours"]] + [long_run]
    return {"n": n, "rounds": rounds, "loads": loads,
            "answered_200": sum(r["ok"] for r in counted),
            "counted": sum(r["ok"] + r["other"] + r["failed"] for r in counted),
            "failed": sum(r["failed"] + r["other"] for r in counted),
            "sent": sent, "in_log": logged, "rss_pushes": rss_pushes,
            "rss_before_kb": rss_before, "rss_after_kb": rss_after,
            "long_run_rate": long_run["rate"], "log_bytes": files}


def extension_pid(server_pid):
    children = []
    for task in os.listdir("/proc/%d/task" % server_pid):
        with open("/proc/%d/task/%s/children" % (server_pid, task)) as f:
            children += [int(p) for p in f.read().split()]
    for pid in children:
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip().startswith("quillobrane"):
                    return pid
        except OSError:
            pass
    return None


def footprint_kb(pid):
    """Private dirty plus swapped, from smaps_rollup."""
    total = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Dirty:", "Swap:")):
                total += int(line.split()[1])
    return total


def push_to_shown(build, work, media_url, sizes, mode, curl):
    """Send to "shown" through a warm server against curl -o, alternating."""
    repetitions = SHOWN_REPETITIONS[mode]
    folder = os.path.join(work, "shown")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    server = PushServer(build, os.path.join(folder, "data"))
    token = provider_token()
    rows = []

    # The endpoint sends GOAWAY to a connection that reset more than 1000
    # streams, and libcurl resets each stream it is done with: a fresh sender
    # (and connection, opened by an untimed push) every SENDER_PUSHES pushes.
    sender = None
    sent = [0]

    def fresh_sender():
        nonlocal sender
        if sender:
            sender.stdin.close()
            sender.wait()
        sender = subprocess.Popen(
            [os.path.join(build, "bench", "qb-bench-push"), server.apns + "/3/device/" + DEVICE,
             server.ca, server.topic, token], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True, bufsize=1)
        sent[0] = 0

    def send(name, kind):
        if sender is None or sent[0] >= SENDER_PUSHES:
            fresh_sender()
            send(name, kind)
        sent[0] += 1
        apns_id = str(uuid.uuid4())
        payload = json.dumps({"aps": {"alert": {"title": "Benchmark", "body": "A delivery"},
                                      "mutable-content": 1},
                              "ab": {"att": {"url": media_url(name), "type": kind}}})
        server.drain()
        start = time.monotonic()
        sender.stdin.write("%s\talert\t%s\n" % (apns_id, payload))
        sender.stdin.flush()
        answer = sender.stdout.readline().strip()
        answered = time.monotonic()
        if answer != "200":
            raise RuntimeError("the push was answered %r" % answer)
        shown = server.next_event("shown", 120, apns_id)
        if shown is None or shown.get("status") != "shown" or not shown.get("attachments"):
            raise RuntimeError("no shown line with an attachment for %s: %s" % (name, shown))
        return (shown["_at"] - start) * 1000.0, (answered - start) * 1000.0

    def fetch(name, size):
        target = os.path.join(folder, "curl-out")
        start = time.monotonic()
        subprocess.run([curl, "-s", "-o", target, media_url(name)], check=True)
        took = (time.monotonic() - start) * 1000.0
        if os.path.getsize(target) != size:
            raise RuntimeError("curl did not fetch %s" % name)
        os.remove(target)
        return took

    flat = None
    try:
        name, size, kind = sizes[0]
        pushes, window = FLAT_PUSHES[mode]
        send(name, kind)
        pid = extension_pid(server.process.pid)
        samples = []
        for _ in range(pushes):
            send(name, kind)
            samples.append(footprint_kb(pid))
        same = extension_pid(server.process.pid) == pid
        flat = {"pushes": pushes, "window": window, "file": name, "size": size,
                "first_max": max(samples[:window]), "last_max": max(samples[-window:]),
                "peak": max(samples), "same_process": same}
        for index, (name, size, kind) in enumerate(sizes):
            if index not in SHOWN_GOALS:
                continue
            fresh_sender()
            send(name, kind)  # warm-up: the extension process starts here
            fetch(name, size)
            pushed, answers, fetched = [], [], []
            for rep in range(repetitions):
                if rep % 2 == 1:
                    fetched.append(fetch(name, size))
                took, answer = send(name, kind)
                pushed.append(took)
                answers.append(answer)
                if rep % 2 == 0:
                    fetched.append(fetch(name, size))
            rows.append({"index": index, "name": name, "size": size, "push_ms": pushed,
                         "curl_ms": fetched, "answer_median": statistics.median(answers),
                         "push_median": statistics.median(pushed),
                         "curl_median": statistics.median(fetched),
                         "ratio": statistics.median(pushed) / statistics.median(fetched)})
    finally:
        if sender:
            sender.stdin.close()
            sender.wait()
        server.stop()
    shutil.rmtree(folder, ignore_errors=True)
    return {"rows": rows, "flat": flat}


# Measured by hand (perf record -g on notification-host-serve under h2load -c 16
# -m 100, Release build with frame pointers, this machine); kept with the
# bench so that a missed goal names its cause.
WHERE_THE_TIME_GOES = (
    "Where the server's time goes (perf record -g on notification-host-serve under h2load "
    "-c 16 -m 100, Release build with frame pointers, each thread's CPU time from /proc, by "
    "hand on this machine, 600,000 pushes at load average 8-12 from other work): no thread is "
    "busy all the time, and the rate is held by how long a push's round trip takes through "
    "the threads (h2load's 128 or 1,600 streams in flight; median 1.2-1.4 ms, with stalls of "
    "up to a few hundred ms that nghttpd does not have) more than by any one of them. The "
    "process spends about 43 µs of CPU a push, nghttpd 3.5-5. A background push is "
    "delivered before it is written, on two workers of each event loop: the device's "
    "delivery and its record's JSON (payload check, deliveryRecordTree, the record's text, "
    "with malloc and free a third of all samples) take 61 % of the samples, about 20 µs a "
    "push. The log writer takes 12 % (5.2 µs a push: one insert of the push with its "
    "outcome and one of its record, in commits of a few hundred pushes), each of the four "
    "event loops 9 % (3.8 µs a push on each: TLS, HTTP/2, the checks, two UUIDs, the lines). "
    "At -c 4 -m 32 each of the four connections is served by a loop of its own and its 32 "
    "streams wait in turn for their loop's two delivery workers and then for the writer's "
    "next commit. What would close it: a device delivery without a JSON tree for a "
    "background push (most of the workers' time is allocation), and answers that do not "
    "wait for the delivery's hop when nothing needs to be shown.")


def render(add, goals, verdict, human_size, through, shown):
    t = through
    add("## 5. Server throughput against nghttpd")
    add("")
    add("h2load sends background pushes (`content-available`, no extension run) over TLS with "
        "a provider token the server verifies (`--key`), %d a round, to "
        "`notification-host-serve` (durable push log, its default event loops and delivery "
        "workers) and, with the same settings and headers, to nghttpd (one worker) answering "
        "the same path from a static empty file with the same certificate; for each h2load "
        "setting, %d rounds alternate between the two after one warm-up round each. Latency: "
        "h2load's per-request log, the median over rounds of each round's percentile." % (
            t["n"], t["rounds"]))
    add("")
    add("| h2load | server | pushes/s | p50 | p99 | × nghttpd |")
    add("| --- | --- | ---: | ---: | ---: | ---: |")
    for load in t["loads"]:
        setting = "-c %d -m %d" % (load["c"], load["m"])
        add("| %s | notification-host-serve | %.0f | %.2f ms | %.2f ms | %.2f |" % (
            setting, load["rate"], load["p50_ms"], load["p99_ms"], load["ratio"]))
        add("| %s | nghttpd | %.0f | %.2f ms | %.2f ms | |" % (
            setting, load["nghttpd_rate"], load["nghttpd_p50_ms"], load["nghttpd_p99_ms"]))
    add("")
    all_ok = (t["answered_200"] == t["counted"] and t["failed"] == 0 and
              t["in_log"] == t["sent"])
    add("Answered 200: %d of %d counted (the rounds and the long run); other answers or "
        "failures: %d (the server runs with `--allow-streams-before-token`, so a token "
        "connection takes h2load's streams at once). Rows in the push log after the run: %d of "
        "%d pushes sent, warm-up rounds included (every 200 is in it). Rates per round: %s." % (
            t["answered_200"], t["counted"], t["failed"], t["in_log"], t["sent"],
            "; ".join("-c %d -m %d: %s against %s" % (
                load["c"], load["m"], ", ".join("%.0f" % r["rate"] for r in load["ours"]),
                ", ".join("%.0f" % r["rate"] for r in load["nghttpd"])) for load in t["loads"])))
    add("")
    ratio = min(load["ratio"] for load in t["loads"])
    if ratio < THROUGHPUT_GOAL:
        add(WHERE_THE_TIME_GOES)
        add("")
    growth = t["rss_after_kb"] - t["rss_before_kb"]
    add("Server RSS before and after %d more background pushes (h2load -c 16 -m 100, %.0f a "
        "second), after all of the above: %d KB and %d KB, growth %d KB. The push log after the "
        "run: %.1f MB, its write-ahead log %.1f MB." % (
            t["rss_pushes"], t["long_run_rate"], t["rss_before_kb"], t["rss_after_kb"], growth,
            t["log_bytes"].get("", 0) / 1e6, t["log_bytes"].get("-wal", 0) / 1e6))
    add("")
    goals.append(("server RSS grows by less than %d MB across %d background pushes" % (
        RSS_GROWTH_GOAL_KB // 1024, t["rss_pushes"]), "%d KB" % growth,
        growth < RSS_GROWTH_GOAL_KB))
    goals.append(("server pushes/s at least %.1f × nghttpd's at each h2load setting, all 200 "
                  "and logged" % THROUGHPUT_GOAL, "; ".join(
                      "%.2f × at -c %d -m %d (%.0f against %.0f/s)" % (
                          load["ratio"], load["c"], load["m"], load["rate"],
                          load["nghttpd_rate"]) for load in t["loads"]) +
                  ("" if all_ok else "; **not every push answered 200 and logged**"),
                  ratio >= THROUGHPUT_GOAL and all_ok))
    add("## 6. Push to shown through a warm server against curl")
    add("")
    add("An alert push with `mutable-content` and an attachment from the loopback media "
        "server, sent by `qb-bench-push` (libcurl on one HTTP/2 connection held open from a "
        "warm-up push, which also started the extension process) to a running server; the "
        "time runs from handing the push to the sender to reading its `shown` line on the "
        "server's stdout. Against "
        "`curl -s -o FILE URL` of the same file from spawn to exit; runs alternate.")
    add("")
    add("| file | push to shown | of which the 200 | curl -o | ratio | goal |")
    add("| --- | ---: | ---: | ---: | ---: | --- |")
    for row in shown["rows"]:
        goal = SHOWN_GOALS[row["index"]]
        ok = row["ratio"] <= goal
        goals.append(("push to shown, warm, %s at most %.2f × curl" % (
            human_size(row["size"]), goal), "%.2f ×" % row["ratio"], ok))
        add("| %s (%s) | %.1f ms (%.1f–%.1f) | %.1f ms | %.1f ms (%.1f–%.1f) | %.2f | "
            "≤ %.2f, %s |" % (
            row["name"], human_size(row["size"]), row["push_median"], min(row["push_ms"]),
            max(row["push_ms"]), row["answer_median"], row["curl_median"], min(row["curl_ms"]), max(row["curl_ms"]),
            row["ratio"], goal, verdict(ok)))
    add("")
    f = shown["flat"]
    add("## 7. One reused extension process over many pushes")
    add("")
    add("%d alert pushes with the %s attachment, one after the other through the same server, "
        "served by one extension process (%s); its footprint (Private_Dirty plus Swap of "
        "smaps_rollup) read after each push." % (
            f["pushes"], human_size(f["size"]),
            "the same process throughout" if f["same_process"] else "**it was restarted**"))
    add("")
    growth = f["last_max"] - f["first_max"]
    add("| largest footprint, first %d | last %d | growth | peak |" % (f["window"], f["window"]))
    add("| ---: | ---: | ---: | ---: |")
    add("| %d KB | %d KB | %d KB | %d KB |" % (f["first_max"], f["last_max"], growth, f["peak"]))
    add("")
    goals.append(("one reused extension process: footprint at most 4 MB, growth under %d KB "
                  "from the first %d pushes to the last %d (of %d)" % (
                      FOOTPRINT_GROWTH_KB, f["window"], f["window"], f["pushes"]),
                  "%d KB peak, %+d KB" % (f["peak"], growth),
                  f["same_process"] and f["peak"] <= FOOTPRINT_GOAL_KB and
                  growth < FOOTPRINT_GROWTH_KB))

"""The push server over a long run, for bench/run.sh --big-log, --restarts and
--million.

Big log: h2load fills a push log with background pushes (a thousand of them
to a second device), then the server is started again on it: the time from
exec to its listening line, each filter of GET /api/notifications, searches
(q=) and the lookup of an old apnsId at p50/p99 over keep-alive requests, and
the inbox page's first view in headless Chromium (the server renders its HTML
with the newest pushes in it).

Restarts: tests/server/abuse/KillUnderLoadTest.cpp with more kills and
pushes (the suite's run is bounded), from a test build of its own.

A million pushes: background pushes with one in twenty an alert push with a
100 KB attachment from the loopback media server, through h2load and the node
client library at once, with the default retention; the server's and the
extension processes' footprint, the push log's files and the attachment store
every tenth of the run, and every push answered 200 delivered once (from the
server's --json lines and its /metrics counters).
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import threading
import time
import types

sys.dont_write_bytecode = True  # nothing left beside the sources
import bench  # noqa: E402
import server_bench  # noqa: E402

BIG_LOG = {"full": 1000000, "quick": 200000, "smoke": 2000}
OTHER_DEVICE = "0f1e2d3c" * 8
OTHER_PUSHES = 1000
STARTS = 5
REQUESTS = {"full": 200, "quick": 100, "smoke": 10}
RESTARTS = {"full": (10, 100000), "quick": (10, 40000), "smoke": (2, 2000)}
LISTEN_GOAL_S = 1.0
API_GOAL_MS = 50.0
PAGE_GOAL_S = 1.0
# A search that scans the log is given this long (at least 5 requests).
SEARCH_BUDGET_S = 30
# First views of the inbox page in Chromium, each of three pages.
VIEWS = {"full": 20, "quick": 10, "smoke": 2}
# (pushes, checkpoints): the footprint is read every pushes / checkpoints.
MILLION = {"full": (1000000, 10), "quick": (200000, 5), "smoke": (2000, 2)}
# Of every 100 pushes: 5 alert pushes with the attachment, half of them by
# h2load and half by the node client; 85 background pushes by h2load and 10 by
# the node client.
ALERT_PERCENT = 5
NODE_BACKGROUND_PERCENT = 10
MEDIA = ("image-100k.jpg", 100 * 1024, "jpg")
# The growth of a size over the run's second half that still counts as
# levelled off.
FLAT_PERCENT = 5
# Retention's cost, before the run: (pushes a round, rounds of each).
RETENTION_ROUNDS = {"full": (100000, 5), "quick": (50000, 3), "smoke": (1000, 1)}


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def timed_gets(port, path, count, budget_s=None, quick_ack=False):
    """Milliseconds of `count` GETs of `path` on one keep-alive connection
    (fewer, but at least 5, once `budget_s` seconds went by). With
    `quick_ack` the client acknowledges each segment at once (TCP_QUICKACK,
    set again before each read as Linux clears it), so that a server's
    segment held back by Nagle's algorithm until the previous one is
    acknowledged does not wait for the client's delayed ACK."""
    connection = None
    times = []
    status = None
    size = 0
    began = time.monotonic()
    for _ in range(count):
        if budget_s is not None and len(times) >= 5 and time.monotonic() - began > budget_s:
            break
        started = time.perf_counter()
        if connection is None:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            connection.connect()
        if quick_ack:
            connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        connection.request("GET", path)
        answer = connection.getresponse()
        if quick_ack:
            pieces = []
            while True:
                connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
                piece = answer.read(16384)
                if not piece:
                    break
                pieces.append(piece)
            body = b"".join(pieces)
        else:
            body = answer.read()
        times.append((time.perf_counter() - started) * 1000)
        status = answer.status
        size = len(body)
    if connection is not None:
        connection.close()
    return {"path": path, "p50_ms": percentile(times, 0.5), "p99_ms": percentile(times, 0.99),
            "status": status, "bytes": size, "requests": len(times)}


class Chromium:
    """Headless Chromium over the DevTools protocol on a pipe
    (--remote-debugging-pipe: commands in on fd 3, answers and events out on
    fd 4, each one JSON message ended by a NUL byte), its profile in
    `folder`."""

    def __init__(self, folder):
        program = shutil.which("chromium") or shutil.which("chromium-browser")
        if program is None:
            raise RuntimeError("no chromium to time the inbox page with")
        commands_in, self.commands = os.pipe()
        self.answers, answers_out = os.pipe()

        def pipes():
            # Out of the way of 3 and 4 first, then onto them (inheritable).
            import fcntl
            a = fcntl.fcntl(commands_in, fcntl.F_DUPFD, 10)
            b = fcntl.fcntl(answers_out, fcntl.F_DUPFD, 10)
            os.dup2(a, 3)
            os.dup2(b, 4)

        arguments = [program, "--headless", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-extensions", "--remote-debugging-pipe",
                     "--user-data-dir=" + os.path.join(folder, "profile")]
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")
        with open(os.path.join(folder, "chromium.log"), "wb") as log:
            self.process = subprocess.Popen(arguments + ["about:blank"], stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log, close_fds=False,
                                            preexec_fn=pipes)
        os.close(commands_in)
        os.close(answers_out)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def _message(self, timeout):
        import select
        deadline = time.monotonic() + timeout
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.answers], [], [], left)[0]:
                raise RuntimeError("chromium did not answer within %.0f s" % timeout)
            block = os.read(self.answers, 1 << 20)
            if not block:
                raise RuntimeError("chromium ended")
            self.buffer += block
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        while True:
            answer = self._message(timeout)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer["result"]
            self.events.append(answer)

    def event(self, method, session, timeout=30):
        for index, event in enumerate(self.events):
            if event.get("method") == method and event.get("sessionId") == session:
                return self.events.pop(index)
        while True:
            event = self._message(timeout)
            if event.get("method") == method and event.get("sessionId") == session:
                return event
            self.events.append(event)

    def first_view(self, url):
        """`url` in a tab of a new browser context (no cache, no cookies): the
        page's own timings (ms from the navigation's start), once loaded."""
        context = self.call("Target.createBrowserContext")["browserContextId"]
        try:
            target = self.call("Target.createTarget", {"url": "about:blank",
                                                       "browserContextId": context})["targetId"]
            session = self.call("Target.attachToTarget", {"targetId": target,
                                                          "flatten": True})["sessionId"]
            self.call("Page.enable", session=session)
            self.events = []
            started = time.monotonic()
            self.call("Page.navigate", {"url": url}, session=session)
            self.event("Page.loadEventFired", session, timeout=60)
            wall = (time.monotonic() - started) * 1000
            timings = self.call("Runtime.evaluate", {
                "returnByValue": True, "awaitPromise": True, "expression": """
                (async () => {
                  const n = performance.getEntriesByType('navigation')[0];
                  // The first paint may be reported after the load event.
                  const paint = await new Promise((resolve) => {
                    const seen = () => performance.getEntriesByName('first-contentful-paint')[0];
                    if (seen()) return resolve(seen());
                    new PerformanceObserver(() => seen() && resolve(seen()))
                        .observe({type: 'paint', buffered: true});
                    setTimeout(() => resolve(seen()), 3000);
                  });
                  return {responseStart: n.responseStart, responseEnd: n.responseEnd,
                          domContentLoaded: n.domContentLoadedEventEnd,
                          load: n.loadEventEnd || performance.now(),
                          firstContentfulPaint: paint ? paint.startTime : null,
                          bytes: n.transferSize,
                          cards: document.querySelectorAll('#pushes > *').length};
                })()"""}, session=session)["result"]["value"]
            timings["wall"] = wall
            self.call("Target.closeTarget", {"targetId": target})
            return timings
        finally:
            self.call("Target.disposeBrowserContext", {"browserContextId": context})

    def stop(self):
        try:
            self.call("Browser.close", timeout=5)
        except (RuntimeError, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.commands)
        os.close(self.answers)


def first_views(folder, url, count):
    """`count` first views of `url` in Chromium, each in a browser context of
    its own after one untimed view (the browser's own start-up)."""
    browser_folder = os.path.join(folder, "chromium")
    os.makedirs(browser_folder, exist_ok=True)
    browser = Chromium(browser_folder)
    try:
        browser.first_view(url)
        views = [browser.first_view(url) for _ in range(count)]
    finally:
        browser.stop()
        shutil.rmtree(browser_folder, ignore_errors=True)
    summary = {"url": url, "views": len(views), "cards": views[-1]["cards"],
               "bytes": views[-1]["bytes"]}
    for key in ("responseEnd", "firstContentfulPaint", "domContentLoaded", "load", "wall"):
        values = [view[key] for view in views if view[key] is not None]
        summary[key] = {"p50": percentile(values, 0.5), "max": max(values)} if values else None
    return summary


def big_log(build, work, mode):
    pushes = BIG_LOG[mode]
    folder = os.path.join(work, "big-log")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    key_file, key = server_bench.signing_key(folder)
    data = os.path.join(folder, "data")
    # --keep 0: every push stays in the log (retention would keep 10,000).
    extra = ["--allow-streams-before-token", "--keep", "0", "--key", key_file, "--key-id",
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
        # The search: text in every row (a piece of the first device's
        # token), in the oldest thousand only (the second device's), in one
        # (the oldest apnsId) and in none.
        searches = ["/api/notifications?q=" + server_bench.DEVICE[:8],
                    "/api/notifications?q=" + OTHER_DEVICE[:8],
                    "/api/notifications?q=" + oldest,
                    "/api/notifications?q=no-such-text"]
        api = []
        for path in paths + searches[:1]:
            entry = timed_gets(port, path, count)
            entry["quick_ack"] = timed_gets(port, path, count, quick_ack=True)
            api.append(entry)
        # The searches that read most of the log take seconds each: no
        # connection's delays to tell apart there.
        api += [timed_gets(port, path, count, SEARCH_BUDGET_S) for path in searches[1:]]
        # The page's HTML, the newest pushes rendered in it.
        page = timed_gets(port, "/", count)
        page["quick_ack"] = timed_gets(port, "/", count, quick_ack=True)
        # And in a browser: a new browser context each time (nothing cached).
        inbox = "http://127.0.0.1:%d" % port
        views = [first_views(folder, inbox + path, VIEWS[mode])
                 for path in ("/", "/?deviceToken=" + OTHER_DEVICE,
                              "/?q=" + OTHER_DEVICE[:8])]
    finally:
        server.stop()
    shutil.rmtree(folder, ignore_errors=True)
    return {"pushes": pushes, "rows": rows, "log_bytes": log_bytes,
            "fill_rate": fill["rate"], "fill_ok": fill["ok"] + other["ok"],
            "starts_s": starts, "listen_s": statistics.median(starts), "api": api,
            "after_kill_s": after_kill, "unindexed_s": unindexed, "indexed_s": indexed,
            "first_list_ms": first_list["p50_ms"],
            "page": page, "views": views, "requests": count}


# Measured by hand on this machine; kept with the bench so that a missed goal
# names its cause.
BIG_LOG_CAUSES = (
    "Where goals are missed: a 1,000-row list (1.6 MB of JSON) takes about 35 ms at p50 "
    "whatever the log's size, the rows' encoding; at p99 the delayed ACK adds about 45 ms on "
    "a keep-alive connection, and without it (third column) the lists are under 50 ms at "
    "p99 (a log of 20,000 pushes by hand, 200 requests: p99 82.7 ms against 37.4; "
    "`?limit=100` 47.3 ms against 3.7). A search (`q=`) whose rows are not among the newest "
    "reads the whole log: instr over lower() of each row's texts, no index, about 3 µs a "
    "row; the inbox page with such a search waits for it, as its HTML holds the search's "
    "rows. The lookup of an old apnsId is a scan (below).")
BIG_LOG_HISTORY = (
    "Before the change that made the start and the filters quick (54d8e98; the same command "
    "on the commit before it): exec to the listening line 1.178 s (median of 5; the full integrity check read all 1.7 GB at every start); "
    "`status=pending` and `status=shown` (no rows) p50 133 and 136 ms (the filter's "
    "`?2 = '' OR` form took no index, so a status with few rows scanned the log); the second "
    "device's 1,000 oldest pushes p50 160 ms, p99 2,227 ms (a scan); the lookup of the oldest "
    "apnsId p50 109 ms (a scan: there is no index on apnsId, and it stays so, see below). An "
    "index on the first 8 characters of the apnsId was tried: the fill's rate fell from "
    "155,906 to 45,255 pushes a second, so it is not made; the lookup of an old apnsId stays "
    "a scan (about 105 ms on a million pushes). The index by device costs nothing "
    "measurable: h2load -c 16 -m 100 with 1,000,000 pushes on a fresh log, three rounds "
    "each, alternated, load average 50 on 15 cores from other work: 58,460 / 129,929 / "
    "97,599 pushes a second without it, 91,897 / 118,032 / 95,595 with it (medians 97,599 "
    "and 95,595). The fill rate in the table above is as noisy.")


def render_big_log(add, result):
    add("## 8. A big log")
    add("")
    add("A push log of %d rows (%.0f MB with its WAL), filled by h2load -c 16 -m 100 with "
        "background pushes at %.0f a second (%d answered 200; the oldest %d of them to a second device), "
        "then the server started again on it." % (
            result["rows"], result["log_bytes"] / 1e6, result["fill_rate"], result["fill_ok"],
            OTHER_PUSHES))
    add("")
    add("| measure | figure | the client's ACKs at once | goal |")
    add("|---|---|---|---|")
    add("| exec to the listening line after a clean stop (median of %d starts) | %.3f s (%s) | | "
        "under %.0f s |" % (len(result["starts_s"]), result["listen_s"],
                            ", ".join("%.3f" % s for s in result["starts_s"]), LISTEN_GOAL_S))
    add("| exec to the listening line after a kill -9 (the full check) | %.3f s | | |" %
        result["after_kill_s"])
    add("| exec to the listening line on a log without the index by device | %.3f s; its first "
        "list of one device %.0f ms later (the index made meanwhile) | | |" % (
            result["unindexed_s"], (result["indexed_s"] - result["unindexed_s"]) * 1000))
    def shown_path(path):
        return (path.replace(server_bench.DEVICE[:8], "<device's first 8>")
                .replace(OTHER_DEVICE[:8], "<other device's first 8>"))

    def quick(entry):
        other = entry.get("quick_ack")
        return "p50 %.2f ms, p99 %.2f ms" % (other["p50_ms"], other["p99_ms"]) if other else ""

    for entry in result["api"]:
        add("| `GET %s` (%d bytes, status %d%s) | p50 %.2f ms, p99 %.2f ms | %s | p99 under "
            "%.0f ms%s |" % (
                shown_path(entry["path"].replace(server_bench.DEVICE, "<device>")
                           .replace(OTHER_DEVICE, "<other device>")), entry["bytes"],
                entry["status"], "" if entry.get("requests", result["requests"]) ==
                result["requests"] else ", %d requests" % entry["requests"],
                entry["p50_ms"], entry["p99_ms"], quick(entry), API_GOAL_MS,
                "" if entry["p99_ms"] < API_GOAL_MS else ", **missed**"))
    page = result["page"]
    add("| the inbox page's HTML (`GET /`, %d bytes) | p50 %.2f ms, p99 %.2f ms | %s | |" % (
        page["bytes"], page["p50_ms"], page["p99_ms"], quick(page)))
    for view in result.get("views", []):
        add("| the inbox page's first view in Chromium, `%s` (%d cards, %d bytes): load event "
            "| p50 %.0f ms, largest %.0f ms (first contentful paint p50 %.0f ms, largest %.0f; "
            "HTML received p50 %.0f ms) | | under %.0f s%s |" % (
                shown_path(("/" + view["url"].split("/", 3)[3]).replace(OTHER_DEVICE,
                                                                        "<other device>")),
                view["cards"], view["bytes"], view["load"]["p50"], view["load"]["max"],
                view["firstContentfulPaint"]["p50"], view["firstContentfulPaint"]["max"],
                view["responseEnd"]["p50"], PAGE_GOAL_S,
                "" if view["load"]["max"] < PAGE_GOAL_S * 1000 else ", **missed**"))
    add("")
    add("Each figure over %d requests on one keep-alive connection (a search that scans the "
        "log: as many as %d s allow, at least 5; its p99 is then the largest); the goal is "
        "read against it. The third column, the same requests from a client that "
        "acknowledges each segment at once (TCP_QUICKACK), is the server's own time: the "
        "inbox's sockets write with Nagle's algorithm on (no TCP_NODELAY) and an answer "
        "larger than one write, its last segment held until the client acknowledges the one "
        "before, waits for the client's delayed ACK (about 40 ms) on a connection past its "
        "first exchanges. %s A first view: "
        "headless Chromium (bench/long_runs.py drives it over the DevTools protocol on a "
        "pipe) opens the page in a new browser context, so nothing is cached, %d times after "
        "one untimed view; the times are the page's own (Navigation and Paint Timing, from "
        "the navigation's start), the goal read against the load event's largest." % (
            result["requests"], SEARCH_BUDGET_S, BIG_LOG_CAUSES, result["views"][0]["views"]
            if result.get("views") else 0))
    add("")
    add(BIG_LOG_HISTORY)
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


class JsonLinesServer:
    """notification-host-serve with its --json lines going to a file: a million
    pushes make two million lines, which a pipe read by this script could
    hold the server up on. Its extension processes get a TMPDIR of their
    own."""

    def __init__(self, build, data, extra, folder):
        self.data = data
        self.lines_path = os.path.join(folder, "serve.jsonl")
        self.errors_path = os.path.join(folder, "serve.stderr")
        self.tmp = os.path.join(folder, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        with open(self.lines_path, "wb") as out, open(self.errors_path, "wb") as errors:
            self.process = subprocess.Popen(
                [os.path.join(build, "notification-host-serve"), "--listen", "127.0.0.1:0",
                 "--inbox", "127.0.0.1:0", "--data", data, "--json"] + list(extra),
                stdin=subprocess.DEVNULL, stdout=out, stderr=errors,
                env=dict(os.environ, TMPDIR=self.tmp))
        deadline = time.monotonic() + 30
        while True:
            with open(self.lines_path, "rb") as f:
                first = f.readline()
            if first.endswith(b"\n"):
                break
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("notification-host-serve did not start: " +
                                   open(self.errors_path).read()[-2000:])
            time.sleep(0.01)
        listening = json.loads(first)
        self.apns = listening["apns"]
        self.inbox = listening["inbox"]
        self.ca = listening["caFile"]
        self.topic = listening["topic"]
        self.inbox_port = int(self.inbox.rsplit(":", 1)[1])

    def metrics(self):
        """/metrics as {name{labels}: value}."""
        connection = http.client.HTTPConnection("127.0.0.1", self.inbox_port, timeout=30)
        connection.request("GET", "/metrics")
        text = connection.getresponse().read().decode()
        connection.close()
        values = {}
        for line in text.splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                values[name] = float(value)
        return values

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def metric(values, name, **labels):
    """The sum of the series of `name` whose labels include `labels`."""
    total = 0.0
    for key, value in values.items():
        base, _, rest = key.partition("{")
        if base != name:
            continue
        if all('%s="%s"' % item in rest for item in labels.items()):
            total += value
    return total


class LineCounter:
    """Reads the server's --json lines as they are written: the apns-ids of
    the pushes answered 200 (its `push` lines) and of the deliveries recorded
    (its `shown` lines), and how often each was recorded."""

    SHOWN = re.compile(rb'^\{"event":"shown","apnsId":"([0-9a-fA-F-]{36})".{0,200}?'
                       rb'"status":"([a-z-]+)","attachments":\[(.)')

    def __init__(self, path):
        self.file = open(path, "rb")
        self.rest = b""
        self.accepted = set()
        self.refused = 0
        self.delivered = set()
        self.twice = 0
        self.statuses = {}
        self.with_attachment = 0

    def read(self):
        while True:
            block = self.file.read(64 << 20)
            if not block:
                return
            lines = (self.rest + block).split(b"\n")
            self.rest = lines.pop()
            for line in lines:
                if line.startswith(b'{"event":"push"'):
                    record = json.loads(line)
                    if record.get("status") == 200:
                        self.accepted.add(record["apnsId"])
                    else:
                        self.refused += 1
                elif line.startswith(b'{"event":"shown"'):
                    match = self.SHOWN.match(line)
                    if not match:
                        raise RuntimeError("a shown line not understood: %r" % line[:300])
                    apns_id = match.group(1).decode()
                    if apns_id in self.delivered:
                        self.twice += 1
                    self.delivered.add(apns_id)
                    status = match.group(2).decode()
                    self.statuses[status] = self.statuses.get(status, 0) + 1
                    if match.group(3) == b"{":
                        self.with_attachment += 1

    def close(self):
        self.file.close()


def extension_pids(server_pid):
    """The extension processes the server runs (its children)."""
    pids = []
    for task in os.listdir("/proc/%d/task" % server_pid):
        try:
            with open("/proc/%d/task/%s/children" % (server_pid, task)) as f:
                pids += [int(p) for p in f.read().split()]
        except OSError:
            pass
    found = []
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().startswith("quillobrane"):
                    found.append(pid)
        except OSError:
            pass
    return found


def status_fields(pid, names):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in names:
                values[key] = int(rest.split()[0])
    return values


def footprint(server_pid):
    """The server's RSS, descriptors and threads, and its extension processes'
    count, RSS and footprint (private dirty plus swapped), now."""
    fields = status_fields(server_pid, ("VmRSS", "VmHWM", "Threads"))
    figures = {"rss_kb": fields["VmRSS"], "hwm_kb": fields["VmHWM"],
               "threads": fields["Threads"],
               "fds": len(os.listdir("/proc/%d/fd" % server_pid)),
               "ext_count": 0, "ext_rss_kb": 0, "ext_footprint_kb": 0}
    for pid in extension_pids(server_pid):
        try:
            rss = status_fields(pid, ("VmRSS",))["VmRSS"]
            private = server_bench.footprint_kb(pid)
        except (OSError, KeyError):
            continue  # ended meanwhile
        figures["ext_count"] += 1
        figures["ext_rss_kb"] += rss
        figures["ext_footprint_kb"] += private
    return figures


class Sampler:
    """The footprint read every 0.2 s on a thread of its own; peak() gives the
    largest of each figure since the last call."""

    def __init__(self, pid):
        self.pid = pid
        self.lock = threading.Lock()
        self.largest = {}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(0.2):
            try:
                now = footprint(self.pid)
            except OSError:
                continue
            with self.lock:
                for key, value in now.items():
                    self.largest[key] = max(self.largest.get(key, 0), value)

    def peak(self):
        with self.lock:
            largest, self.largest = self.largest, {}
        return largest

    def stop(self):
        self.stopping.set()
        self.thread.join()


def folder_bytes(path):
    count, size = 0, 0
    with os.scandir(path) as entries:
        for entry in entries:
            try:
                size += entry.stat().st_size
                count += 1
            except OSError:
                pass
    return count, size


def node_mixed(server, key_file, background, alerts, media_url):
    """The node client: `background` background pushes after its untimed
    first one, and `alerts` alert pushes with the attachment, in batches of
    500 spread among them."""
    here = os.path.dirname(os.path.abspath(__file__))
    options = {"address": "127.0.0.1", "port": int(server.apns.rsplit(":", 1)[1]),
               "ca": server.ca, "key": key_file, "keyId": server_bench.KEY_ID,
               "teamId": server_bench.TEAM_ID, "topic": server.topic,
               "device": server_bench.DEVICE, "pushes": background, "batch": 500,
               "alerts": alerts, "media": media_url, "mediaType": MEDIA[2]}
    done = subprocess.run(["node", os.path.join(here, "node_client.js"), json.dumps(options)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=1800)
    if done.returncode != 0:
        raise RuntimeError("the node client failed: " + done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def retention_cost(build, folder, mode):
    """h2load -c 16 -m 100 rounds of background pushes alternating between a
    server with the default retention and one with --keep 0: their rates."""
    pushes, rounds = RETENTION_ROUNDS[mode]
    folder = os.path.join(folder, "retention")
    os.makedirs(folder)
    key_file, key = server_bench.signing_key(folder)
    payload = os.path.join(folder, "background.json")
    with open(payload, "w") as f:
        f.write('{"aps":{"content-available":1}}')
    servers = {}
    rates = {"default": [], "keep 0": []}
    try:
        for name, keep in (("default", []), ("keep 0", ["--keep", "0"])):
            place = os.path.join(folder, "retention-" + name.replace(" ", "-"))
            os.makedirs(place)
            servers[name] = JsonLinesServer(
                build, os.path.join(place, "data"),
                ["--allow-streams-before-token", "--key", key_file, "--key-id",
                 server_bench.KEY_ID, "--team-id", server_bench.TEAM_ID] + keep, place)
        for index in range(rounds):
            for name in (("default", "keep 0") if index % 2 == 0 else ("keep 0", "default")):
                server = servers[name]
                headers = ["authorization: bearer " + server_bench.provider_token(key),
                           "apns-topic: " + server.topic, "apns-push-type: background",
                           "apns-priority: 5"]
                result = server_bench.h2load(server.apns + "/3/device/" + server_bench.DEVICE,
                                             pushes, 16, 100, payload, headers,
                                             os.path.join(folder, "h2load-retention.log"))
                rates[name].append(result["rate"])
    finally:
        for server in servers.values():
            server.stop()
    return {"pushes": pushes, "rounds": rounds, "rates": rates,
            "default": statistics.median(rates["default"]),
            "keep0": statistics.median(rates["keep 0"])}


def million(build, work, mode):
    total, checkpoints = MILLION[mode]
    chunk = total // checkpoints
    alerts = chunk * ALERT_PERCENT // 100
    h2_alerts = alerts // 2
    node_alerts = alerts - h2_alerts
    node_background = chunk * NODE_BACKGROUND_PERCENT // 100
    h2_background = chunk - alerts - node_background
    library = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "server",
                           "npm-client", "node_modules", "@parse", "node-apn")
    if shutil.which("node") is None or not os.path.isdir(library):
        raise RuntimeError("the node client library is missing: "
                           "npm ci --prefix tests/server/npm-client")
    folder = os.path.join(work, "million")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    media_folder = os.path.join(folder, "media")
    bench.make_media(media_folder, [MEDIA])
    media = bench.Server(types.SimpleNamespace(server=os.path.join(build, "bench",
                                                                   "qb-bench-server")),
                         media_folder, folder)
    key_file, key = server_bench.signing_key(folder)
    data = os.path.join(folder, "data")
    # The default retention (--keep 10000): the log is not told otherwise.
    extra = ["--allow-streams-before-token", "--key", key_file, "--key-id",
             server_bench.KEY_ID, "--team-id", server_bench.TEAM_ID]
    background_payload = os.path.join(folder, "background.json")
    with open(background_payload, "w") as f:
        f.write('{"aps":{"content-available":1}}')
    alert_payload = os.path.join(folder, "alert.json")
    with open(alert_payload, "w") as f:
        json.dump({"aps": {"alert": {"title": "Benchmark", "body": "A push with an attachment"},
                           "mutable-content": 1},
                   "ab": {"att": {"url": media.url(MEDIA[0]), "type": MEDIA[2]}}}, f)
    retention = retention_cost(build, folder, mode)
    server = JsonLinesServer(build, data, extra, folder)
    counter = LineCounter(server.lines_path)
    sampler = Sampler(server.process.pid)
    rows = []
    answered = refused = sent = 0
    load_before = os.getloadavg()[0]
    started = time.monotonic()
    try:
        url = server.apns + "/3/device/" + server_bench.DEVICE
        for index in range(checkpoints):
            token = server_bench.provider_token(key)
            common = ["authorization: bearer " + token, "apns-topic: " + server.topic]
            results = {}

            def run(name, work_item):
                try:
                    results[name] = work_item()
                except Exception as error:  # reported below, after the others ended
                    results[name] = error

            jobs = {
                "h2load": lambda: server_bench.h2load(
                    url, h2_background, 16, 100, background_payload,
                    common + ["apns-push-type: background", "apns-priority: 5"],
                    os.path.join(folder, "h2load-background.log")),
                "h2load-alerts": lambda: server_bench.h2load(
                    url, h2_alerts, 2, 16, alert_payload,
                    common + ["apns-push-type: alert", "apns-priority: 10"],
                    os.path.join(folder, "h2load-alerts.log")),
                # Its untimed first push is one of the chunk's.
                "node": lambda: node_mixed(server, key_file, node_background - 1, node_alerts,
                                           media.url(MEDIA[0])),
            }
            chunk_started = time.monotonic()
            threads = [threading.Thread(target=run, args=item) for item in jobs.items()]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            for name, result in results.items():
                if isinstance(result, Exception):
                    raise RuntimeError("%s: %s" % (name, result))
            sent_now = h2_background + h2_alerts + node_background + node_alerts
            ok_now = (results["h2load"]["ok"] + results["h2load-alerts"]["ok"] +
                      results["node"]["sent"] + results["node"]["warmUp"])
            sent += sent_now
            answered += ok_now
            refused += sent_now - ok_now
            sending = time.monotonic() - chunk_started
            # Every push of the chunk delivered before the figures are read.
            deadline = time.monotonic() + 600
            while True:
                values = server.metrics()
                busy = (metric(values, "notification_host_pushes", status="pending") +
                        metric(values, "notification_host_queue_waiting") +
                        metric(values, "notification_host_queue_running"))
                if busy == 0 or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            delivered_in = time.monotonic() - chunk_started
            now = footprint(server.process.pid)
            peak = sampler.peak()
            files = {suffix: (os.path.getsize(os.path.join(data, "pushes.sqlite" + suffix))
                              if os.path.exists(os.path.join(data, "pushes.sqlite" + suffix))
                              else 0) for suffix in ("", "-wal")}
            stored, stored_bytes = folder_bytes(os.path.join(data, "attachments"))
            counter.read()
            rows.append({
                "pushes": sent, "answered": answered, "sending_s": sending,
                "delivered_s": delivered_in, "busy_at_end": busy,
                "rate": sent_now / sending, "h2load_rate": results["h2load"]["rate"],
                "node_rate": results["node"]["rate"], "now": now, "peak": peak,
                "db_bytes": files[""], "wal_bytes": files["-wal"],
                "attachments": stored, "attachment_bytes": stored_bytes,
                "rows": metric(values, "notification_host_pushes"),
                "extensions_started": metric(
                    values, "notification_host_extension_processes_started_total"),
                "extensions_ended": {
                    key.split('reason="', 1)[1].split('"', 1)[0]: value
                    for key, value in values.items()
                    if key.startswith("notification_host_extension_processes_ended_total{")},
                "delivered_lines": len(counter.delivered),
                "with_attachment": counter.with_attachment})
            print("bench: million: %d pushes, %d answered 200, server RSS %d KB, %d fds, "
                  "%d threads, log %.1f MB + WAL %.1f MB, %d attachments, extensions %d "
                  "(%d KB), %.0f s" % (sent, answered, now["rss_kb"], now["fds"],
                                       now["threads"], files[""] / 1e6, files["-wal"] / 1e6,
                                       stored, now["ext_count"], now["ext_rss_kb"],
                                       time.monotonic() - started), flush=True)
        final = server.metrics()
    finally:
        try:
            sampler.stop()
            server.stop()
        finally:
            media.stop()
    seconds = time.monotonic() - started
    counter.read()
    counter.close()
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "pushes.sqlite"), uri=True)
    log_rows = db.execute("SELECT count(*) FROM pushes").fetchone()[0]
    last_seq = db.execute("SELECT max(seq) FROM pushes").fetchone()[0]
    pending = db.execute("SELECT count(*) FROM pushes WHERE status = 'pending'").fetchone()[0]
    kept = [row[0] for row in db.execute("SELECT apnsId FROM pushes")]
    kept_shown = db.execute("SELECT count(*) FROM pushes WHERE status = 'shown'").fetchone()[0]
    db.close()
    files_after, _ = folder_bytes(os.path.join(data, "attachments"))
    with open(server.errors_path) as f:
        errors = f.read().splitlines()
    result = {
        "mode": mode, "retention": retention, "total": total, "checkpoints": checkpoints, "chunk": chunk,
        "split": {"h2load background": h2_background, "h2load alerts": h2_alerts,
                  "node background": node_background, "node alerts": node_alerts},
        "seconds": seconds, "load": [load_before, os.getloadavg()[0]], "rows": rows,
        "sent": sent, "answered": answered,
        "refused": refused, "push_lines_200": len(counter.accepted),
        "push_lines_other": counter.refused, "delivered": len(counter.delivered),
        "twice": counter.twice,
        "answered_not_delivered": len(counter.accepted - counter.delivered),
        "delivered_not_answered": len(counter.delivered - counter.accepted),
        "statuses": counter.statuses, "with_attachment": counter.with_attachment,
        "alerts": alerts * checkpoints,
        "metrics_200": metric(final, "notification_host_requests_total", status="200"),
        "metrics_deliveries": metric(final, "notification_host_deliveries_total"),
        "log_rows": log_rows, "last_seq": last_seq, "pending": pending,
        "kept_shown": kept_shown, "files_after": files_after,
        "kept_not_answered": sum(1 for apns_id in kept if apns_id not in counter.accepted),
        "stderr_lines": len(errors), "stderr_sample": errors[:10]}
    shutil.rmtree(folder, ignore_errors=True)
    return result


def render_million(add, result):
    r = result
    rows = r["rows"]
    add("## 10. A million pushes")
    add("")
    split = r["split"]
    add("%d pushes to one device in %d rounds of %d, each round sent by three clients at once: "
        "h2load -c 16 -m 100 with %d background pushes, h2load -c 2 -m 16 with %d alert pushes "
        "(`mutable-content`, the %d KB JPEG attachment from the loopback media server) and "
        "the node client library (bench/node_client.js, one connection) with %d background "
        "and %d alert pushes in batches of 500 — %d %% alert pushes. The server runs with its "
        "default retention (`--keep 10000`), a provider token it verifies, its default "
        "event loops and 4 delivery workers. After each round the bench waits until nothing "
        "is pending, queued or running (/metrics), then reads the figures: the server's RSS, "
        "descriptors and threads (/proc), the push log's files, the attachment store, and "
        "the extension processes (the server's children) with their RSS and footprint "
        "(Private_Dirty plus Swap); the peak columns are the largest of samples every 0.2 s "
        "during the round. %.0f s in all, load average %.0f at the start and %.0f at the end on %d cores (other work on the machine)." % (
            r["sent"], r["checkpoints"], r["chunk"], split["h2load background"],
            split["h2load alerts"], MEDIA[1] // 1024, split["node background"],
            split["node alerts"], ALERT_PERCENT, r["seconds"], r["load"][0], r["load"][1],
            os.cpu_count()))
    add("")
    add("| pushes | answered 200 | pushes/s (h2load; node) | round delivered in | server RSS "
        "(peak) | fds | threads | push log | WAL | rows | attachments | extension processes "
        "(peak) | their RSS (peak) | their footprint (peak) | started so far |")
    add("| ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | "
        "---: | ---: | ---: |")
    for row in rows:
        now, peak = row["now"], row["peak"]
        add("| %d | %d | %.0f (%.0f; %.0f) | %.1f s | %d KB (%d) | %d | %d | %.1f MB | %.1f MB "
            "| %d | %d (%.1f MB) | %d (%d) | %d KB (%d) | %d KB (%d) | %d |" % (
                row["pushes"], row["answered"], row["rate"], row["h2load_rate"],
                row["node_rate"], row["delivered_s"], now["rss_kb"], peak.get("rss_kb", 0),
                now["fds"], now["threads"], row["db_bytes"] / 1e6, row["wal_bytes"] / 1e6,
                row["rows"], row["attachments"], row["attachment_bytes"] / 1e6,
                now["ext_count"], peak.get("ext_count", 0), now["ext_rss_kb"],
                peak.get("ext_rss_kb", 0), now["ext_footprint_kb"],
                peak.get("ext_footprint_kb", 0), row["extensions_started"]))
    add("")
    half = len(rows) // 2
    first, second = rows[:half], rows[half:]
    add("Levelled off: the largest of each size over the run's second half (the last %d "
        "rows) at most %d %% above the largest over its first half, no descriptor, thread "
        "or extension process more; the attachment store holds the files of the pushes the "
        "log keeps and no others." % (len(second), FLAT_PERCENT))
    add("")
    add("| measure | largest, first half | largest, second half | growth | |")
    add("| --- | ---: | ---: | ---: | --- |")
    flat = True
    measures = [
        ("server RSS after the round", "%d KB", lambda row: row["now"]["rss_kb"], False),
        ("server RSS, peak of the round", "%d KB", lambda row: row["peak"].get("rss_kb", 0),
         False),
        ("open descriptors", "%d", lambda row: row["now"]["fds"], True),
        ("threads", "%d", lambda row: row["now"]["threads"], True),
        ("push log", "%.1f MB", lambda row: row["db_bytes"] / 1e6, False),
        ("WAL", "%.1f MB", lambda row: row["wal_bytes"] / 1e6, False),
        ("extension processes, peak of the round", "%d", lambda row: row["peak"].get(
            "ext_count", 0), True),
        ("their RSS, peak of the round", "%d KB", lambda row: row["peak"].get("ext_rss_kb", 0),
         False),
        ("their footprint, peak of the round", "%d KB", lambda row: row["peak"].get(
            "ext_footprint_kb", 0), False),
    ]
    for name, form, value, exact in measures:
        before = max(value(row) for row in first) if first else value(rows[0])
        after = max(value(row) for row in second)
        ok = after <= before if exact else after <= before * (1 + FLAT_PERCENT / 100.0)
        flat = flat and ok
        add("| %s | %s | %s | %s | %s |" % (
            name, form % before, form % after,
            ("%+d" % (after - before)) if exact else "%+.1f %%" % (
                (after - before) * 100.0 / before if before else 0.0),
            "met" if ok else "**missed**"))
    store_ok = r["files_after"] == r["kept_shown"]
    flat = flat and store_ok
    add("| attachment files after the run / shown pushes the log keeps | | %d / %d | | %s |" % (
        r["files_after"], r["kept_shown"], "met" if store_ok else "**missed**"))
    add("")
    add("All levelled off: %s. The WAL's size is the largest it reached: after a checkpoint "
        "SQLite writes it again from its start without making the file smaller, and the "
        "server's checkpointer restarts it once it passes 65,536 frames (256 MiB of 4 KB "
        "pages), so it grows in steps up to about that and what the writer adds while a "
        "restart waits. The attachment store's count in the table goes up and down with how "
        "many of the newest 10,000 pushes are alert pushes, which depends on which client "
        "finished the round last." % ("met" if flat else "**missed**"))
    add("")
    once = (r["answered"] == r["push_lines_200"] == r["delivered"] == r["metrics_200"] ==
            r["metrics_deliveries"] and r["twice"] == 0 and r["answered_not_delivered"] == 0 and
            r["delivered_not_answered"] == 0 and r["pending"] == 0 and
            r["kept_not_answered"] == 0)
    statuses = ", ".join("%s %d" % item for item in sorted(r["statuses"].items()))
    add("Delivered once: the clients counted %d answers 200 of %d pushes sent (%d not 200). "
        "The server's `push` lines (printed once a push's commit landed, before its 200) name "
        "%d distinct apns-ids answered 200 (%d lines of other answers); its `shown` lines (one a "
        "delivery recorded) name %d distinct apns-ids, %d of them recorded twice, %d answered "
        "200 and never delivered, %d delivered and never answered 200 (by status: %s; %d of the "
        "%d alert pushes shown with their attachment). /metrics at the end: %d requests answered "
        "200, %d deliveries recorded. The push log after the run: %d rows (retention keeps the "
        "newest), none pending, every one an apns-id answered 200, and its last `seq` %d (the "
        "log numbers every push it took or turned away, so the last seq counts every push "
        "written, the ones retention removed too): %s." % (
            r["answered"], r["sent"], r["refused"], r["push_lines_200"], r["push_lines_other"],
            r["delivered"], r["twice"], r["answered_not_delivered"],
            r["delivered_not_answered"], statuses, r["with_attachment"], r["alerts"],
            r["metrics_200"], r["metrics_deliveries"], r["log_rows"], r["last_seq"],
            "met" if once and r["last_seq"] == r["answered"] + r["push_lines_other"]
            else "**missed**"))
    add("")
    cost = r["retention"]
    add("What retention costs the endpoint (before the run, on servers of their own): h2load "
        "-c 16 -m 100 with %d background pushes a round, %d rounds each alternating between a "
        "server with the default retention and one with `--keep 0`: %.0f pushes/s against "
        "%.0f (medians; %s against %s), %.2f ×." % (
            cost["pushes"], cost["rounds"], cost["default"], cost["keep0"],
            ", ".join("%.0f" % rate for rate in cost["rates"]["default"]),
            ", ".join("%.0f" % rate for rate in cost["rates"]["keep 0"]),
            cost["default"] / cost["keep0"]))
    add("")
    if r["mode"] == "smoke":
        add("A smoke run: too few pushes for retention to remove any; the verdicts say "
            "nothing.")
        add("")
    if r["stderr_lines"]:
        add("The server's stderr: %d lines, the first: %s" % (
            r["stderr_lines"], "; ".join("`%s`" % line for line in r["stderr_sample"][:3])))
    else:
        add("The server's stderr: nothing.")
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
    parser.add_argument("--part", choices=["big-log", "restarts", "million"], required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    work = os.path.join(os.path.abspath(args.build), "bench-work")
    os.makedirs(work, exist_ok=True)
    lines = []
    if args.part == "big-log":
        result = big_log(args.build, work, args.mode)
        render_big_log(lines.append, result)
        number = 8
    elif args.part == "restarts":
        result = restarts(args.source, work, args.mode)
        render_restarts(lines.append, result)
        number = 9
    else:
        result = million(args.build, work, args.mode)
        render_million(lines.append, result)
        number = 10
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

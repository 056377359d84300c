#!/usr/bin/env python3
"""Checks that the suite's test names hold from one build to the next and read.

Usage: tests/check-test-names.py BUILD_DIR

A ctest name is what `ctest -R` filters by and what ctest keeps its timings
under, so it has to come out the same from every discovery. This lists every
gtest executable's tests afresh (a second discovery, in new processes with
addresses of their own) and fails when
  - a name ctest knows is not in the fresh list, or the other way round
    (a name that changes from one run to the next, say one made of a
    parameter's bytes);
  - a ctest name is not gtest's own name (a printed parameter appended to it:
    gtest_discover_tests without NO_PRETTY_VALUES);
  - a value-parameterized test is named by its index only (a suite without a
    name generator: `Cases/Suite.Test/3` says nothing and moves when a case is
    added);
  - a line of `ctest -N` is wider than 160 characters, or a name is so long
    that the lines ctest writes as it runs the tests are: those pad every name
    to the longest one and add about 49 characters (the count, the number,
    the dots, "   Passed  123.45 sec").
"""

import collections
import json
import re
import subprocess
import sys

WIDEST = 160
LONGEST_NAME = WIDEST - 49


def gtest_names(executable):
    """The names an executable's --gtest_list_tests gives, as ctest's filters name them."""
    listing = subprocess.run([executable, "--gtest_list_tests"], capture_output=True, text=True,
                             timeout=60, check=True).stdout
    names = set()
    suite = None
    for line in listing.splitlines():
        # A suite's line: "Suite." (with "  # TypeParam = ..." for a typed one);
        # a test's: "  Test" (with "  # GetParam() = ..." for a parameterized one).
        # Anything else (gtest_main's "Running main() from ...") is not a name.
        if m := re.fullmatch(r"(\S+)\.(?:\s+#.*)?", line):
            suite = m.group(1)
        elif suite and (m := re.fullmatch(r"  (\S+)(?:\s+#.*)?", line)):
            names.add(f"{suite}.{m.group(1)}")
    return names


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = sys.argv[1]
    problems = []

    listed = subprocess.run(["ctest", "--test-dir", build, "-N"], capture_output=True, text=True,
                            check=True).stdout
    for line in listed.splitlines():
        if len(line) > WIDEST:
            problems.append(f"wider than {WIDEST} characters ({len(line)}): {line[:WIDEST]}...")

    shown = json.loads(
        subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                       capture_output=True, text=True, check=True).stdout)
    known = collections.defaultdict(set)  # executable -> the gtest names ctest runs
    for test in shown["tests"]:
        name = test["name"]
        if len(name) > LONGEST_NAME:
            problems.append(f"{name}: longer than {LONGEST_NAME} characters ({len(name)}), so "
                            f"ctest's lines as it runs the tests are wider than {WIDEST}")
        command = test.get("command", [])
        filters = [a[len("--gtest_filter="):] for a in command if a.startswith("--gtest_filter=")]
        if not filters:
            continue  # not a gtest test: a script of its own names it
        gtest_name = filters[0]
        known[command[0]].add(gtest_name)
        if name != re.sub(r"(^|\.)DISABLED_", r"\1", gtest_name):
            problems.append(f"{name}: not gtest's name {gtest_name} (NO_PRETTY_VALUES missing?)")
        if re.search(r"/[0-9]+$", gtest_name):
            problems.append(f"{name}: named by its index; give the suite a name generator")

    for executable, names in sorted(known.items()):
        fresh = gtest_names(executable)
        for name in sorted(names - fresh):
            problems.append(f"{name}: known to ctest, not listed by {executable} now")
        for name in sorted(fresh - names):
            problems.append(f"{name}: listed by {executable} now, unknown to ctest")

    for problem in problems:
        print(f"check-test-names: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

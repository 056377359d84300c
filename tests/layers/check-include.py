#!/usr/bin/env python3
"""check-include.py COMPILE_COMMANDS TARGET SOURCE HEADER allowed|refused

Compiles a probe that includes HEADER exactly as the build compiles SOURCE
for TARGET: the command the build's compile_commands.json holds for that
source of that target, with the probe in place of the source, run from the
source's folder, so that a quoted include is looked up beside it first as
the source's own are. Whatever roots the target's links hand it, the probe
sees. An allowed header compiles; a refused one fails for being out of reach
("No such file or directory"), not for any other error.
"""
import json
import os
import shlex
import subprocess
import sys

# Arguments of the source's command that name its outputs or the source.
WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
ALONE = {"-c", "-MD", "-MMD"}


def command_for(commands, target, source):
    """The source's command in the target, as a list of arguments."""
    marker = "CMakeFiles/%s.dir/" % target
    for entry in commands:
        if os.path.realpath(entry["file"]) != source:
            continue
        args = entry.get("arguments") or shlex.split(entry["command"])
        output = args[args.index("-o") + 1] if "-o" in args else ""
        if marker in output:
            return args, entry["file"]
    return None, None


def probe_command(args, source_file):
    kept = []
    skip = False
    for arg in args:
        if skip:
            skip = False
        elif arg in WITH_VALUE:
            skip = True
        elif arg not in ALONE and arg != source_file:
            kept.append(arg)
    return kept + ["-fsyntax-only", "-x", "c++", "-"]


def main():
    if len(sys.argv) != 6 or sys.argv[5] not in ("allowed", "refused"):
        print(__doc__.splitlines()[0])
        return 2
    database, target, source, header, expect = sys.argv[1:]
    source = os.path.realpath(source)
    with open(database) as f:
        commands = json.load(f)
    args, source_file = command_for(commands, target, source)
    if args is None:
        print("%s holds no command for %s in target %s" % (database, source, target))
        return 2
    command = probe_command(args, source_file)
    result = subprocess.run(command, input='#include "%s"\n' % header, text=True,
                            cwd=os.path.dirname(source), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    where = "%s (as %s compiles %s)" % (" ".join(shlex.quote(a) for a in command),
                                         target, os.path.basename(source))
    if expect == "allowed":
        if result.returncode == 0:
            return 0
        print("%s should compile with %s, but:\n%s" % (header, where, result.stdout))
        return 1
    out_of_reach = ("%s: No such file or directory" % header, "'%s' file not found" % header)
    if result.returncode != 0 and any(text in result.stdout for text in out_of_reach):
        return 0
    print("%s should be out of reach with %s, but the compiler said (status %d):\n%s"
          % (header, where, result.returncode, result.stdout))
    return 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that configuring a build folder again leaves the build nothing to
do, as a second scripts/run.sh expects: every file the configure writes keeps
its time stamp when its text is the same.

configure_again.py --source DIR --build DIR

Compares ninja's dry run (-n) before and after the configure, so a folder
with targets still to build passes as long as the configure added none.
"""
import argparse
import re
import subprocess
import sys

STEP = re.compile(r"^\[\d+/\d+\] (.*)$")


def planned(build):
    done = subprocess.run(["ninja", "-C", build, "-n"], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("ninja -n failed in %s:\n%s%s" % (build, done.stdout, done.stderr))
    return [m.group(1) for m in map(STEP.match, done.stdout.splitlines()) if m]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    before = set(planned(args.build))
    done = subprocess.run(["cmake", "-S", args.source, "-B", args.build], capture_output=True,
                          text=True)
    if done.returncode != 0:
        sys.exit("the configure failed:\n%s%s" % (done.stdout, done.stderr))
    added = [step for step in planned(args.build) if step not in before]
    if added:
        print("a configure of an unchanged tree left %d step(s) to build:" % len(added))
        for step in added[:40]:
            print("  " + step)
        return 1
    print("configured again: nothing to build (%d step(s) were left before)" % len(before))
    return 0


if __name__ == "__main__":
    sys.exit(main())

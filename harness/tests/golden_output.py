#!/usr/bin/env python3
"""Compares what qel-harness prints for a plug-in with its checked-in golden
file, or rewrites that file.

    golden_output.py check SPEC
    golden_output.py update SPEC

SPEC is a JSON file the build writes (cmake/QelPlugin.cmake): the
harness and plug-in paths, the golden file, the verb with its arguments, and
the command that rewrites the file. The harness runs in the plug-in's folder
with the plug-in's bare file name, so its output names no build directory.
"""
import difflib
import json
import os
import subprocess
import sys

CONTEXT = 60  # bytes shown on each side of the first difference


def harness_output(spec):
    folder, name = os.path.split(spec["plugin"])
    arguments = [spec["verb"], name] + spec["arguments"]
    run = subprocess.run([spec["harness"]] + arguments, cwd=folder, capture_output=True,
                         timeout=120)
    command = "qel-harness " + " ".join(arguments)
    if run.returncode != 0 or run.stderr:
        sys.exit(f"`{command}` (in {folder}) exited {run.returncode}:\n"
                 + run.stderr.decode(errors="replace"))
    return command, run.stdout


def first_difference(expected, actual):
    """The 1-based line and 0-based byte of the first difference, and the two excerpts."""
    old_lines, new_lines = expected.split(b"\n"), actual.split(b"\n")
    for number, (old, new) in enumerate(zip(old_lines, new_lines), start=1):
        if old != new:
            byte = next((i for i, (a, b) in enumerate(zip(old, new)) if a != b),
                        min(len(old), len(new)))
            start = max(0, byte - CONTEXT)
            return number, byte, old[start:byte + CONTEXT], new[start:byte + CONTEXT]
    number = min(len(old_lines), len(new_lines)) + 1
    rest = lambda lines: b"\n".join(lines[number - 1:])[:CONTEXT]
    return number, 0, rest(old_lines), rest(new_lines)


def check(spec):
    command, actual = harness_output(spec)
    golden = spec["golden"]
    if not os.path.exists(golden):
        sys.exit(f"{golden} is missing. Write it, review it and commit it:\n  {spec['update']}")
    how = ("If the change is meant, rewrite the file, review its diff and commit it:\n  "
           + spec["update"])
    with open(golden, "rb") as f:
        expected = f.read()
    if expected == actual:
        print(f"{golden}: same as `{command}`")
        return
    line, byte, old, new = first_difference(expected, actual)
    show = lambda text: text.decode(errors="replace")
    report = [f"{golden} differs from what `{command}` prints now,",
              f"first at line {line}, byte {byte} of the line:",
              f"  golden: ...{show(old)}...",
              f"  now:    ...{show(new)}...",
              "", "The whole difference:"]
    report += difflib.unified_diff(show(expected).splitlines(), show(actual).splitlines(),
                                   "golden", "now", lineterm="")
    report += ["", how]
    sys.exit("\n".join(report))


def update(spec):
    command, actual = harness_output(spec)
    os.makedirs(os.path.dirname(spec["golden"]), exist_ok=True)
    with open(spec["golden"], "wb") as f:
        f.write(actual)
    print(f"{spec['golden']}: written from `{command}`")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("check", "update"):
        sys.exit(__doc__)
    with open(sys.argv[2]) as f:
        spec = json.load(f)
    (check if sys.argv[1] == "check" else update)(spec)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs the command blocks of every README against a build, so that what they
tell a newcomer stays true.

readme_commands.py --source DIR --build DIR [--except README.md]... [README.md...]

Each README runs in a fresh copy of the source tree (without build folders,
.git or the fuzz corpora, which no README runs) whose build/ folder holds
links to the entries of the real build folder: files a block writes land in
the copy, never in the checkout. The
```sh blocks of one README run in order, each with `bash -e -o pipefail`, in
the copy's root, with HOME pointing into the copy. A block must exit 0 unless
the line before its fence says otherwise:

  <!-- readme-test: exit N -->        the block shows a failure: it must exit N
  <!-- readme-test: skip REASON -->   not run (the network, a long peer); the
                                      reason is printed

Every package folder must have a README with at least one block that runs.
Without README arguments every README runs but those named by --except (a
path from the source root), which a test of their own runs.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(sh|bash)\s*$")
NOTE = re.compile(r"^<!--\s*readme-test:\s*(skip|exit)\s*(.*?)\s*-->$")
BLOCK_SECONDS = 240


def blocks(path):
    """(line number, note kind, note text, command text) of each sh block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found = []
    i = 0
    while i < len(lines):
        if not FENCE.match(lines[i]):
            i += 1
            continue
        start = i
        j = start - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        note = NOTE.match(lines[j].strip()) if j >= 0 else None
        i += 1
        body = []
        while i < len(lines) and lines[i].strip() != "```":
            body.append(lines[i])
            i += 1
        kind, text = (note.group(1), note.group(2)) if note else (None, "")
        found.append((start + 1, kind, text, "\n".join(body) + "\n"))
        i += 1
    return found


def copy_tree(source, build, into):
    def ignored(folder, names):
        if os.path.samefile(folder, source):
            return [n for n in names if n.startswith("build") or n in (".git", ".cache")]
        return [n for n in names if n in ("node_modules", "corpus") or n.endswith("_corpus")]

    tree = os.path.join(into, "tree")
    shutil.copytree(source, tree, ignore=ignored, symlinks=True)
    linked = os.path.join(tree, "build")
    os.mkdir(linked)
    for name in os.listdir(build):
        os.symlink(os.path.join(build, name), os.path.join(linked, name))
    os.mkdir(os.path.join(into, "home"))
    return tree


def run_readme(source, build, readme):
    relative = os.path.relpath(readme, source)
    failures = []
    ran = 0
    with tempfile.TemporaryDirectory(prefix="qel-readme-") as scratch:
        tree = copy_tree(source, build, scratch)
        env = dict(os.environ, HOME=os.path.join(scratch, "home"))
        for line, kind, text, command in blocks(readme):
            where = "%s:%d" % (relative, line)
            if kind == "skip":
                if not text:
                    failures.append("%s: a skipped block must say why" % where)
                print("skip %s: %s" % (where, text))
                continue
            expected = int(text) if kind == "exit" else 0
            try:
                done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", command], cwd=tree,
                                      env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                      text=True, errors="replace", timeout=BLOCK_SECONDS)
                code, out, err = done.returncode, done.stdout, done.stderr
            except subprocess.TimeoutExpired as e:
                code, out, err = "a time-out after %d s" % BLOCK_SECONDS, e.stdout, e.stderr
                out = out.decode(errors="replace") if isinstance(out, bytes) else out or ""
                err = err.decode(errors="replace") if isinstance(err, bytes) else err or ""
            ran += 1
            if code == expected:
                print("ok   %s" % where)
                continue
            failures.append("%s: exit %s, expected %d\n--- block\n%s--- stdout (end)\n%s\n"
                            "--- stderr (end)\n%s" % (where, code, expected, command,
                                                     out[-3000:], err[-3000:]))
            print("FAIL %s" % where)
    return ran, failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--except", dest="excepted", action="append", default=[])
    parser.add_argument("readmes", nargs="*")
    args = parser.parse_args()
    source = os.path.realpath(args.source)
    build = os.path.realpath(args.build)

    readmes = [os.path.realpath(r) for r in args.readmes]
    problems = []
    if not readmes:
        readmes = [os.path.join(source, "README.md"), os.path.join(source, "harness", "README.md")]
        packages = os.path.join(source, "packages")
        for name in sorted(os.listdir(packages)):
            readme = os.path.join(packages, name, "README.md")
            if os.path.isfile(readme):
                readmes.append(readme)
            elif os.path.isdir(os.path.join(packages, name)):
                problems.append("packages/%s has no README.md" % name)
        excepted = [os.path.realpath(os.path.join(source, e)) for e in args.excepted]
        for readme in excepted:
            if readme not in readmes:
                problems.append("--except %s: no such README" % os.path.relpath(readme, source))
        readmes = [r for r in readmes if r not in excepted]

    for readme in readmes:
        ran, failures = run_readme(source, build, readme)
        problems += failures
        if ran == 0 and "/packages/" in readme:
            problems.append("%s has no command block that runs" % os.path.relpath(readme, source))

    for problem in problems:
        print("\n" + problem, file=sys.stderr)
    print("%d README(s), %d problem(s)" % (len(readmes), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs jamtiles on one end-to-end case folder and checks what it printed and wrote.

A case folder holds:
  input.xml         the snapshot (optional)
  args              the command line after the program name; {input}, {out} and {case}
                    are replaced (default: "9-17 {input} {out}")
  wrapper           optional shell text run before the program in the same shell
                    (for example "ulimit -f 1; trap '' XFSZ;"); it may set RUNAS to a
                    command that runs the program (such as setpriv as another user)
  prepare           optional shell script run first, with OUT and CASE in its environment
  expected_stdout   standard output with times masked (see mask_stdout)
  expected_stderr   standard error with the local-time lines masked
  expected_exit     the exit code (default 0)
  expected_files    optional: every file of the output tree, one relative path per line
  expected/         optional: files that must match byte for byte (the tile JSON)
  check             optional shell script run after the program, with OUT, WORK and CASE
                    in its environment; it fails the case when it exits non-zero
  expected_digest   optional: SHA-256 over the file list, every JSON file's bytes and every
                    PNG's decoded pixels (the output as a user sees it, whatever the encoder)
  pixels            optional: "PATH X Y R G B A" lines, decoded PNG pixels to check;
                    "PATH X Y R G B >=A" asks for at least that coverage

Every case also checks that each ".js" file parses as JSON, that each PNG decodes to a
256x256 image and that no temporary file is left behind. With --update the expected files
are rewritten from the actual run (review the diff before committing it).
"""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pngtools import decoded_rgba, read_png  # noqa: E402
import hashlib  # noqa: E402


def tree_digest(root, files):
    digest = hashlib.sha256()
    for name in files:
        digest.update(name.encode() + b"\0")
        path = os.path.join(root, name)
        if name.endswith(".png"):
            width, height, pixels = decoded_rgba(path)
            digest.update(b"%d %d\0" % (width, height) + pixels)
        elif not name.endswith("/"):
            with open(path, "rb") as f:
                digest.update(f.read())
    return digest.hexdigest()

TIME_LINE = re.compile(r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$", re.M)


def mask_stdout(text):
    text = TIME_LINE.sub("<TIME>", text)
    text = re.sub(r"^Rendered for \S+ secs$", "Rendered for <S> secs", text, flags=re.M)
    text = re.sub(r"^(Total execution    |Initialization     |File generation    )\S+ sec\.$",
                  r"\1<S> sec.", text, flags=re.M)
    text = re.sub(r"^(Initialization makes  |File generation makes )\S+% ",
                  r"\1<P>% ", text, flags=re.M)
    return text


def mask_stderr(text):
    return TIME_LINE.sub("<TIME>", text)


def read(path, default=None):
    if not os.path.exists(path):
        return default
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def tree_files(root):
    """Every file of the tree, and every directory with a trailing "/"."""
    found = []
    for directory, subdirectories, names in os.walk(root):
        for name in subdirectories:
            found.append(os.path.relpath(os.path.join(directory, name), root) + "/")
        for name in names:
            found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)


def run_case(binary, case, update):
    failures = []
    work = tempfile.mkdtemp(prefix="jamtiles-e2e-")
    out = os.path.join(work, "out")
    os.mkdir(out)
    try:
        env = dict(os.environ, OUT=out, CASE=case, WORK=work)
        if os.path.exists(os.path.join(case, "prepare")):
            subprocess.run(["bash", os.path.join(case, "prepare")], check=True, env=env, cwd=work)
        args = (read(os.path.join(case, "args")) or "9-17 {input} {out}").strip()
        args = args.replace("{input}", os.path.join(case, "input.xml"))
        args = args.replace("{out}", out).replace("{case}", case).replace("{work}", work)
        wrapper = (read(os.path.join(case, "wrapper")) or "").strip()
        command = "RUNAS=; %s exec ${RUNAS} %s %s" % (wrapper, shlex.quote(binary), args)
        result = subprocess.run(["bash", "-c", command], capture_output=True, env=env, cwd=work,
                                stdin=subprocess.DEVNULL, timeout=300)
        stdout = mask_stdout(result.stdout.decode("utf-8", "replace"))
        stderr = mask_stderr(result.stderr.decode("utf-8", "replace"))
        stdout = stdout.replace(out, "{out}").replace(case, "{case}").replace(work, "{work}")
        stderr = stderr.replace(out, "{out}").replace(case, "{case}").replace(work, "{work}")
        files = tree_files(out)
        check = os.path.join(case, "check")
        if os.path.exists(check) and not update:
            checked = subprocess.run(["bash", check], env=env, cwd=work, capture_output=True)
            if checked.returncode != 0:
                failures.append("check failed: %s" % checked.stdout.decode() + checked.stderr.decode())

        if update:
            with open(os.path.join(case, "expected_stdout"), "w") as f:
                f.write(stdout)
            with open(os.path.join(case, "expected_stderr"), "w") as f:
                f.write(stderr)
            with open(os.path.join(case, "expected_exit"), "w") as f:
                f.write("%d\n" % result.returncode)
            if os.path.exists(os.path.join(case, "expected_files")):
                with open(os.path.join(case, "expected_files"), "w") as f:
                    f.write("".join(name + "\n" for name in files))
            if os.path.exists(os.path.join(case, "expected_digest")):
                with open(os.path.join(case, "expected_digest"), "w") as f:
                    f.write(tree_digest(out, files) + "\n")
            expected_dir = os.path.join(case, "expected")
            if os.path.isdir(expected_dir):
                for name in (n for n in tree_files(expected_dir) if not n.endswith("/")):
                    if os.path.exists(os.path.join(out, name)):
                        shutil.copyfile(os.path.join(out, name), os.path.join(expected_dir, name))
            return []

        expected_exit = int((read(os.path.join(case, "expected_exit")) or "0").strip())
        if result.returncode != expected_exit:
            failures.append("exit code %d, expected %d" % (result.returncode, expected_exit))
        for name, actual in (("expected_stdout", stdout), ("expected_stderr", stderr)):
            expected = read(os.path.join(case, name), "")
            if actual != expected:
                failures.append("%s differs:\n--- expected\n%s--- actual\n%s" % (name, expected, actual))
        expected_files = read(os.path.join(case, "expected_files"))
        if expected_files is not None and expected_files.split() != files:
            failures.append("output files differ:\nexpected %s\nactual   %s" % (expected_files.split(), files))
        expected_digest = read(os.path.join(case, "expected_digest"))
        if expected_digest is not None and expected_digest.strip() != tree_digest(out, files):
            failures.append("the output differs from the recorded digest")
        expected_dir = os.path.join(case, "expected")
        if os.path.isdir(expected_dir):
            for name in (n for n in tree_files(expected_dir) if not n.endswith("/")):
                with open(os.path.join(expected_dir, name), "rb") as f:
                    want = f.read()
                path = os.path.join(out, name)
                if not os.path.exists(path):
                    failures.append("%s was not written" % name)
                    continue
                with open(path, "rb") as f:
                    got = f.read()
                if got != want:
                    failures.append("%s differs:\n--- expected\n%r\n--- actual\n%r" % (name, want, got))
        for name in files:
            if name.endswith("/"):
                continue
            path = os.path.join(out, name)
            if os.path.basename(name).startswith("."):
                failures.append("temporary file left behind: %s" % name)
            elif name.endswith(".js"):
                try:
                    with open(path, "rb") as f:
                        records = json.loads(f.read().decode("utf-8"))
                    if not isinstance(records, list) or not records:
                        failures.append("%s: not a non-empty JSON list" % name)
                except ValueError as error:
                    failures.append("%s: not valid JSON: %s" % (name, error))
            elif name.endswith(".png"):
                try:
                    width, height, _ = read_png(path, raw_lines=True)
                    if (width, height) != (256, 256):
                        failures.append("%s: %dx%d, not 256x256" % (name, width, height))
                except ValueError as error:
                    failures.append(str(error))
        pixels = read(os.path.join(case, "pixels"))
        decoded = {}
        for line in (pixels or "").splitlines():
            if not line.strip() or line.startswith("#"):
                continue
            name, x, y, *rgba = line.split()
            path = os.path.join(out, name)
            if not os.path.exists(path):
                failures.append("pixels: %s was not written" % name)
                continue
            if name not in decoded:
                decoded[name] = read_png(path)[2]
            actual = decoded[name][int(y)][int(x)]
            # "R G B >=A": the colour exactly, the coverage at least A (antialiased edges).
            if rgba[3].startswith(">="):
                matches = list(actual[:3]) == [int(v) for v in rgba[:3]] and \
                    actual[3] >= int(rgba[3][2:])
            else:
                matches = list(actual) == [int(v) for v in rgba]
            if not matches:
                failures.append("pixel %s (%s, %s) is %s, expected %s" % (name, x, y, actual, rgba))
        return failures
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--update", action="store_true")
    parser.add_argument("cases", nargs="+")
    options = parser.parse_args()
    failed = 0
    for case in options.cases:
        case = os.path.abspath(case)
        failures = run_case(os.path.abspath(options.binary), case, options.update)
        name = os.path.basename(case)
        if failures:
            failed += 1
            print("FAIL %s" % name)
            for failure in failures:
                print("  " + failure.replace("\n", "\n  "))
        else:
            print("ok   %s" % name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

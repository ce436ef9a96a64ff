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

With --same-with-option "OPTION ..." the case is run twice instead, as it is (in the option
form: "--grid 3395" put before the arguments of a case without options) and with the
option added, and the two runs must print, exit and write the same (the files of complete
runs), tiles.json aside: for options that must change nothing, such as --style
styles/default.json. A case that gives the option itself is passed over.

Every case also checks that each ".js" file parses as JSON, that each PNG decodes to a
256x256 image (512x512 for "@2x" tiles) and that no temporary file is left behind. With --update the expected files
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


class Run:
    """One run of the program on a case: what it printed, its exit code and its tree."""

    def __init__(self, case, out, work, result):
        self.case = case
        self.out = out
        self.work = work
        self.exit_code = result.returncode
        self.stdout = self.relative(mask_stdout(result.stdout.decode("utf-8", "replace")))
        self.stderr = self.relative(mask_stderr(result.stderr.decode("utf-8", "replace")))
        self.files = tree_files(out)

    def relative(self, text):
        return text.replace(self.out, "{out}").replace(self.case, "{case}").replace(
            self.work, "{work}")

    def expected(self, name, default=None):
        return read(os.path.join(self.case, name), default)


def run_program(binary, case, out, work, env, extra=""):
    if os.path.exists(os.path.join(case, "prepare")):
        subprocess.run(["bash", os.path.join(case, "prepare")], check=True, env=env, cwd=work)
    args = (read(os.path.join(case, "args")) or "9-17 {input} {out}").strip()
    if extra:
        args = extra + " " + args
    args = args.replace("{input}", os.path.join(case, "input.xml"))
    args = args.replace("{out}", out).replace("{case}", case).replace("{work}", work)
    wrapper = (read(os.path.join(case, "wrapper")) or "").strip()
    command = "RUNAS=; %s exec ${RUNAS} %s %s" % (wrapper, shlex.quote(binary), args)
    result = subprocess.run(["bash", "-c", command], capture_output=True, env=env, cwd=work,
                            stdin=subprocess.DEVNULL, timeout=300)
    return Run(case, out, work, result)


# --- the checks: each takes the run and returns a list of failures --------------------------

def check_exit_code(run):
    expected = int((run.expected("expected_exit") or "0").strip())
    if run.exit_code != expected:
        return ["exit code %d, expected %d" % (run.exit_code, expected)]
    return []


def check_console(run):
    failures = []
    for name, actual in (("expected_stdout", run.stdout), ("expected_stderr", run.stderr)):
        expected = run.expected(name, "")
        if actual != expected:
            failures.append("%s differs:\n--- expected\n%s--- actual\n%s" % (name, expected, actual))
    return failures


def check_file_list(run):
    expected = run.expected("expected_files")
    if expected is not None and expected.split() != run.files:
        return ["output files differ:\nexpected %s\nactual   %s" % (expected.split(), run.files)]
    return []


def check_digest(run):
    expected = run.expected("expected_digest")
    if expected is not None and expected.strip() != tree_digest(run.out, run.files):
        return ["the output differs from the recorded digest"]
    return []


def check_expected_bytes(run):
    failures = []
    expected_dir = os.path.join(run.case, "expected")
    if not os.path.isdir(expected_dir):
        return failures
    for name in (n for n in tree_files(expected_dir) if not n.endswith("/")):
        with open(os.path.join(expected_dir, name), "rb") as f:
            want = f.read()
        path = os.path.join(run.out, name)
        if not os.path.exists(path):
            failures.append("%s was not written" % name)
            continue
        with open(path, "rb") as f:
            got = f.read()
        if got != want:
            failures.append("%s differs:\n--- expected\n%r\n--- actual\n%r" % (name, want, got))
    return failures


def check_tile_files(run):
    """No temporary file left; every ".js" a non-empty JSON list; every PNG 256x256."""
    failures = []
    for name in run.files:
        if name.endswith("/"):
            continue
        path = os.path.join(run.out, name)
        if re.fullmatch(r"\.jamtiles-lock-(\d+|changes)", name):
            continue  # the update mode's level and change feed locks stay, by design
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
                side = 512 if name.endswith("@2x.png") else 256
                if (width, height) != (side, side):
                    failures.append("%s: %dx%d, not %dx%d" % (name, width, height, side, side))
            except ValueError as error:
                failures.append(str(error))
    return failures


def check_pixels(run):
    failures = []
    decoded = {}
    for line in (run.expected("pixels") or "").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        name, x, y, *rgba = line.split()
        path = os.path.join(run.out, name)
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


CHECKS = [check_exit_code, check_console, check_file_list, check_digest, check_expected_bytes,
          check_tile_files, check_pixels]


def check_script(run, env):
    check = os.path.join(run.case, "check")
    if not os.path.exists(check):
        return []
    checked = subprocess.run(["bash", check], env=env, cwd=run.work, capture_output=True)
    if checked.returncode != 0:
        return ["check failed: %s" % checked.stdout.decode() + checked.stderr.decode()]
    return []


def record(run):
    """Rewrites the case's expected files from this run."""
    def write(name, text):
        with open(os.path.join(run.case, name), "w") as f:
            f.write(text)
    write("expected_stdout", run.stdout)
    write("expected_stderr", run.stderr)
    write("expected_exit", "%d\n" % run.exit_code)
    if os.path.exists(os.path.join(run.case, "expected_files")):
        write("expected_files", "".join(name + "\n" for name in run.files))
    if os.path.exists(os.path.join(run.case, "expected_digest")):
        write("expected_digest", tree_digest(run.out, run.files) + "\n")
    expected_dir = os.path.join(run.case, "expected")
    if os.path.isdir(expected_dir):
        for name in (n for n in tree_files(expected_dir) if not n.endswith("/")):
            if os.path.exists(os.path.join(run.out, name)):
                shutil.copyfile(os.path.join(run.out, name), os.path.join(expected_dir, name))


def run_case(binary, case, update):
    work = tempfile.mkdtemp(prefix="jamtiles-e2e-")
    out = os.path.join(work, "out")
    os.mkdir(out)
    try:
        env = dict(os.environ, OUT=out, CASE=case, WORK=work)
        run = run_program(binary, case, out, work, env)
        if update:
            record(run)
            return []
        failures = check_script(run, env)
        for check in CHECKS:
            failures += check(run)
        return failures
    finally:
        shutil.rmtree(work, ignore_errors=True)


def tree_bytes(root, files):
    found = {}
    for name in files:
        path = os.path.join(root, name)
        if name == "tiles.json" or name.endswith("/"):
            found[name] = None
            continue
        with open(path, "rb") as f:
            found[name] = f.read()
    return found


def run_case_twice(binary, case, option):
    """The case without and with option: the same console, exit code and files. A case that
    gives the option itself is passed over."""
    args = read(os.path.join(case, "args")) or ""
    if option.split()[0] in args:
        return []
    if "--format" in args and option.split()[0] == "--style":
        return []  # an archive's metadata names its style: its bytes differ by design
    runs = []
    works = []
    try:
        for extra in ("", option):
            work = tempfile.mkdtemp(prefix="jamtiles-e2e-")
            works.append(work)
            out = os.path.join(work, "out")
            os.mkdir(out)
            env = dict(os.environ, OUT=out, CASE=case, WORK=work)
            args = (read(os.path.join(case, "args")) or "9-17 {input} {out}").strip()
            given = "" if args.startswith("--") else "--grid 3395"
            run = run_program(binary, case, out, work, env, " ".join(filter(None, [extra, given])))
            # The two runs' own directories are not a difference.
            run.stdout = run.stdout.replace(work, "{work}")
            run.stderr = run.stderr.replace(work, "{work}")
            runs.append((run, tree_bytes(out, run.files)))
        (plain, plain_files), (other, other_files) = runs
        failures = []
        if plain.exit_code != other.exit_code:
            failures.append("exit code %d, with %s %d" % (plain.exit_code, option, other.exit_code))
        for name in ("stdout", "stderr"):
            if getattr(plain, name) != getattr(other, name):
                failures.append("%s differs with %s:\n--- without\n%s--- with\n%s" % (
                    name, option, getattr(plain, name), getattr(other, name)))
        # A failed run with several workers writes what its workers reached before they
        # stopped, which depends on timing: only complete runs' files are compared.
        if plain.exit_code == 0 and plain_files != other_files:
            differing = sorted(k for k in set(plain_files) | set(other_files)
                               if plain_files.get(k) != other_files.get(k))
            failures.append("%d files differ with %s: %s" % (len(differing), option, differing[:5]))
        return failures
    finally:
        for work in works:
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--update", action="store_true")
    parser.add_argument("--same-with-option", default="")
    parser.add_argument("cases", nargs="+")
    options = parser.parse_args()
    failed = 0
    for case in options.cases:
        case = os.path.abspath(case)
        if options.same_with_option:
            failures = run_case_twice(os.path.abspath(options.binary), case,
                                      options.same_with_option)
        else:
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

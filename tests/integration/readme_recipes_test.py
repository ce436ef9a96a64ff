#!/usr/bin/env python3
"""Every ```sh recipe of the README runs as written, so that none can delete a live tree
or write outside its directory.

    readme_recipes_test.py JAMTILES README.md SNAPSHOT.xml

Each recipe runs under bash with -e -u -o pipefail in a fresh directory holding
build/jamtiles, scripts/ and snapshot.xml, as a clone would after building; it must exit 0,
leave the filesystem root as it was, and leave no file outside its directory. Each recipe
also runs twice in a row (an update loop runs again and again).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    binary, readme, snapshot = (os.path.abspath(a) for a in sys.argv[1:4])
    with open(readme, encoding="utf-8") as f:
        recipes = re.findall(r"^```sh\n(.*?)^```", f.read(), flags=re.S | re.M)
    failures = []
    root_before = sorted(os.listdir("/"))
    for number, recipe in enumerate(recipes, 1):
        work = tempfile.mkdtemp(prefix="jamtiles-recipe-")
        sandbox = os.path.join(work, "project")
        os.makedirs(os.path.join(sandbox, "build"))
        os.symlink(binary, os.path.join(sandbox, "build", "jamtiles"))
        os.symlink(os.path.join(ROOT, "scripts"), os.path.join(sandbox, "scripts"))
        shutil.copy(snapshot, os.path.join(sandbox, "snapshot.xml"))
        for attempt in (1, 2):
            result = subprocess.run(["bash", "-euo", "pipefail", "-c", recipe], cwd=sandbox,
                                    capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                    timeout=600, env=dict(os.environ, HOME=work))
            if result.returncode != 0:
                failures.append("recipe %d (run %d) exited %d:\n%s\n%s" % (
                    number, attempt, result.returncode, recipe, result.stderr[-2000:]))
                break
        outside = [n for n in os.listdir(work) if n not in ("project", ".parallel")]
        if outside:
            failures.append("recipe %d wrote outside its directory: %s" % (number, outside))
        shutil.rmtree(work, ignore_errors=True)
    if sorted(os.listdir("/")) != root_before:
        failures.append("the recipes changed the filesystem root")
    print("%d recipes run" % len(recipes))
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures or not recipes else 0


if __name__ == "__main__":
    sys.exit(main())

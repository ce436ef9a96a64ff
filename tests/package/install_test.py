#!/usr/bin/env python3
"""What the project ships, installed where it will run.

    install_test.py BUILD_DIR

1. scripts/package --image BUILD_DIR: the Debian package of the build tree (lintian finds
   no error) and the server's image built from it. No registry is reachable here, so the
   images the Containerfile starts from (debian:bookworm, debian:bookworm-slim) are Debian
   roots made with mmdebstrap, cached under BUILD_DIR/package-test/.
2. The package installed by mmdebstrap into a clean Debian bookworm root, apt resolving its
   dependencies from the archive: jamtiles --help and --version, the system user and its
   home, the man pages, a batch run of the sample (the classic run and the web grid) and
   one of jamtiles-update-tiles as that user writing the files the build's program writes,
   byte for byte, and the units passing systemd-analyze verify against the installed paths.
3. The image: non-root as the manifests' user, jamtiles serve as its entry point on
   0.0.0.0:8080, /data a volume, no compiler; run with buildah on a loopback port, it
   answers /healthz and every tile and record with the batch's bytes. With its root
   mounted read-only, as the Kubernetes manifests run it (and as its user), the update
   Job's command writes the tree on /data and the server answers. The manifests name this
   image and run it as its user with a read-only root.
"""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SAMPLE = os.path.join(SOURCE, "examples", "sample.xml")
SUITE = "bookworm"
# What the official images leave out of the slim one.
SLIM_EXCLUDES = ["path-exclude=/usr/share/man/*", "path-exclude=/usr/share/doc/*",
                 "path-include=/usr/share/doc/*/copyright", "path-exclude=/usr/share/info/*",
                 "path-exclude=/usr/share/locale/*", "path-include=/usr/share/locale/locale.alias",
                 "path-exclude=/usr/share/lintian/*", "path-exclude=/usr/share/linda/*"]
UNITS = ["jamtiles-serve.service", "jamtiles-update.service", "jamtiles-update.timer",
         "jamtiles-feed.service", "jamtiles-feed.timer"]

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL " + message, flush=True)
    return condition


def run(*command, **options):
    options.setdefault("check", True)
    return subprocess.run(list(command), **options)


def output(*command):
    return run(*command, stdout=subprocess.PIPE, text=True).stdout


def step(text):
    print("-- " + text, flush=True)


def tree(root):
    """relative name -> bytes of every file under root."""
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def compare_trees(what, expected, actual, only=None):
    if only:
        expected = {k: v for k, v in expected.items() if k.endswith(only)}
        actual = {k: v for k, v in actual.items() if k.endswith(only)}
    check(expected, "%s: the build's tree is empty" % what)
    missing = sorted(set(expected) - set(actual))
    extra = sorted(set(actual) - set(expected))
    differing = sorted(k for k in set(expected) & set(actual) if expected[k] != actual[k])
    check(not missing, "%s: %d files missing, e.g. %s" % (what, len(missing), missing[:3]))
    check(not extra, "%s: %d files the build does not write, e.g. %s" % (what, len(extra), extra[:3]))
    check(not differing, "%s: %d files differ, e.g. %s" % (what, len(differing), differing[:3]))
    return len(expected)


def apt_cache_hooks(cache):
    """mmdebstrap options that keep the downloaded packages in cache between runs."""
    os.makedirs(cache, exist_ok=True)
    # /usr merged by symlinks, as Debian's images are, not by the usrmerge package and perl.
    return ["--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr", "--skip=essential/unlink",
            '--setup-hook=mkdir -p "$1"/var/cache/apt/archives/',
            "--setup-hook=sync-in %s /var/cache/apt/archives/" % cache,
            "--customize-hook=sync-out /var/cache/apt/archives %s" % cache]


def base_images(work):
    """debian:bookworm and debian:bookworm-slim in buildah's store, from cached roots."""
    for tag, excludes in (("bookworm", []), ("bookworm-slim", SLIM_EXCLUDES)):
        name = "docker.io/library/debian:" + tag
        if run("buildah", "inspect", "--type", "image", name, check=False,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            continue
        tarball = os.path.join(work, "debian-%s.tar" % tag)
        if not os.path.exists(tarball):
            step("mmdebstrap: a Debian root for %s" % name)
            run("mmdebstrap", "--quiet", "--variant=minbase", "--mode=root",
                *["--dpkgopt=" + e for e in excludes],
                *apt_cache_hooks(os.path.join(work, "apt-cache")),
                SUITE, tarball[:-len(".tar")] + ".new.tar", stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            os.replace(tarball[:-len(".tar")] + ".new.tar", tarball)
        container = output("buildah", "from", "scratch").strip()
        try:
            run("buildah", "add", "--quiet", container, tarball, "/", stdout=subprocess.DEVNULL)
            run("buildah", "config", "--cmd", "bash", container)
            run("buildah", "commit", "--quiet", container, name, stdout=subprocess.DEVNULL)
        finally:
            run("buildah", "rm", container, stdout=subprocess.DEVNULL, check=False)


IN_ROOT = r"""
set -eu
fail() { echo "FAIL $*"; status=1; }
status=0
jamtiles --help > /tmp/help.txt || fail "jamtiles --help exits $?"
grep -q '^Usage: jamtiles \[OPTIONS\] ZOOMS SNAPSHOT.xml OUTPUT_DIR' /tmp/help.txt || fail "jamtiles --help prints no usage"
[ "$(jamtiles --version)" = "jamtiles $VERSION" ] || fail "jamtiles --version: $(jamtiles --version)"
jamtiles serve --help | grep -q '^Usage: jamtiles serve' || fail "jamtiles serve --help"
entry=$(getent passwd jamtiles) || fail "no user jamtiles"
case "$entry" in
    jamtiles:x:*:*:*:/var/lib/jamtiles:/usr/sbin/nologin) ;;
    *) fail "user jamtiles: $entry" ;;
esac
[ "$(getent passwd jamtiles | cut -d: -f3)" -lt 1000 ] || fail "jamtiles is not a system user"
[ "$(stat -c %U:%G /var/lib/jamtiles)" = jamtiles:jamtiles ] || fail "/var/lib/jamtiles: $(stat -c %U:%G /var/lib/jamtiles)"
for page in jamtiles jamtiles-update-tiles jamtiles-fetch-snapshot; do
    zcat /usr/share/man/man1/$page.1.gz | grep -q '^\.TH' || fail "no man page $page(1)"
done
for file in /usr/share/doc/jamtiles/copyright /usr/share/jamtiles/styles/style.schema.json \
        /usr/share/jamtiles/viewer/index.html /usr/share/jamtiles/deploy/nginx-serve.conf \
        /usr/share/jamtiles/deploy/serve.yaml /usr/share/jamtiles/examples/sample.xml; do
    [ -f "$file" ] || fail "no $file"
done
# Every script and style sheet of the viewer's pages that is not an npm library.
for page in /usr/share/jamtiles/viewer/*.html; do
    for name in $(sed -n 's/.*\(src\|href\)="\([^":/]*\)".*/\2/p' "$page"); do
        [ -f "/usr/share/jamtiles/viewer/$name" ] || fail "$page needs $name, not installed"
    done
done

touch -d "@$MTIME" /tmp/sample.xml
mkdir -p /tmp/out/plain /tmp/out/web /var/lib/jamtiles/tiles
chown jamtiles:jamtiles /tmp/out/plain /tmp/out/web /var/lib/jamtiles/tiles
runuser -u jamtiles -- jamtiles 9-17 /tmp/sample.xml /tmp/out/plain > /tmp/out/plain.log 2>&1 || fail "the batch run: $(cat /tmp/out/plain.log)"
runuser -u jamtiles -- jamtiles --grid 3857 9-17 /tmp/sample.xml /tmp/out/web > /dev/null 2>&1 || fail "the web grid run"
cp -p /tmp/sample.xml /var/lib/jamtiles/snapshot.xml
runuser -u jamtiles -- jamtiles-update-tiles /var/lib/jamtiles/snapshot.xml /var/lib/jamtiles/tiles > /dev/null 2>&1 || fail "jamtiles-update-tiles"
cp -a /var/lib/jamtiles/tiles /tmp/out/updated

cd /usr/lib/systemd/system
if ! systemd-analyze verify $UNITS > /tmp/verify.txt 2>&1 || grep -q . /tmp/verify.txt; then
    fail "systemd-analyze verify: $(cat /tmp/verify.txt)"
fi
for unit in $UNITS; do
    for command in $(sed -n 's/^Exec[A-Za-z]*=\([^ ]*\).*/\1/p' $unit); do
        [ -x "$command" ] || fail "$unit: $command is not installed"
    done
done
exit $status
"""


def package_in_clean_root(build, work, deb, version):
    step("mmdebstrap: a clean Debian root with %s" % os.path.basename(deb))
    out = os.path.join(work, "root-out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    script = os.path.join(work, "in-root.sh")
    with open(script, "w") as f:
        f.write(IN_ROOT)
    mtime = int(os.stat(SAMPLE).st_mtime)
    checked = run(
        "mmdebstrap", "--quiet", "--variant=apt", "--mode=root",
        "--include=systemd", "--include=" + os.path.abspath(deb),
        # dpkg inside the root opens the package by its path outside: this hook puts it there.
        "--hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount",
        *apt_cache_hooks(os.path.join(work, "apt-cache")),
        "--customize-hook=copy-in %s %s /tmp/" % (script, SAMPLE),
        "--customize-hook=chroot \"$1\" env VERSION=%s MTIME=%d UNITS='%s' sh /tmp/in-root.sh"
        " > %s/in-root.txt" % (version, mtime, " ".join(UNITS), out),
        "--customize-hook=sync-out /tmp/out %s" % out,
        SUITE, "/dev/null", check=False, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if checked.returncode != 0:
        print(checked.stderr, flush=True)
    report = os.path.join(out, "in-root.txt")
    with open(report) if os.path.exists(report) else open(os.devnull) as f:
        for line in f:
            check(False, "in the root: " + line.rstrip().removeprefix("FAIL "))
    if not check(checked.returncode == 0, "mmdebstrap with the package exits %d" % checked.returncode):
        return None, None

    host = os.path.join(work, "host-out")
    shutil.rmtree(host, ignore_errors=True)
    program = os.path.join(build, "jamtiles")
    for name, options in (("plain", []), ("web", ["--grid", "3857"])):
        os.makedirs(os.path.join(host, name))
        run(program, *options, "9-17", SAMPLE, os.path.join(host, name), stdout=subprocess.DEVNULL)
    updated = os.path.join(host, "updated")
    os.makedirs(updated)
    run(os.path.join(SOURCE, "scripts", "update-tiles"), SAMPLE, updated, stdout=subprocess.DEVNULL,
        env=dict(os.environ, JAMTILES=program, JAMTILES_STATE=os.path.join(host, "state")))
    plain = compare_trees("the installed program's classic run", tree(os.path.join(host, "plain")),
                          tree(os.path.join(out, "plain")))
    web_tree = tree(os.path.join(host, "web"))
    web = compare_trees("its web grid run", web_tree, tree(os.path.join(out, "web")))
    compare_trees("jamtiles-update-tiles as user jamtiles", tree(updated),
                  tree(os.path.join(out, "updated")), only=(".png", ".js", "tiles.json"))
    print("the installed program wrote the build's %d and %d files" % (plain, web), flush=True)
    return web_tree, tree(updated)


def descendant(root, name):
    """The first process called name among the descendants of process root."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/comm" % entry) as f:
                    children.setdefault(parent, []).append((int(entry), f.read().strip()))
            except OSError:
                pass
    waiting = [root]
    while waiting:
        for pid, command in children.get(waiting.pop(), []):
            if command == name:
                return pid
            waiting.append(pid)
    return None


class ServerProcess:
    """jamtiles serve started by command (buildah run, or a chroot), on the port it logs."""

    def __init__(self, command, what):
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True, start_new_session=True)
        self.log = []
        self.port = None
        ready = threading.Event()

        def read():
            for line in self.process.stderr:
                self.log.append(line)
                found = re.search(r"listening on .*:(\d+)$", line.strip())
                if found:
                    self.port = int(found.group(1))
                    ready.set()
            ready.set()

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(60) or self.port is None:
            self.stop()
            raise RuntimeError("%s did not start: %s" % (what, "".join(self.log)))
        self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def get(self, path):
        self.connection.request("GET", path)
        response = self.connection.getresponse()
        return response.status, response.read()

    def wait_healthy(self):
        deadline = time.time() + 60
        status, _ = self.get("/healthz")
        while status != 200 and time.time() < deadline:
            time.sleep(0.2)
            status, _ = self.get("/healthz")
        return status

    def stop(self):
        """SIGTERM to the server itself (buildah would kill it), then the starter's exit code."""
        if getattr(self, "connection", None):
            self.connection.close()
        pid = descendant(self.process.pid, "jamtiles") if self.process.poll() is None else None
        if pid:
            os.kill(pid, signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                pass
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        return self.process.returncode


class ImageServer(ServerProcess):
    """The image's entry point on a free loopback port, run by buildah, /data mounted."""

    def __init__(self, image, data):
        self.container = output("buildah", "from", "--pull=never", "--quiet", image).strip()
        config = json.loads(output("buildah", "inspect", "--type", "image", image))["OCIv1"]["config"]
        # buildah run mounts an image's declared volumes over a bind at the same place.
        for volume in config.get("Volumes", {}):
            run("buildah", "config", "--volume", volume + "-", self.container)
        command = config["Entrypoint"] + ["--listen", "127.0.0.1:0", config["Cmd"][-1]]
        try:
            super().__init__(["buildah", "run", "--isolation", "chroot", "-v", data + ":/data:ro",
                              self.container, "--", *command], "the image's server")
        except RuntimeError:
            run("buildah", "rm", self.container, stdout=subprocess.DEVNULL, check=False)
            raise

    def stop(self):
        code = super().stop()
        run("buildah", "rm", self.container, stdout=subprocess.DEVNULL, check=False)
        return code


# The image's root mounted read-only as a pod with readOnlyRootFilesystem has it, /data the
# volume, the rest of the command run as the image's user.
READ_ONLY = r"""
set -eu
root=$1 data=$2
shift 2
mount --bind "$root" "$root"
mount -o remount,bind,ro "$root"
mount -t proc proc "$root/proc"
mount -t tmpfs -o size=1m,mode=755 tmpfs "$root/dev"
for node in null zero urandom random; do touch "$root/dev/$node"; mount --bind /dev/$node "$root/dev/$node"; done
mount --bind "$data" "$root/data"
exec chroot --userspec=10001:10001 "$root" "$@"
"""


def read_only(root, data, *command):
    return ["unshare", "--mount", "--fork", "sh", "-c", READ_ONLY, "read-only", root, data,
            "env", "HOME=/var/lib/jamtiles", "JAMTILES_STATE=/data/jamtiles-state", *command]


def read_only_root(work, image, web_tree, updated_tree):
    step("the image with a read-only root: the update Job and the server")
    container = output("buildah", "from", "--pull=never", "--quiet", image).strip()
    try:
        root = output("buildah", "mount", container).strip()
        data = os.path.join(work, "read-only-data")
        shutil.rmtree(data, ignore_errors=True)
        os.makedirs(os.path.join(data, "tiles"))
        shutil.copy2(SAMPLE, os.path.join(data, "snapshot.xml"))
        for directory in (data, os.path.join(data, "tiles")):
            os.chown(directory, 10001, 10001)
        job = run(*read_only(root, data, "/usr/bin/jamtiles-update-tiles", "/data/snapshot.xml",
                             "/data/tiles"), check=False, stdout=subprocess.PIPE,
                  stderr=subprocess.STDOUT, text=True)
        if check(job.returncode == 0, "jamtiles-update-tiles on a read-only root exits %d: %s"
                 % (job.returncode, job.stdout[-2000:])):
            compare_trees("jamtiles-update-tiles on a read-only root", updated_tree,
                          tree(os.path.join(data, "tiles")), only=(".png", ".js", "tiles.json"))
        server = ServerProcess(read_only(root, data, "/usr/bin/jamtiles", "serve", "--listen",
                                         "127.0.0.1:0", "/data/snapshot.xml"),
                               "the server on a read-only root")
        try:
            check(server.wait_healthy() == 200, "/healthz on a read-only root")
            name = sorted(k for k in web_tree if k.endswith(".png"))[0]
            status, body = server.get("/" + name)
            check(status == 200 and body == web_tree[name], "/%s on a read-only root" % name)
        finally:
            code = server.stop()
        check(code == 0, "the server on a read-only root exits %s: %s" % (code, "".join(server.log[-5:])))
    finally:
        run("buildah", "umount", container, stdout=subprocess.DEVNULL, check=False)
        run("buildah", "rm", container, stdout=subprocess.DEVNULL, check=False)


def the_image(work, image, version, web_tree):
    step("the image %s" % image)
    config = json.loads(output("buildah", "inspect", "--type", "image", image))["OCIv1"]["config"]
    check(config.get("User") == "10001:10001", "the image's user is %r" % config.get("User"))
    check(config.get("Entrypoint") == ["jamtiles", "serve"], "entry point %r" % config.get("Entrypoint"))
    command = config.get("Cmd", [])
    check("--listen" in command and command[command.index("--listen") + 1] == "0.0.0.0:8080",
          "the image does not listen on 0.0.0.0:8080: %r" % command)
    check(command[-1:] == ["/data/snapshot.xml"], "the snapshot is not /data/snapshot.xml: %r" % command)
    check("/data" in config.get("Volumes", {}), "/data is not a volume")
    check("8080/tcp" in config.get("ExposedPorts", {}), "8080 is not exposed")

    container = output("buildah", "from", "--pull=never", "--quiet", image).strip()
    try:
        inside = output("buildah", "run", "--isolation", "chroot", container, "--", "sh", "-c",
                        "id -un; id -u; id -g; for c in cc gcc g++ c++ clang cmake; do "
                        "command -v $c || true; done; test -x /usr/bin/jamtiles-update-tiles "
                        "&& echo update-tiles").split()
    finally:
        run("buildah", "rm", container, stdout=subprocess.DEVNULL, check=False)
    check(inside[:3] == ["jamtiles", "10001", "10001"], "the image runs as %s" % inside[:3])
    check("update-tiles" in inside, "no /usr/bin/jamtiles-update-tiles in the image")
    check(not [c for c in inside[3:] if c != "update-tiles"], "compilers in the image: %s" % inside[3:])

    data = os.path.join(work, "data")
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data)
    shutil.copy(SAMPLE, os.path.join(data, "snapshot.xml"))
    os.chmod(data, 0o755)
    server = ImageServer(image, data)
    served = 0
    try:
        check(server.wait_healthy() == 200, "/healthz does not answer 200")
        for name, body in sorted(web_tree.items()):
            if not name.endswith((".png", ".js")):
                continue
            status, answer = server.get("/" + name)
            if not check(status == 200 and answer == body,
                         "/%s: %d, %s the batch's bytes" % (name, status, "not" if answer != body else "")):
                break
            served += 1
        status, _ = server.get("/9/0/0.png")
        check(status == 204, "a tile without jams answers %d" % status)
    finally:
        code = server.stop()
    check(code == 0, "the image's server exits %s after SIGTERM: %s" % (code, "".join(server.log[-5:])))
    print("the image's server answered %d tiles and records with the batch's bytes" % served, flush=True)


def the_manifests(image, version):
    step("the Kubernetes manifests run that image")
    folder = os.path.join(SOURCE, "deploy", "kubernetes")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name)) as f:
            documents = [d for d in yaml.safe_load_all(f) if d]
        for document in documents:
            spec = document.get("spec", {})
            if document["kind"] == "CronJob":
                spec = spec["jobTemplate"]["spec"]
            if "template" not in spec:
                continue
            pod = spec["template"]["spec"]
            security = pod.get("securityContext", {})
            check((security.get("runAsUser"), security.get("runAsGroup")) == (10001, 10001)
                  and security.get("runAsNonRoot") is True,
                  "%s: the pod does not run as the image's user: %s" % (name, security))
            for container in pod["containers"]:
                reference = container["image"]
                check(reference.rsplit("/", 1)[-1] == "jamtiles:" + version,
                      "%s: %s is not the image jamtiles:%s" % (name, reference, version))
                context = container.get("securityContext", {})
                check(context.get("readOnlyRootFilesystem") is True,
                      "%s: %s has no read-only root file system" % (name, container["name"]))
                check(context.get("allowPrivilegeEscalation") is False,
                      "%s: %s may escalate privileges" % (name, container["name"]))
                for program in container.get("command", [])[:1]:
                    check(program in ("/usr/bin/jamtiles", "/usr/bin/jamtiles-update-tiles"),
                          "%s: %s is not a program of the image" % (name, program))


def main():
    build = os.path.abspath(sys.argv[1])
    work = os.path.join(build, "package-test")
    os.makedirs(work, exist_ok=True)
    started = time.time()
    base_images(work)
    step("scripts/package --image %s" % build)
    printed = output(os.path.join(SOURCE, "scripts", "package"), "--image",
                     os.path.relpath(build, SOURCE)).split()
    deb, image = os.path.join(SOURCE, printed[0]), printed[1]
    version = output("dpkg-deb", "--field", deb, "Version").strip()
    check(version == output(os.path.join(build, "jamtiles"), "--version").split()[-1],
          "the package's version %s is not the program's" % version)
    check(os.path.basename(deb) == "jamtiles_%s_%s.deb" % (version, output("dpkg", "--print-architecture").strip()),
          "the package is named %s" % os.path.basename(deb))
    depends = output("dpkg-deb", "--field", deb, "Depends")
    check("libcairo2" in depends and "libmicrohttpd12" in depends,
          "the package's dependencies are not the libraries': %s" % depends)

    web_tree, updated_tree = package_in_clean_root(build, work, deb, version)
    if web_tree:
        the_image(work, image, version, web_tree)
        read_only_root(work, image, web_tree, updated_tree)
    the_manifests(image, version)

    print("package %s: %d bytes, %s KiB installed; image %s: %s" % (
        os.path.basename(deb), os.path.getsize(deb), output("dpkg-deb", "--field", deb, "Installed-Size").strip(),
        image, output("buildah", "images", "--format", "{{.Size}}", image).strip()), flush=True)
    print("%d failure(s) in %.0f s" % (len(failures), time.time() - started))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

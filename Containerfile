# The tile server's image: jamtiles serve listening on 0.0.0.0:8080 as the user jamtiles
# (uid and gid 10001, as the Kubernetes manifests run it), the snapshot on the volume /data.
#
#   scripts/package --image            the package of build/, then this image from it
#   podman run -v /srv/jams:/data:ro -p 8080:8080 jamtiles:1.1.0
#
# The first stage takes the package given as JAMTILES_DEB (a path in the build context,
# which scripts/package passes), or builds it from the sources when none is given; the
# runtime stage installs it on debian:bookworm-slim, with no compiler.

FROM debian:bookworm AS package
ARG JAMTILES_DEB=
# Parallel compile jobs when the package is built here (default: one per core).
ARG JOBS=
COPY . /src
RUN set -eu; mkdir /out; \
    if [ -n "$JAMTILES_DEB" ]; then cp "/src/$JAMTILES_DEB" /out/; exit 0; fi; \
    apt-get update -qq; \
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        g++ cmake ninja-build pkg-config file dpkg-dev help2man libxml2-dev libcairo2-dev \
        libdeflate-dev libcli11-dev nlohmann-json3-dev libssl-dev libsqlite3-dev \
        libprotozero-dev libmicrohttpd-dev libjemalloc-dev >/dev/null; \
    cmake -S /src -B /build -G Ninja -DJAMTILES_TESTS=OFF -DJAMTILES_WERROR=ON >/dev/null; \
    cmake --build /build --target jamtiles manpages ${JOBS:+-j "$JOBS"}; \
    cd /build && cpack -G DEB -B /out

FROM debian:bookworm-slim
COPY --from=package /out/jamtiles_*.deb /tmp/
# The user first, with the ids the manifests name; the package's maintainer script keeps it.
RUN set -eu; \
    groupadd --gid 10001 jamtiles; \
    useradd --uid 10001 --gid jamtiles --no-log-init --home-dir /var/lib/jamtiles --no-create-home \
        --shell /usr/sbin/nologin jamtiles; \
    apt-get update -qq; \
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        /tmp/jamtiles_*.deb >/dev/null; \
    rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/log/apt /var/log/dpkg.log /tmp/jamtiles_*.deb; \
    mkdir /data
USER 10001:10001
WORKDIR /var/lib/jamtiles
VOLUME /data
EXPOSE 8080
ENTRYPOINT ["jamtiles", "serve"]
CMD ["--listen", "0.0.0.0:8080", "/data/snapshot.xml"]

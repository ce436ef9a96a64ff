#!/usr/bin/env python3
"""The Kubernetes manifests are what the API accepts: every field a field of its model.

    kubernetes_manifest_test.py MANIFEST.yaml ...

Each document is read into the Kubernetes client's model of its kind and written back;
a field the model does not know (a misspelling) is lost on the way and fails the test.
podFailurePolicy is newer than the models Debian ships (python3-kubernetes 22), so it is
checked against the fields the API reference gives for it. The update CronJob must also
forbid concurrent runs, clean up its Jobs and not retry exit code 1; the sharded Job must
be Indexed, run all its shards at once and give each pod --shard INDEX/N with N its
completions. The server's Deployment must run two or more replicas of jamtiles serve
listening on its container port, probe /healthz on that port for readiness and liveness,
mount the snapshot's volume read-only, and its Service must select its pods and target the
port.
"""
import sys

import yaml
from kubernetes import client

POD_FAILURE_POLICY = {"rules": {"action", "onExitCodes", "onPodConditions"}}
ON_EXIT_CODES = {"containerName", "operator", "values"}
ON_POD_CONDITIONS = {"type", "status"}


def model_of(document):
    version = document["apiVersion"].split("/")[-1].capitalize()
    return "V1" + document["kind"] if version == "V1" else version + document["kind"]


def check_pod_failure_policy(policy, failures):
    if set(policy) - set(POD_FAILURE_POLICY):
        failures.append("podFailurePolicy: unknown %s" % (set(policy) - set(POD_FAILURE_POLICY)))
    for rule in policy.get("rules", []):
        if set(rule) - POD_FAILURE_POLICY["rules"]:
            failures.append("podFailurePolicy rule: unknown %s" % (set(rule) - POD_FAILURE_POLICY["rules"]))
        if rule.get("action") not in ("FailJob", "Ignore", "Count", "FailIndex"):
            failures.append("podFailurePolicy action %r" % rule.get("action"))
        if set(rule.get("onExitCodes", {})) - ON_EXIT_CODES:
            failures.append("onExitCodes: unknown %s" % (set(rule["onExitCodes"]) - ON_EXIT_CODES))
        for condition in rule.get("onPodConditions", []):
            if set(condition) - ON_POD_CONDITIONS:
                failures.append("onPodConditions: unknown %s" % (set(condition) - ON_POD_CONDITIONS))


def check_sharded_job(path, spec, policy, failures):
    if spec.get("completionMode") != "Indexed":
        failures.append("%s: completionMode must be Indexed" % path)
    count = spec.get("completions")
    if not count or spec.get("parallelism") != count:
        failures.append("%s: parallelism must equal completions" % path)
    container = spec["template"]["spec"]["containers"][0]
    args = container.get("args", [])
    shard = args[args.index("--shard") + 1] if "--shard" in args else ""
    if shard != "$(JOB_COMPLETION_INDEX)/%s" % count:
        failures.append("%s: --shard %r does not match %s completions" % (path, shard, count))
    names = [e.get("name") for e in container.get("env", [])]
    if "JOB_COMPLETION_INDEX" not in names:
        failures.append("%s: JOB_COMPLETION_INDEX is not declared, $(...) would not expand" % path)
    if policy is None:
        failures.append("%s: no podFailurePolicy" % path)
    else:
        check_pod_failure_policy(policy, failures)


def check_server(path, documents, failures):
    deployments = [d for d in documents if d["kind"] == "Deployment"]
    services = [d for d in documents if d["kind"] == "Service"]
    for deployment in deployments:
        spec = deployment["spec"]
        pod = spec["template"]
        labels = pod["metadata"].get("labels", {})
        if spec.get("replicas", 1) < 2:
            failures.append("%s: fewer than two replicas" % path)
        if any(labels.get(k) != v for k, v in spec["selector"]["matchLabels"].items()):
            failures.append("%s: the selector does not match the pod labels" % path)
        container = pod["spec"]["containers"][0]
        args = container.get("args", [])
        port = container["ports"][0]
        if args[:1] != ["serve"] or "--listen" not in args:
            failures.append("%s: not jamtiles serve --listen: %s" % (path, args))
        elif not args[args.index("--listen") + 1].endswith(":%d" % port["containerPort"]):
            failures.append("%s: --listen is not the container port" % path)
        for probe in ("readinessProbe", "livenessProbe"):
            get = container.get(probe, {}).get("httpGet", {})
            if get.get("path") != "/healthz" or get.get("port") not in (port["containerPort"], port.get("name")):
                failures.append("%s: %s is not /healthz on the server's port" % (path, probe))
        mounts = {m["name"]: m for m in container.get("volumeMounts", [])}
        snapshot = args[-1] if args else ""
        holding = [m for m in mounts.values() if snapshot.startswith(m["mountPath"].rstrip("/") + "/")]
        if not holding or not holding[0].get("readOnly"):
            failures.append("%s: the snapshot %s is not on a read-only mount" % (path, snapshot))
        for service in services:
            selector = service["spec"].get("selector", {})
            if any(labels.get(k) != v for k, v in selector.items()) or not selector:
                failures.append("%s: the Service does not select the server's pods" % path)
            for service_port in service["spec"]["ports"]:
                if service_port.get("targetPort") not in (port["containerPort"], port.get("name")):
                    failures.append("%s: the Service targets another port" % path)
    if deployments and not services:
        failures.append("%s: no Service for the Deployment" % path)


def differences(original, round_trip, path=""):
    if isinstance(original, dict):
        found = []
        for key, value in original.items():
            if key not in (round_trip or {}):
                found.append(path + "." + key)
            else:
                found += differences(value, round_trip[key], path + "." + key)
        return found
    if isinstance(original, list):
        return [d for a, b in zip(original, round_trip or []) for d in differences(a, b, path + "[]")]
    return []


def main():
    api = client.ApiClient()
    failures = []
    for path in sys.argv[1:]:
        with open(path) as f:
            documents = [d for d in yaml.safe_load_all(f) if d]
        for document in documents:
            spec = document.get("spec", {})
            if document["kind"] == "CronJob":
                spec = spec.get("jobTemplate", {}).get("spec", {})
            policy = spec.pop("podFailurePolicy", None)
            model = api._ApiClient__deserialize(document, model_of(document))
            back = api.sanitize_for_serialization(model)
            failures += ["%s: %s is not a field of its model" % (path, d)
                         for d in differences(document, back)]
            if document["kind"] == "CronJob":
                if document["spec"].get("concurrencyPolicy") != "Forbid":
                    failures.append("%s: concurrencyPolicy must be Forbid" % path)
                if "ttlSecondsAfterFinished" not in spec:
                    failures.append("%s: no ttlSecondsAfterFinished" % path)
                if policy is None:
                    failures.append("%s: no podFailurePolicy" % path)
                else:
                    check_pod_failure_policy(policy, failures)
                    if not any(r.get("action") == "FailJob" and
                               1 in r.get("onExitCodes", {}).get("values", [])
                               for r in policy.get("rules", [])):
                        failures.append("%s: exit code 1 is retried" % path)
            if document["kind"] == "Job":
                check_sharded_job(path, spec, policy, failures)
        check_server(path, documents, failures)
    for failure in failures:
        print("FAIL " + failure)
    print("%d manifest(s) checked" % (len(sys.argv) - 1))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

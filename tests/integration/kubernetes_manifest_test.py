#!/usr/bin/env python3
"""The Kubernetes manifests are what the API accepts: every field checked against its model.

    kubernetes_manifest_test.py MANIFEST.yaml ...

Each document is walked against the OpenAPI models of the Kubernetes client
(python3-kubernetes): a field its model does not have, a value of another type (a string
for a number, a number for a string), a required field left out, or a value outside its
enumeration is refused, with the field's path. podFailurePolicy is newer than the models
Debian ships (the client of Kubernetes 1.22), so its models are added here as the batch/v1
API defines them (a pod condition pattern needs its type and its status). Broken copies of
the manifests (a table of cases) must each be refused, so that the walk is known to catch
what it is for.

The update CronJob must also forbid concurrent runs, clean up its Jobs and not retry exit
code 1; the sharded Job must be Indexed, run all its shards at once and give each pod
--shard INDEX/N with N its completions. The server's Deployment must run two or more
replicas of jamtiles serve listening on its container port, probe /healthz on that port
for readiness and /metrics for liveness, mount the snapshot's volume read-only, and its Service must
select its pods and target the port.
"""
import copy
import inspect
import re
import sys

import yaml
from kubernetes import client


class Model:
    """A model the client lacks, in the shape of the client's own: the attribute names,
    their JSON names and types, and which are required."""

    def __init__(self, name, fields, required=()):
        self.__name__ = name
        self.openapi_types = {attribute: kind for attribute, (_, kind) in fields.items()}
        self.attribute_map = {attribute: json for attribute, (json, _) in fields.items()}
        self.required = set(required)


EXTRA_MODELS = {
    "V1PodFailurePolicy": Model("V1PodFailurePolicy", {
        "rules": ("rules", "list[V1PodFailurePolicyRule]")}, required=["rules"]),
    "V1PodFailurePolicyRule": Model("V1PodFailurePolicyRule", {
        "action": ("action", "str"),
        "on_exit_codes": ("onExitCodes", "V1PodFailurePolicyOnExitCodesRequirement"),
        "on_pod_conditions": ("onPodConditions", "list[V1PodFailurePolicyOnPodConditionsPattern]")},
        required=["action"]),
    "V1PodFailurePolicyOnExitCodesRequirement": Model("V1PodFailurePolicyOnExitCodesRequirement", {
        "container_name": ("containerName", "str"),
        "operator": ("operator", "str"),
        "values": ("values", "list[int]")}, required=["operator", "values"]),
    "V1PodFailurePolicyOnPodConditionsPattern": Model("V1PodFailurePolicyOnPodConditionsPattern", {
        "type": ("type", "str"),
        "status": ("status", "str")}, required=["type", "status"]),
}
# Fields of the client's models that the API has gained since.
EXTRA_FIELDS = {"V1JobSpec": {"pod_failure_policy": ("podFailurePolicy", "V1PodFailurePolicy")}}
# The enumerations of the API's fields that these manifests set.
ENUMS = {
    ("V1PodFailurePolicyRule", "action"): {"Count", "FailIndex", "FailJob", "Ignore"},
    ("V1PodFailurePolicyOnExitCodesRequirement", "operator"): {"In", "NotIn"},
    ("V1PodFailurePolicyOnPodConditionsPattern", "status"): {"True", "False", "Unknown"},
    ("V1CronJobSpec", "concurrencyPolicy"): {"Allow", "Forbid", "Replace"},
    ("V1JobSpec", "completionMode"): {"NonIndexed", "Indexed"},
    ("V1PodSpec", "restartPolicy"): {"Always", "OnFailure", "Never"},
    ("V1ContainerPort", "protocol"): {"TCP", "UDP", "SCTP"},
    ("V1ServicePort", "protocol"): {"TCP", "UDP", "SCTP"},
    ("V1DeploymentStrategy", "type"): {"Recreate", "RollingUpdate"},
    ("V1Container", "imagePullPolicy"): {"Always", "IfNotPresent", "Never"},
}
PRIMITIVES = {"str": (str,), "int": (int,), "float": (int, float), "bool": (bool,)}

_models = {}


def model(name):
    """(JSON name -> type, required JSON names) of a model, the client's or added here."""
    if name not in _models:
        if name in EXTRA_MODELS:
            found = EXTRA_MODELS[name]
            required = found.required
        else:
            found = getattr(client.models, name)
            # The generated constructor sets an optional attribute only when it is given,
            # a required one always (its setter refuses None).
            source = inspect.getsource(found.__init__)
            required = {a for a in found.openapi_types
                        if re.search(r"^\s*self\.%s = %s$" % (a, a), source, re.M)
                        and not re.search(r"if %s is not None:\n\s*self\.%s = %s$" % (a, a, a), source, re.M)}
        types = dict(found.openapi_types)
        names = dict(found.attribute_map)
        for attribute, (json, kind) in EXTRA_FIELDS.get(name, {}).items():
            types[attribute] = kind
            names[attribute] = json
        _models[name] = ({names[a]: types[a] for a in types}, {names[a] for a in required})
    return _models[name]


def validate(value, kind, path, failures):
    """Appends to failures every way value is not of the OpenAPI type kind."""
    if kind.startswith("list["):
        if not isinstance(value, list):
            failures.append("%s: a list expected, not %r" % (path, value))
            return
        for index, item in enumerate(value):
            validate(item, kind[5:-1], "%s[%d]" % (path, index), failures)
    elif kind.startswith("dict("):
        if not isinstance(value, dict):
            failures.append("%s: a map expected, not %r" % (path, value))
            return
        inner = re.match(r"dict\(([^,]*), (.*)\)", kind).group(2)
        for key, item in value.items():
            validate(item, inner, "%s.%s" % (path, key), failures)
    elif kind == "object":
        pass  # IntOrString and free-form values
    elif kind in PRIMITIVES:
        # YAML's true is no number, and 5 is no string: the API refuses both.
        if not isinstance(value, PRIMITIVES[kind]) or (kind != "bool" and isinstance(value, bool)):
            failures.append("%s: %s expected, not %r" % (path, kind, value))
    elif kind in ("datetime", "date"):
        if not isinstance(value, str):
            failures.append("%s: a %s string expected, not %r" % (path, kind, value))
    else:
        if not isinstance(value, dict):
            failures.append("%s: an object (%s) expected, not %r" % (path, kind, value))
            return
        fields, required = model(kind)
        for name in sorted(required - set(value)):
            failures.append("%s.%s: required by %s, missing" % (path, name, kind))
        for name, item in value.items():
            if name not in fields:
                failures.append("%s.%s: not a field of %s" % (path, name, kind))
                continue
            if item is None:
                failures.append("%s.%s: no value" % (path, name))
                continue
            validate(item, fields[name], "%s.%s" % (path, name), failures)
            allowed = ENUMS.get((kind, name))
            if allowed and item not in allowed:
                failures.append("%s.%s: %r is not one of %s" % (path, name, item, sorted(allowed)))


def model_of(document):
    version = document["apiVersion"].split("/")[-1].capitalize()
    return "V1" + document["kind"] if version == "V1" else version + document["kind"]


def check_sharded_job(path, spec, failures):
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
    if "podFailurePolicy" not in spec:
        failures.append("%s: no podFailurePolicy" % path)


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
        # Readiness follows the feed (/healthz); liveness only asks whether the server answers
        # (/metrics), since restarting a replica whose feed stalled reads the same file again.
        for probe, wanted in (("readinessProbe", "/healthz"), ("livenessProbe", "/metrics")):
            get = container.get(probe, {}).get("httpGet", {})
            if get.get("path") != wanted or get.get("port") not in (port["containerPort"], port.get("name")):
                failures.append("%s: %s is not %s on the server's port" % (path, probe, wanted))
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


def check_documents(path, documents):
    failures = []
    for document in documents:
        validate(document, model_of(document), "%s: %s" % (path, document["kind"]), failures)
        spec = document.get("spec", {})
        if document["kind"] == "CronJob":
            if spec.get("concurrencyPolicy") != "Forbid":
                failures.append("%s: concurrencyPolicy must be Forbid" % path)
            spec = spec.get("jobTemplate", {}).get("spec", {})
            if "ttlSecondsAfterFinished" not in spec:
                failures.append("%s: no ttlSecondsAfterFinished" % path)
            rules = spec.get("podFailurePolicy", {}).get("rules", [])
            if not any(r.get("action") == "FailJob" and 1 in r.get("onExitCodes", {}).get("values", [])
                       for r in rules):
                failures.append("%s: exit code 1 is retried" % path)
        if document["kind"] == "Job":
            check_sharded_job(path, spec, failures)
    check_server(path, documents, failures)
    return failures


def pod_failure_rules(documents):
    for document in documents:
        spec = document["spec"]
        spec = spec.get("jobTemplate", {}).get("spec", spec)
        for rule in spec.get("podFailurePolicy", {}).get("rules", []):
            yield rule


def job_spec(documents):
    spec = documents[0]["spec"]
    return spec.get("jobTemplate", {}).get("spec", spec)


def drop_status(documents):
    for rule in pod_failure_rules(documents):
        for condition in rule.get("onPodConditions", []):
            condition.pop("status", None)


def misspell(documents):
    spec = job_spec(documents)["template"]["spec"]
    spec["restartPolicies"] = spec.pop("restartPolicy")


def quoted_number(documents):
    job_spec(documents)["backoffLimit"] = "2"


def number_for_string(documents):
    job_spec(documents)["template"]["spec"]["containers"][0]["env"].append({"name": "X", "value": 4})


def nameless_container(documents):
    del job_spec(documents)["template"]["spec"]["containers"][0]["name"]


def unknown_action(documents):
    next(pod_failure_rules(documents))["action"] = "Retry"


def quoted_exit_code(documents):
    next(pod_failure_rules(documents))["onExitCodes"]["values"] = ["1"]


def unknown_rule_field(documents):
    next(pod_failure_rules(documents))["onExitCode"] = {"operator": "In", "values": [1]}


def boolean_for_number(documents):
    job_spec(documents)["parallelism"] = True


# Each broken copy of a Job manifest, and the part of the message that must name the fault.
BROKEN = [
    (drop_status, "status: required by V1PodFailurePolicyOnPodConditionsPattern"),
    (misspell, "restartPolicies: not a field of V1PodSpec"),
    (quoted_number, "backoffLimit: int expected"),
    (number_for_string, "value: str expected"),
    (nameless_container, "containers[0].name: required by V1Container"),
    (unknown_action, "action: 'Retry' is not one of"),
    (quoted_exit_code, "values[0]: int expected"),
    (unknown_rule_field, "onExitCode: not a field of V1PodFailurePolicyRule"),
    (boolean_for_number, "parallelism: int expected"),
]


def main():
    failures = []
    loaded = {}
    for path in sys.argv[1:]:
        with open(path) as f:
            loaded[path] = [d for d in yaml.safe_load_all(f) if d]
        failures += check_documents(path, loaded[path])
    jobs = [p for p, documents in loaded.items() if documents[0]["kind"] in ("Job", "CronJob")]
    for path in jobs:
        for breaking, expected in BROKEN:
            documents = copy.deepcopy(loaded[path])
            breaking(documents)
            found = check_documents(path, documents)
            if not any(expected in f for f in found):
                failures.append("%s broken by %s: not refused for %r (found %s)"
                                % (path, breaking.__name__, expected, found))
    for failure in failures:
        print("FAIL " + failure)
    print("%d manifest(s) checked, %d broken copies refused" % (
        len(sys.argv) - 1, len(jobs) * len(BROKEN)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

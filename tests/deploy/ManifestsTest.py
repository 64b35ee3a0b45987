#!/usr/bin/env python3
"""deploy/kubernetes as an operator gets it: rendered with `kubectl kustomize` from its values (3 and
10 testers, with and without every component), every field that must agree with another agrees,
and every rendered object is valid against the Kubernetes API schema, offline (kubernetes-models,
installed by ./run). No cluster is needed, or reachable."""
import json
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

DEPLOY = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else "deploy").resolve()
HERE = pathlib.Path(__file__).resolve().parent
COMPONENTS = ["components/shared-volume", "components/load-pool", "components/pull-secret", "components/podmonitor"]
# What one phone's slot of the results area takes without a mosaic (ResultsArea.h), and its header.
SLOT_BYTES = 71936
HEADER_BYTES = 4096


def quantity(text):
    units = {"Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30, "": 1}
    number, unit = re.fullmatch(r"(\d+)(Ki|Mi|Gi|)", str(text)).groups()
    return int(number) * units[unit]


def render(values=None, components=()):
    """The objects `kubectl kustomize` makes of a copy of deploy/kubernetes with these values."""
    with tempfile.TemporaryDirectory() as tmp:
        copy = pathlib.Path(tmp) / "kubernetes"
        shutil.copytree(DEPLOY / "kubernetes", copy)
        env = copy / "values.env"
        text = env.read_text()
        for key, value in (values or {}).items():
            text, n = re.subn(rf"(?m)^{key}=.*$", f"{key}={value}", text)
            assert n == 1, key
        env.write_text(text)
        if components:
            kustomization = copy / "kustomization.yaml"
            listed = "components:\n" + "".join(f"  - {c}\n" for c in components)
            kustomization.write_text(kustomization.read_text().replace("components: []\n", listed))
        out = subprocess.run(["kubectl", "kustomize", str(copy)], capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise AssertionError("kubectl kustomize failed (it needs kustomize 4.5 or later):\n" + out.stderr)
    return [doc for doc in yaml.safe_load_all(out.stdout) if doc]


def by_name(objects):
    return {(o["kind"], o["metadata"]["name"]): o for o in objects}


def container(job):
    (only,) = job["spec"]["template"]["spec"]["containers"]
    return only


def env(c):
    return {e["name"]: e for e in c.get("env", [])}


def values_file():
    lines = (DEPLOY / "kubernetes" / "values.env").read_text().splitlines()
    return dict(line.split("=", 1) for line in lines if line and not line.startswith("#"))


class RenderedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sizes = {
            testers: by_name(render({"ORVA_TESTERS": testers, "ORVA_PHONES": phones, "ORVA_RUN": f"run-{testers}"}))
            for testers, phones in ((3, 500), (10, 250))
        }
        cls.full = by_name(render({"ORVA_STORAGE_CLASS": "nfs-client", "ORVA_NODE_POOL": "orva-pool"}, COMPONENTS))

    def test_the_size_is_one_value(self):
        for testers, objects in self.sizes.items():
            values = objects[("ConfigMap", "orva-values")]["data"]
            self.assertEqual(values["ORVA_TESTERS"], str(testers))
            self.assertEqual(values["ORVA_RUN"], f"run-{testers}")
            spec = objects[("Job", "orva-testers")]["spec"]
            self.assertEqual(spec["completionMode"], "Indexed")
            self.assertEqual(spec["completions"], testers)
            self.assertEqual(spec["parallelism"], testers)
            # One failed tester neither is retried (it would arrive twice) nor ends the others.
            self.assertEqual(spec["backoffLimitPerIndex"], 0)
            self.assertEqual(spec["maxFailedIndexes"], testers)
            self.assertNotIn("backoffLimit", spec)
            # Both Jobs read the run's figures from the one ConfigMap.
            for job in ("orva-testers", "orva-merge"):
                c = container(objects[("Job", job)])
                self.assertEqual(c["envFrom"], [{"configMapRef": {"name": "orva-values"}}], job)
                self.assertNotIn("ORVA_RUN", env(c), job)

    def test_dev_shm_holds_the_results_area_of_its_phones(self):
        for objects in self.sizes.values():
            values = objects[("ConfigMap", "orva-values")]["data"]
            job = objects[("Job", "orva-testers")]
            volumes = {v["name"]: v for v in job["spec"]["template"]["spec"]["volumes"]}
            shm = volumes["shm"]["emptyDir"]
            self.assertEqual(shm["medium"], "Memory")
            self.assertEqual(shm["sizeLimit"], values["ORVA_SHM_SIZE"])
            need = HEADER_BYTES + int(values["ORVA_PHONES"]) * SLOT_BYTES
            self.assertGreaterEqual(quantity(shm["sizeLimit"]), need)
            mounts = {m["name"]: m["mountPath"] for m in container(job)["volumeMounts"]}
            self.assertEqual(mounts["shm"], "/dev/shm")

    def test_operations_values_reach_their_fields(self):
        values = values_file()
        objects = self.sizes[10]
        testers, merge = objects[("Job", "orva-testers")], objects[("Job", "orva-merge")]
        for job in (testers, merge):
            self.assertEqual(job["spec"]["activeDeadlineSeconds"], int(values["ORVA_DEADLINE_SECONDS"]))
            self.assertEqual(job["spec"]["ttlSecondsAfterFinished"], int(values["ORVA_TTL_SECONDS"]))
            self.assertEqual(container(job)["imagePullPolicy"], values["ORVA_IMAGE_PULL_POLICY"])
            pod = job["spec"]["template"]["spec"]
            self.assertEqual(pod["restartPolicy"], "Never")
            self.assertEqual(pod["securityContext"]["runAsUser"], 10001)
            self.assertEqual(pod["securityContext"]["fsGroup"], 10001)
        self.assertEqual(container(testers)["image"], container(merge)["image"])
        c = container(testers)
        self.assertEqual(c["command"], ["orva-run-tester"])
        self.assertEqual(c["resources"]["requests"]["memory"], values["ORVA_MEMORY_REQUEST"])
        self.assertEqual(c["resources"]["limits"]["memory"], values["ORVA_MEMORY_LIMIT"])
        self.assertEqual(str(c["resources"]["requests"]["cpu"]), values["ORVA_CPU_REQUEST"])
        (port,) = c["ports"]
        self.assertEqual((port["name"], port["containerPort"]), ("metrics", int(values["ORVA_METRICS_PORT"])))

    def test_the_barrier_is_the_redis_service_and_its_password_a_secret(self):
        objects = self.sizes[3]
        service, redis = objects[("Service", "orva-redis")], objects[("Deployment", "orva-redis")]
        pod = redis["spec"]["template"]
        self.assertLessEqual(service["spec"]["selector"].items(), pod["metadata"]["labels"].items())
        (port,) = service["spec"]["ports"]
        host, redis_port = objects[("ConfigMap", "orva-values")]["data"]["ORVA_REDIS"].split(":")
        self.assertEqual((host, int(redis_port)), (service["metadata"]["name"], port["port"]))
        self.assertTrue(pod["spec"]["securityContext"]["runAsNonRoot"])
        self.assertIn("readinessProbe", container(redis))
        for c, var in ((container(objects[("Job", "orva-testers")]), "ORVA_REDIS_PASSWORD"),
                       (container(objects[("Job", "orva-merge")]), "ORVA_REDIS_PASSWORD"),
                       (container(redis), "REDIS_PASSWORD")):
            self.assertEqual(env(c)[var]["valueFrom"]["secretKeyRef"], {"name": "orva-redis", "key": "password"})
        # No password written into any manifest.
        for path in (DEPLOY / "kubernetes").rglob("*.yaml"):
            self.assertNotRegex(path.read_text(), r"requirepass\s+[^%\s]", path.name)

    def test_components_take_their_values(self):
        claim = self.full[("PersistentVolumeClaim", "orva-results")]
        self.assertEqual(claim["spec"]["storageClassName"], "nfs-client")
        self.assertIn("ReadWriteMany", claim["spec"]["accessModes"])
        for job in ("orva-testers", "orva-merge"):
            pod = self.full[("Job", job)]["spec"]["template"]["spec"]
            volumes = {v["name"]: v for v in pod["volumes"]}
            self.assertEqual(volumes["results"], {"name": "results", "persistentVolumeClaim": {"claimName": "orva-results"}})
            self.assertEqual(pod["imagePullSecrets"], [{"name": values_file()["ORVA_IMAGE_PULL_SECRET"]}])
        pod = self.full[("Job", "orva-testers")]["spec"]["template"]["spec"]
        self.assertEqual(pod["nodeSelector"], {"pool": "orva-pool"})
        self.assertEqual(pod["tolerations"][0]["value"], "orva-pool")
        monitor = self.full[("PodMonitor", "orva-testers")]
        labels = self.full[("Job", "orva-testers")]["spec"]["template"]["metadata"]["labels"]
        self.assertLessEqual(monitor["spec"]["selector"]["matchLabels"].items(), labels.items())
        self.assertEqual(monitor["spec"]["podMetricsEndpoints"][0]["port"], container(self.full[("Job", "orva-testers")])["ports"][0]["name"])
        # Without the components: no claim, the pods' own folders.
        self.assertNotIn(("PersistentVolumeClaim", "orva-results"), self.sizes[3])

    def test_every_object_is_valid_for_the_kubernetes_api(self):
        validator = HERE / "validate.mjs"
        if not (HERE / "node_modules" / "kubernetes-models").is_dir():
            self.fail("kubernetes-models is not installed: ./run test installs it (npm ci in tests/deploy)")
        for name, objects in (("3 testers", self.sizes[3]), ("10 testers", self.sizes[10]), ("components", self.full)):
            with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
                json.dump(list(objects.values()), f)
                f.flush()
                out = subprocess.run(["node", str(validator), f.name], capture_output=True, text=True, timeout=120)
            self.assertEqual(out.returncode, 0, f"{name}:\n{out.stdout}{out.stderr}")
            self.assertEqual(out.stdout.count("valid: "), len(objects), out.stdout)
        # The validator does reject a wrong object.
        broken = json.loads(json.dumps(self.sizes[3][("Job", "orva-testers")]))
        broken["spec"]["backoffLimitPerIndex"] = "none"
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            json.dump([broken], f)
            f.flush()
            out = subprocess.run(["node", str(validator), f.name], capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 1, out.stdout)
        self.assertIn("backoffLimitPerIndex must be integer", out.stdout)


class ImageTest(unittest.TestCase):
    def test_image_is_debian_12_with_the_projects_package_and_its_entrypoint(self):
        dockerfile = (DEPLOY / "Dockerfile").read_text()
        self.assertRegex(dockerfile, r"(?m)^FROM debian:12\s*$")
        self.assertRegex(dockerfile, r"apt-get install .*/tmp/orva_\*_amd64\.deb redis-tools")
        self.assertRegex(dockerfile, r"(?m)^USER (?!root)")
        self.assertRegex(dockerfile, r"useradd .*--uid 10001")
        packaging = (DEPLOY.parent / "cmake" / "Packaging.cmake").read_text()
        self.assertIn("install(PROGRAMS ${CMAKE_SOURCE_DIR}/deploy/orva-run-tester", packaging)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The Kubernetes manifests and the Dockerfile of deploy/: every manifest parses as YAML, and the pieces
that must agree with each other do (no cluster is needed, or reachable, to check them)."""
import configparser
import pathlib
import re
import sys
import unittest

import yaml

DEPLOY = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else "deploy")


def load_all():
    objects = {}
    for path in sorted((DEPLOY / "kubernetes").glob("*.yaml")):
        with path.open() as f:
            for doc in yaml.safe_load_all(f):
                assert doc is not None, f"{path.name}: an empty document"
                objects[(doc["kind"], doc["metadata"]["name"])] = doc
    return objects


def container(job):
    (only,) = job["spec"]["template"]["spec"]["containers"]
    return only


def env(c):
    return {e["name"]: e for e in c.get("env", [])}


def script(c):
    return " ".join(c.get("command", []) + c.get("args", []))


class ManifestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.objects = load_all()
        cls.testers = cls.objects[("Job", "orva-testers")]
        cls.merge = cls.objects[("Job", "orva-merge")]

    def test_testers_are_an_indexed_job_one_pod_per_machine(self):
        spec = self.testers["spec"]
        self.assertEqual(spec["completionMode"], "Indexed")
        self.assertEqual(spec["completions"], spec["parallelism"])
        self.assertEqual(spec["backoffLimit"], 0)  # a retried tester would arrive twice
        c = container(self.testers)
        self.assertEqual(int(env(c)["ORVA_TESTERS"]["value"]), spec["completions"])
        run = script(c)
        for needed in ("--headless", "--barrier", "--testers", "--summary", "--name", "JOB_COMPLETION_INDEX"):
            self.assertIn(needed, run)

    def test_every_index_has_its_settings_file(self):
        settings = self.objects[("ConfigMap", "orva-settings")]["data"]
        completions = self.testers["spec"]["completions"]
        self.assertEqual(sorted(settings), sorted(f"tester-{i}.ini" for i in range(completions)))
        for name, text in settings.items():
            ini = configparser.ConfigParser()
            ini.optionxform = str
            ini.read_string(text)
            for key in ("ServerIP", "ServerPort", "SetType"):
                self.assertIn(key, ini["Settings"], name)
        mounts = {v["name"]: v for v in self.testers["spec"]["template"]["spec"]["volumes"]}
        self.assertEqual(mounts["settings"]["configMap"]["name"], "orva-settings")
        self.assertIn("/settings/tester-$JOB_COMPLETION_INDEX.ini", script(container(self.testers)))

    def test_barrier_points_at_the_redis_service_and_its_password_at_a_secret(self):
        service = self.objects[("Service", "orva-redis")]
        deployment = self.objects[("Deployment", "orva-redis")]
        labels = deployment["spec"]["template"]["metadata"]["labels"]
        self.assertLessEqual(service["spec"]["selector"].items(), labels.items())
        self.assertEqual(deployment["spec"]["selector"]["matchLabels"], service["spec"]["selector"])
        (port,) = service["spec"]["ports"]
        url = re.search(r"redis://([^/:\s]+):(\d+)/", script(container(self.testers)))
        self.assertIsNotNone(url)
        self.assertEqual(url.group(1), service["metadata"]["name"])
        self.assertEqual(int(url.group(2)), port["port"])
        for c, var in ((container(self.testers), "ORVA_REDIS_PASSWORD"), (container(deployment), "REDIS_PASSWORD")):
            self.assertIn("secretKeyRef", env(c)[var]["valueFrom"])
        # No password written into any manifest.
        for path in (DEPLOY / "kubernetes").glob("*.yaml"):
            self.assertNotRegex(path.read_text(), r"requirepass\s+[^%\s]", path.name)

    def test_summaries_land_on_one_shared_volume_that_the_merge_reads(self):
        claim = self.objects[("PersistentVolumeClaim", "orva-results")]
        self.assertIn("ReadWriteMany", claim["spec"]["accessModes"])
        for job in (self.testers, self.merge):
            volumes = {v["name"]: v for v in job["spec"]["template"]["spec"]["volumes"]}
            self.assertEqual(volumes["results"]["persistentVolumeClaim"]["claimName"], "orva-results")
            mounts = {m["name"]: m["mountPath"] for m in container(job)["volumeMounts"]}
            self.assertEqual(mounts["results"], "/results")
        self.assertIn("ORVATest merge", script(container(self.merge)))
        self.assertEqual(env(container(self.merge))["ORVA_RUN"]["value"],
                         env(container(self.testers))["ORVA_RUN"]["value"])

    def test_image_is_debian_12_with_the_projects_package(self):
        dockerfile = (DEPLOY / "Dockerfile").read_text()
        self.assertRegex(dockerfile, r"(?m)^FROM debian:12\s*$")
        self.assertRegex(dockerfile, r"apt-get install .*/tmp/orva_\*_amd64\.deb")
        self.assertRegex(dockerfile, r"(?m)^USER (?!root)")
        images = {container(self.testers)["image"], container(self.merge)["image"]}
        self.assertEqual(len(images), 1)


if __name__ == "__main__":
    unittest.main()

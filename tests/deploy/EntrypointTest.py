#!/usr/bin/env python3
"""deploy/orva-run-tester, what every tester pod runs, against a stand-in ORVATest that records its
command line and ends with a chosen status: the settings it derives from the index, and the exit
status a Job sees (a verdict is a success, "could not run" is not)."""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else "deploy/orva-run-tester").resolve()

# Records its arguments and environment, writes a summary, ends with $STAND_IN_EXIT.
STAND_IN = """#!/bin/sh
printf '%s\\n' "$@" >"$STAND_IN_DIR/args"
env >"$STAND_IN_DIR/env"
while [ $# -gt 0 ]; do [ "$1" = --summary ] && printf '{"exit_code": %s}' "$STAND_IN_EXIT" >"$2"; shift; done
exit "$STAND_IN_EXIT"
"""


class EntrypointTest(unittest.TestCase):
    def run_tester(self, index, exit_code, **values):
        tmp = tempfile.mkdtemp()
        bin_dir = pathlib.Path(tmp, "bin")
        bin_dir.mkdir()
        (bin_dir / "ORVATest").write_text(STAND_IN)
        (bin_dir / "ORVATest").chmod(0o755)
        environment = {
            "PATH": f"{bin_dir}:/usr/bin:/bin", "STAND_IN_DIR": tmp, "STAND_IN_EXIT": str(exit_code),
            "JOB_COMPLETION_INDEX": str(index), "ORVA_RUN": "run-7", "ORVA_TESTERS": "3", "ORVA_PHONES": "250",
            "ORVA_SERVER": "10.0.0.1,10.0.0.2", "ORVA_RESULTS": f"{tmp}/results", "ORVA_METRICS_PORT": "9464",
            "ORVA_REDIS": "orva-redis:6379",
        }
        environment.update({k: str(v) for k, v in values.items()})
        out = subprocess.run([str(SCRIPT), "--threshold", "failures<1%"], env=environment, capture_output=True,
                             text=True, timeout=30)
        args_file = pathlib.Path(tmp, "args")
        args = args_file.read_text().splitlines() if args_file.exists() else []
        return out, args, pathlib.Path(tmp)

    def test_settings_follow_from_the_index(self):
        out, args, tmp = self.run_tester(2, 0, ORVA_SCRIPT="/scripts/walk.lua", ORVA_DATA="/scripts/users.csv")
        self.assertEqual(out.returncode, 0, out.stderr)
        option = lambda name: args[args.index(name) + 1]
        self.assertEqual(option("--name"), "tester-2")
        self.assertEqual(option("--copies"), "250")
        self.assertEqual(option("--barrier"), "redis://orva-redis:6379/run-7")
        self.assertEqual(option("--testers"), "3")
        self.assertEqual(option("--script"), "/scripts/walk.lua")
        self.assertEqual(option("--data"), "/scripts/users.csv")
        self.assertEqual(option("--data-offset"), "500")  # rows 501 .. 750
        self.assertNotIn("--data-offset", self.run_tester(2, 0)[1])  # no script, no rows
        self.assertEqual(option("--metrics"), "0.0.0.0:9464")
        self.assertEqual(args[-2:], ["--threshold", "failures<1%"])  # its own arguments come last
        settings = (tmp / "results/run-7/tester-2/settings.ini").read_text()
        self.assertIn("ServerIP=10.0.0.1\n", settings)  # entry 2 mod 2 of the list
        self.assertIn("ServerIP=10.0.0.2\n", (self.run_tester(1, 0)[2] / "results/run-7/tester-1/settings.ini").read_text())
        # The summary is in the log, whole, for collecting without a volume.
        body = out.stdout.split("--- orva summary run-7 tester-2 ---\n")[1].split("--- end of orva summary ---")[0]
        self.assertEqual(json.loads(body), {"exit_code": 0})

    def test_a_job_fails_only_for_a_tester_that_could_not_run(self):
        for code, job_sees in ((0, 0), (1, 0), (99, 0), (2, 2), (4, 4), (10, 10), (11, 11), (12, 12), (13, 13), (143, 143)):
            out, _, _ = self.run_tester(0, code)
            self.assertEqual(out.returncode, job_sees, f"ORVATest {code}: {out.stderr}")

    def test_bad_values_start_nothing(self):
        for values in ({"ORVA_TESTERS": "ten"}, {"JOB_COMPLETION_INDEX": "3"}, {"ORVA_RUN": "a b"},
                       {"ORVA_SERVER": "x;rm -rf /"}, {"ORVA_SERVER": ""}, {"ORVA_REDIS": "orva-redis"},
                       {"ORVA_REDIS": "h:6379/x"}):
            out, args, _ = self.run_tester(values.pop("JOB_COMPLETION_INDEX", 0), 0, **values)
            self.assertEqual(out.returncode, 2, values)
            self.assertEqual(args, [], values)
            self.assertIn("orva-run-tester:", out.stderr)


if __name__ == "__main__":
    unittest.main()

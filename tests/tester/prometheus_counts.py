#!/usr/bin/env python3
"""Fetches a Prometheus text exposition and reads it with prometheus_client's own parser.

Prints JSON: {"histograms": {PHASE: count}, "buckets_ok": bool, "failures": {"PHASE/CAUSE": n},
"phones": {STATE: n}, "run": {"tester": NAME, "run_id": ID}}. Exit status 1 when the page cannot be fetched or parsed.
"""
import json
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    url = sys.argv[1]
    try:
        text = urllib.request.urlopen(url, timeout=5).read().decode("utf-8")
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # any failure to fetch or parse is the answer
        print(json.dumps({"error": str(error)}))
        return 1
    out = {"histograms": {}, "buckets_ok": True, "failures": {}, "phones": {}}
    for family in families:
        if family.name == "orva_phase_duration_seconds" and family.type == "histogram":
            infinite = {}
            for sample in family.samples:
                phase = sample.labels.get("phase")
                if sample.name.endswith("_count"):
                    out["histograms"][phase] = int(sample.value)
                elif sample.name.endswith("_bucket") and sample.labels.get("le") in ("+Inf", "inf"):
                    infinite[phase] = int(sample.value)
            # The +Inf bucket holds every sample: it must equal the count.
            out["buckets_ok"] = all(infinite.get(p) == n for p, n in out["histograms"].items())
        elif family.name == "orva_failures" and family.type == "counter":
            for sample in family.samples:
                if sample.name.endswith("_total"):
                    key = sample.labels.get("phase") + "/" + sample.labels.get("cause")
                    out["failures"][key] = int(sample.value)
        elif family.name == "orva_phones":
            for sample in family.samples:
                out["phones"][sample.labels.get("state")] = int(sample.value)
        elif family.name == "orva_phones_started":
            # The run's own labels, on every sample.
            out["run"] = {key: sample.labels.get(key) for sample in family.samples for key in ("tester", "run_id")}
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())

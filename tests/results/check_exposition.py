"""Reads a Prometheus text exposition with the Prometheus client's own parser and prints what it
found as JSON, for the C++ test to compare with the run's summary. Exits 1, with the reason on
standard error, when the text does not parse or a family is not what the format requires."""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def fail(reason):
    print(reason, file=sys.stderr)
    sys.exit(1)


def check_histogram(family, found):
    series = {}
    for sample in family.samples:
        labels = dict(sample.labels)
        le = labels.pop("le", None)
        key = json.dumps(labels, sort_keys=True)
        entry = series.setdefault(key, {"labels": labels, "buckets": [], "sum": None, "count": None})
        if sample.name == family.name + "_bucket":
            entry["buckets"].append((float(le), sample.value, le))
        elif sample.name == family.name + "_sum":
            entry["sum"] = sample.value
        elif sample.name == family.name + "_count":
            entry["count"] = sample.value
    for entry in series.values():
        buckets = entry["buckets"]
        bounds = [b[0] for b in buckets]
        if bounds != sorted(bounds) or not buckets or not math.isinf(bounds[-1]):
            fail("%s %s: buckets not ascending up to +Inf" % (family.name, entry["labels"]))
        counts = [b[1] for b in buckets]
        if counts != sorted(counts):
            fail("%s %s: buckets not cumulative" % (family.name, entry["labels"]))
        if entry["count"] is None or entry["sum"] is None or counts[-1] != entry["count"]:
            fail("%s %s: +Inf bucket, _count and _sum disagree or are missing" % (family.name, entry["labels"]))
        found.setdefault(family.name, []).append(
            {"labels": entry["labels"], "count": entry["count"], "sum": entry["sum"],
             "buckets": {b[2]: b[1] for b in buckets}})


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        text = file.read()
    found = {"types": {}}
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # the parser raises ValueError and others on bad lines
        fail("does not parse: %r" % error)
    for family in families:
        if family.type == "untyped":
            fail("%s: a sample without its HELP and TYPE" % family.name)
        found["types"][family.name] = family.type
        if family.type == "histogram":
            check_histogram(family, found)
        else:
            found[family.name] = [{"labels": dict(s.labels), "value": s.value} for s in family.samples]
    print(json.dumps(found))


main()

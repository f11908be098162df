#!/usr/bin/env python3
"""Prints one line per figure of bench/figures.tsv from the JSON results of the benchmarks.

Usage: figures.py <figures.tsv> <results folder>   (the folder holds <binary>.json files)
"""
import json
import re
import sys
from pathlib import Path

UNIT_TO_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load(folder):
    results = {}
    for f in Path(folder).glob("*.json"):
        try:
            data = json.loads(f.read_text())
            results[f.stem] = None if data.get("failed") else data.get("benchmarks", [])
        except (OSError, ValueError):
            results[f.stem] = None
    return results


def first(benchmarks, pattern):
    rx = re.compile(pattern)
    for b in benchmarks:
        if b.get("run_type", "iteration") == "iteration" and rx.search(b["name"]):
            return b
    return None


def seconds(b):
    return b["real_time"] * UNIT_TO_SECONDS.get(b.get("time_unit", "ns"), 1e-9)


def figure(benchmarks, ours, measure):
    b = first(benchmarks, ours)
    if b is None:
        return None, "not run"
    if b.get("error_occurred"):
        return None, "failed: " + b.get("error_message", "")
    if measure.startswith("speed:"):
        a = first(benchmarks, measure[len("speed:"):])
        if a is None:
            return None, "anchor not run"
        if a.get("error_occurred"):
            return None, "anchor failed: " + a.get("error_message", "")
        return seconds(a) / seconds(b), "x its anchor"
    if measure == "time_ms":
        return seconds(b) * 1e3, "ms"
    scale = 1.0
    if "*" in measure:  # a counter in other units: "name*factor"
        measure, factor = measure.split("*")
        scale = float(factor)
    if measure not in b:
        return None, "no counter " + measure
    return float(b[measure]) * scale, measure


def main():
    table, folder = sys.argv[1], sys.argv[2]
    results = load(folder)
    for line in Path(table).read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        binary, text, ours, measure, goal = line.split("\t")
        if binary not in results:
            continue
        benchmarks = results[binary]
        op, target = goal.split()
        if benchmarks is None:
            print(f"{binary:20} {text}: failed to run   (goal {goal})")
            continue
        value, unit = figure(benchmarks, ours, measure)
        if value is None:
            print(f"{binary:20} {text}: {unit}   (goal {goal})")
            continue
        met = value <= float(target) if op == "<=" else value >= float(target)
        print(f"{binary:20} {text}: {value:.3g} {unit}   (goal {goal}) {'met' if met else 'NOT MET'}")


if __name__ == "__main__":
    main()

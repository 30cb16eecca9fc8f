"""Runs registered test cases in child processes, so that a segfault, an abort
from a sanitizer or a hang is reported as a failure of the case that caused it,
with the child's output, and the remaining cases still run in a new child.

A cases module registers its cases with `case` or `add_case` when imported and
hands its own path to `run_cases`; each child imports that module again and runs
the cases it is given, writing one JSON line per case to a results file.
"""

from __future__ import annotations

import concurrent.futures
import importlib.util
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import traceback

SANITIZED = os.environ.get("VELMORA_SANITIZED") == "1" or "asan" in os.environ.get("LD_PRELOAD", "")
CHILD_TIMEOUT = 240 if SANITIZED else 90

# ---------------------------------------------------------------------------
# Case registry (filled in the parent, which collects names, and again in the
# child, which runs them).

CASES: dict[str, tuple[str, object]] = {}
KNOWN_DEFECTS: dict[str, str] = {}


def case(group: str, name: str, defect: str | None = None):
    def register(fn):
        full = f"{group}/{name}"
        assert full not in CASES, full
        CASES[full] = (group, fn)
        if defect:
            KNOWN_DEFECTS[full] = defect
        return fn

    return register


def add_case(group: str, name: str, fn, defect: str | None = None) -> None:
    case(group, name, defect)(fn)


# ---------------------------------------------------------------------------
# Child side: run the named cases, one JSON line each to the results file.


def _child(results_path, names):
    with open(results_path, "a", encoding="utf-8") as results:
        for name in names:
            results.write(json.dumps({"start": name}) + "\n")
            results.flush()
            try:
                CASES[name][1]()
                outcome = {"case": name, "ok": True}
            except BaseException:  # noqa: BLE001 - every failure is reported to the parent
                outcome = {"case": name, "ok": False, "detail": traceback.format_exc(limit=6)}
            results.write(json.dumps(outcome) + "\n")
            results.flush()
            sys.stdout.flush()


def _crash_report(path, limit=3000):
    """The sanitizer or fault handler headline, then the end of the child's output."""
    try:
        text = pathlib.Path(path).read_bytes().decode("utf-8", "replace")
    except OSError:
        return ""
    marks = re.compile(r"ERROR: |runtime error:|SUMMARY:|Fatal Python error|Segmentation fault|Aborted")
    headlines = [line for line in text.splitlines() if marks.search(line)][:10]
    return "\n".join(headlines) + "\n--- end of child output ---\n" + text[-limit:]


def run_group(cases_file, names):
    """Runs the cases in child processes; a child that dies is replaced for the rest."""
    outcomes = {}
    remaining = list(names)
    with tempfile.TemporaryDirectory() as folder:
        attempt = 0
        while remaining:
            attempt += 1
            results = os.path.join(folder, f"results{attempt}.jsonl")
            out = os.path.join(folder, f"out{attempt}.txt")
            with open(out, "wb") as sink:
                try:
                    proc = subprocess.run([sys.executable, "-X", "faulthandler", str(pathlib.Path(__file__).resolve()), "--child",
                                           str(cases_file), results, *remaining],
                                          stdout=sink, stderr=subprocess.STDOUT, timeout=CHILD_TIMEOUT,
                                          cwd=folder)
                    status = f"exit status {proc.returncode}"
                except subprocess.TimeoutExpired:
                    status = f"no answer within {CHILD_TIMEOUT} s (hang)"
            started = None
            if os.path.exists(results):
                for line in pathlib.Path(results).read_text(encoding="utf-8").splitlines():
                    record = json.loads(line)
                    if "start" in record:
                        started = record["start"]
                    else:
                        outcomes[record["case"]] = record
                        started = None
            done = [n for n in remaining if n in outcomes]
            if started is None and len(done) == len(remaining):
                break
            culprit = started or remaining[len(done)]
            outcomes[culprit] = {"case": culprit, "ok": False,
                                 "detail": f"child process died in this case: {status}\n" + _crash_report(out)}
            remaining = [n for n in remaining if n not in outcomes]
    return outcomes


def groups() -> dict[str, list[str]]:
    """Case names by group, in order of registration."""
    by_group: dict[str, list[str]] = {}
    for name, (group, _) in CASES.items():
        by_group.setdefault(group, []).append(name)
    return by_group


def run_cases(cases_file) -> dict[str, dict]:
    """Runs every registered case, one child per group, the groups in parallel."""
    by_group = groups()
    merged: dict[str, dict] = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(by_group), os.cpu_count() or 2)) as pool:
        for result in pool.map(lambda names: run_group(cases_file, names), by_group.values()):
            merged.update(result)
    return merged


def _import_cases(path):
    found = importlib.util.spec_from_file_location("hostile_cases", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)


if __name__ == "__main__" and len(sys.argv) > 3 and sys.argv[1] == "--child":
    # The registry is the imported module's, the one the cases module fills.
    import hostile_runner

    _import_cases(sys.argv[2])
    hostile_runner._child(sys.argv[3], sys.argv[4:])
    sys.exit(0)



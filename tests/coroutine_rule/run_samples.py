"""Runs scripts/check-coroutines on its samples: every statement marked "broken: WHY" in
broken.cpp is reported on its line with WHY in the reason and nothing else is; kept.cpp is
reported clean."""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "check-coroutines")


def run(sample):
    path = os.path.join(HERE, sample)
    done = subprocess.run([sys.executable, CHECK, path], capture_output=True, text=True)
    reported = {int(m.group(1)): m.group(2)
                for m in re.finditer(r"^[^\s:]+:(\d+): (.*)$", done.stdout, re.M)}
    return done, reported


def marked(sample):
    marks = {}
    with open(os.path.join(HERE, sample), encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if "// broken: " in line:
                marks[n] = line.split("// broken: ", 1)[1].strip()
    return marks


def main():
    failures = []
    done, reported = run("broken.cpp")
    expected = marked("broken.cpp")
    if done.returncode != 1:
        failures.append(f"broken.cpp: exit status {done.returncode}, expected 1")
    if missed := sorted(expected.keys() - reported.keys()):
        failures.append(f"broken.cpp: not reported: lines {missed}")
    if extra := sorted(reported.keys() - expected.keys()):
        failures.append(f"broken.cpp: reported without a mark: lines {extra}")
    for line in sorted(expected.keys() & reported.keys()):
        if expected[line] not in reported[line]:
            failures.append(f"broken.cpp:{line}: reported as '{reported[line]}', "
                            f"expected '{expected[line]}'")
    print(done.stdout, end="")

    done, reported = run("kept.cpp")
    if done.returncode != 0 or reported:
        failures.append(f"kept.cpp: exit status {done.returncode}, reported lines {sorted(reported)}")
        print(done.stdout, end="")

    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# Runs the tests of one build tree with ctest, behind an optional wrapper
# command, then names every test that ctest counted as skipped, with the
# "skipped:" lines it printed. Tests skip only where they can't have a
# private /dev/shm, so each such line also goes to $TAVOSHM_SKIP_REPORT, when
# set, for tests/run-all.sh to judge.
# Usage: run-ctest.sh TREE [WRAPPER...]; $TAVOSHM_CTEST_EXCLUDE, when set, is
# a regular expression of tests left out (ctest -E).
set -euo pipefail
tree=$(cd "$1" && pwd)
shift
results=$tree/ctest-results.xml
rm -f "$results"
status=0
exclude=()
[ -z "${TAVOSHM_CTEST_EXCLUDE:-}" ] || exclude=(-E "$TAVOSHM_CTEST_EXCLUDE")
"$@" ctest --test-dir "$tree" --no-tests=error --output-on-failure -j "${TAVOSHM_JOBS:-1}" "${exclude[@]}" \
    --output-junit "$results" || status=$?

[ -e "$results" ] || { echo "ctest wrote no results to $results"; exit 1; }
python3 - "$results" "$(basename "$tree")" "${TAVOSHM_SKIP_REPORT:-/dev/null}" <<'PYTHON'
import sys
import xml.etree.ElementTree as ElementTree

results, tree, report = sys.argv[1:]
lines = []
for case in ElementTree.parse(results).getroot().iter("testcase"):
    if case.find("skipped") is None:
        continue
    output = (case.findtext("system-out") or "").splitlines()
    reasons = [line for line in output if line.startswith("skipped:")] or ["skipped: (no reason printed)"]
    lines += [f"{tree} {case.get('name')}: {reason}" for reason in dict.fromkeys(reasons)]
for line in lines:
    print(line)
with open(report, "a") as out:
    out.writelines(line + "\n" for line in lines)
PYTHON
exit $status

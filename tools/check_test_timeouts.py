#!/usr/bin/env python3
"""Every test of a build tree has a time-out of its own, no longer than a bound.

A test without one waits as long as whatever it waits for: a deadlock then
holds up the whole run instead of failing the test that met it. This reads
the tests that ctest knows in the tree (including those that gtest_discover_tests
found) and names each one whose TIMEOUT property is missing, zero or longer
than --max seconds.

    check_test_timeouts.py --ctest CTEST --build BUILD_DIR --max SECONDS
"""

import argparse
import json
import subprocess
import sys


def tests_of(ctest, build):
    result = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        sys.exit(f"check_test_timeouts: {ctest} could not list the tests of {build}:\n{result.stderr}")
    return json.loads(result.stdout)["tests"]


def timeout_of(test):
    for prop in test.get("properties", []):
        if prop["name"] == "TIMEOUT":
            return float(prop["value"])
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ctest", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--max", type=float, required=True)
    args = parser.parse_args()

    tests = tests_of(args.ctest, args.build)
    if not tests:
        sys.exit(f"check_test_timeouts: no tests listed in {args.build}")
    faults = []
    for test in tests:
        timeout = timeout_of(test)
        if timeout is None or timeout <= 0:
            faults.append(f"{test['name']}: no time-out")
        elif timeout > args.max:
            faults.append(f"{test['name']}: time-out {timeout:g} s, more than {args.max:g} s")
    for fault in faults:
        print(fault)
    print(f"{len(tests)} tests, {len(faults)} without a time-out within {args.max:g} s")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

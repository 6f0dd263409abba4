#!/usr/bin/env python3
"""Fails when a test of the build has no time limit: a regression that hangs
must fail by name, not stall the run.

usage: check_test_timeouts.py CTEST BUILD_DIR"""
import json
import subprocess
import sys


def main():
    ctest, build = sys.argv[1], sys.argv[2]
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True,
                             check=True)
    tests = json.loads(listing.stdout)["tests"]
    unlimited = [t["name"] for t in tests
                 if not any(p["name"] == "TIMEOUT" and float(p["value"]) > 0 for p in t.get("properties", []))]
    if unlimited:
        print(f"{len(unlimited)} tests have no TIMEOUT, e.g.: " + ", ".join(unlimited[:10]))
        return 1
    print(f"every test of {len(tests)} has a TIMEOUT")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs one scenario twice, on the modules built for the host and on the
shipped images (boardsim --images), and checks that the two lives agree:
every access, service call, device record and expectation, in order, with
the same exit status. Only what legitimately differs is normalised: where
module code and data lie (addresses above 4 GiB, functions named from a
shared object or from an image's link map) and the stack figures of each
build.

usage: differential.py BOARDSIM SCENARIO"""

import json
import re
import subprocess
import sys

_FUNCTION = re.compile(r"\b(Board\w+)\.(?:so|efi)!([\w:~<>, ]+?)(?:\([^()]*\))?(?=[,;)\s]|$)")
_MODULE_OFFSET = re.compile(r"\b(?:lib)?(Board\w+)\.(?:so|efi)\+0x[0-9A-Fa-f]+")
_HIGH_ADDRESS = re.compile(r"0x[0-9A-Fa-f]{9,16}\b")
_HOST_STACK = re.compile(r"; host stack high-water mark \d+ bytes \(includes simulator frames\)")
_IMAGE_STACK = re.compile(r"; stack figures at the end of the account")


def normalise_text(text):
    text = _FUNCTION.sub(r"\1!\2", text)
    text = _MODULE_OFFSET.sub(r"\1+<offset>", text)
    text = _HIGH_ADDRESS.sub(lambda m: m.group(0) if int(m.group(0), 16) < 1 << 32 else "<address>", text)
    text = _HOST_STACK.sub("; <stack>", text)
    return _IMAGE_STACK.sub("; <stack>", text)


def normalise(value):
    if isinstance(value, str):
        return normalise_text(value)
    if isinstance(value, bool):
        return value
    if isinstance(value, int):
        return "<address>" if value >= 1 << 32 else value
    if isinstance(value, list):
        return [normalise(v) for v in value]
    if isinstance(value, dict):
        return {k: normalise(v) for k, v in value.items()}
    return value


def life(boardsim, scenario, images):
    command = [boardsim, "--json", scenario] + (["--images"] if images else [])
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    records = []
    for line in result.stdout.splitlines():
        record = json.loads(line)
        if record.get("type") == "image-stack":
            continue
        records.append(normalise(record))
    return result.returncode, records, result.stderr


def describe(records, index):
    lines = []
    for i in range(max(0, index - 3), min(len(records), index + 2)):
        marker = ">>" if i == index else "  "
        lines.append(f"  {marker} {i}: {json.dumps(records[i], sort_keys=True)[:400]}")
    return "\n".join(lines)


def main():
    boardsim, scenario = sys.argv[1], sys.argv[2]
    host_status, host, host_err = life(boardsim, scenario, False)
    image_status, image, image_err = life(boardsim, scenario, True)
    for i in range(max(len(host), len(image))):
        if i < len(host) and i < len(image) and host[i] == image[i]:
            continue
        print(f"{scenario}: the images' life departs from the host build's at record {i}")
        print("host build:")
        print(describe(host, i) if i < len(host) else "  (its life ended here)")
        print("images:")
        print(describe(image, i) if i < len(image) else "  (their life ended here)")
        if image_err.strip():
            print("images' standard error:\n" + image_err)
        return 1
    if host_status != image_status:
        print(f"{scenario}: exit status {host_status} on the host build, {image_status} on the images")
        print("images' standard error:\n" + image_err)
        return 1
    print(f"{scenario}: {len(host)} records agree; exit status {host_status}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

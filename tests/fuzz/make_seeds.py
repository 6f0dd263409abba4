#!/usr/bin/env python3
"""Writes the binary seed corpora of tests/fuzz (the harnesses that read
their input through libFuzzer's FuzzedDataProvider) in the layout each
harness reads. The text corpora (board files, scenarios) are copies of
shipped files.

  python3 tests/fuzz/make_seeds.py --sfdp DIR

DIR holds SFDP spaces (*.sfdp) as the simulator builds them
(sim::BuildSfdp for the SPI part of each shipped board file and a few
layouts), so that the seeds are the tables the simulated parts answer."""
import argparse
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


class Provider:
    """The inverse of FuzzedDataProvider: integers are taken from the end
    of the data (most significant byte first), byte strings from the front."""

    def __init__(self):
        self.front = bytearray()
        self.tail = []

    def in_range(self, value, lo, hi):
        span = hi - lo
        result = value - lo
        assert 0 <= result <= span
        count = 0
        while count < 8 and (span >> (8 * count)) > 0:
            count += 1
        for i in reversed(range(count)):
            self.tail.append((result >> (8 * i)) & 0xFF)

    def u8(self, v): self.in_range(v, 0, 0xFF)
    def u16(self, v): self.in_range(v, 0, 0xFFFF)
    def u32(self, v): self.in_range(v, 0, 0xFFFFFFFF)
    def u64(self, v): self.in_range(v, 0, 0xFFFFFFFFFFFFFFFF)
    def i32(self, v): self.in_range(v, -(1 << 31), (1 << 31) - 1)
    def bool(self, v): self.u8(1 if v else 0)
    def bytes(self, b): self.front += bytes(b)

    def data(self):
        return bytes(self.front) + bytes(reversed(self.tail))


def write(name, index, data):
    folder = os.path.join(CORPUS, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"seed-{index:02d}"), "wb") as f:
        f.write(data)


# format_text ---------------------------------------------------------------

def scan(fmt):
    """The argument kinds, as the harness scans them."""
    kinds, i = [], 0
    while i < len(fmt):
        if fmt[i] != "%":
            i += 1
            continue
        wide64 = False
        while True:
            i += 1
            if i == len(fmt):
                return kinds
            c = fmt[i]
            if c in ".-+ ,":
                continue
            if c in "lL":
                wide64 = True
                continue
            if c == "*":
                kinds.append("star")
                continue
            if c.isdigit():
                continue
            kinds.append({"a": "ascii", "s": "wide", "S": "wide", "g": "guid", "t": "time", "p": "u64", "r": "u64",
                          "c": "i32"}.get(c, ("u64" if wide64 else "i32") if c in "duxX" else None))
            if kinds[-1] is None:
                kinds.pop()
            break
        i += 1
    return kinds


def format_seed(fmt, args, wide_format=False, wide_output=False, buffer=120):
    p = Provider()
    p.u8((1 if wide_format else 0) | (2 if wide_output else 0))
    p.in_range(buffer, 0, 200)
    p.in_range(len(fmt), 0, 96)
    p.bytes(fmt.encode("utf-16-le") if wide_format else fmt.encode("latin-1"))
    for kind, value in zip(scan(fmt), args):
        p.in_range(0 if value is None else 1, 0, 15)
        if value is None:
            continue
        if kind == "i32":
            p.i32(value)
        elif kind == "u64":
            p.u64(value)
        elif kind == "star":
            p.bool(False)
            p.in_range(value, 0, 300)
        elif kind == "ascii":
            p.in_range(len(value), 0, 48)
            for ch in value.encode("latin-1"):
                p.in_range(ch, 1, 255)
        elif kind == "wide":
            p.in_range(len(value), 0, 48)
            for ch in value:
                p.in_range(ord(ch), 1, 0xFFFF)
        elif kind in ("guid", "time"):
            p.bytes(value)
    return p.data()


GUID = bytes.fromhex("bae7a323d175b94c9c8f56fa4e48d99e")
TIME = struct.pack("<HBBBBBBIhBB", 2026, 12, 16, 21, 55, 30, 0, 0, 0x7FF, 0, 0)


def format_seeds():
    seeds = [
        format_seed("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                    [0x23A3E7BA, 0x75D1, 0x4CB9, 0x9C, 0x8F, 0x56, 0xFA, 0x4E, 0x48, 0xD9, 0x9E]),
        format_seed("%02d/%02d/%04d  %02d:%02d", [12, 16, 2026, 21, 55]),
        format_seed("TraceHub : POSTCODE=<%02x>\n\r", [0x41]),
        format_seed("%a and %s\n", ["ascii text", "wide text"]),
        format_seed("%g %t", [GUID, TIME]),
        format_seed("%g %t %a %s", [None, None, None, None]),
        format_seed("%r %r %r", [0, 0x8000000000000003, 0x80000000000000FF]),
        format_seed("%,d %,ld %+d % d %-8d| %08d %.3d", [-1234567, 9876543210, 5, 6, 7, -8, 9]),
        format_seed("%p %lx %X %lu %c", [0xDEADBEEF, 0x123456789ABCDEF0, 0xABC, 18446744073709551615, 65]),
        format_seed("%*d|%-*a|%.*s|", [10, 42, 12, "left", 3, "precision"]),
        format_seed("%d %s %a", [1, "wide format", "ascii"], wide_format=True),
        format_seed("%s out\r\n", ["wide output"], wide_output=True),
        format_seed("%d %d %d %d %d %d %d %d %d %d %d %d %d", list(range(13)), buffer=12),
        format_seed("%08X%% %q %", [-1], buffer=5),
        format_seed("text without conversions", [], buffer=0),
        format_seed("%,d", [0], wide_format=True, wide_output=True, buffer=3),
    ]
    for i, s in enumerate(seeds):
        write("format_text", i, s)


# sfdp ----------------------------------------------------------------------

def sfdp_seed(space, generic=True, mode=0, entry=bytes(32), jedec=b"\xef\x40\x18\x00", part_id=0):
    p = Provider()
    p.u8(mode)
    p.bytes(entry)
    p.bool(generic)
    if not generic:
        p.u32(part_id)
    p.bytes(jedec)
    p.bytes(space)
    return p.data()


def sfdp_seeds(spaces):
    seeds = [sfdp_seed(space) for space in spaces]
    first = spaces[0]
    # A JEDEC identification (three identifier bytes), a failing second read, a space without a signature.
    flags = struct.pack("<I", 3 << 4)
    entry = bytes(12) + flags + bytes(16)
    seeds.append(sfdp_seed(first, generic=False, entry=entry, part_id=0x1840EF))
    seeds.append(sfdp_seed(first, mode=2))
    seeds.append(sfdp_seed(b"\xff" * 16))
    seeds.append(sfdp_seed(first[:24]))
    for i, s in enumerate(seeds):
        write("sfdp", i, s)


# part_table ----------------------------------------------------------------

def header(kind, part_id, block256, blocks, word=0):
    return struct.pack("<B3xIIHH", kind, part_id, word, block256, blocks)


def parallel_params(id_address, c1, c2):
    return bytes(4) + struct.pack("<QQQ", id_address, c1, c2)


def spi_params(commands, id_length, erase=0x1000):
    flag_bytes = bytes([1, 0, 0, 1, id_length, 0, 1, 0])
    return bytes(4) + bytes(commands).ljust(12, b"\0") + flag_bytes + bytes(8) + struct.pack("<II", erase, 0) + bytes(24)


def part_table_seed(parts, remembered=None, mode=0x01, word=0, jedec=b"\xef\x40\x18\x00", sfdp=b""):
    """parts: (token, [header, params, aux1, aux2] with None for an unlisted entry, spi)"""
    p = Provider()
    p.u8(mode)
    p.u16(word)
    p.bytes(jedec.ljust(8, b"\0"))
    p.in_range(len(parts), 0, 5)
    for token, entries, spi in parts:
        p.u8(224 if token == 0x12345678 else token - 1)
        listed = (0x80 if spi else 0) | (0 if entries[0] is not None else 1) | (0 if entries[1] is not None else 2) | \
                 (4 if entries[2] is not None else 0) | (8 if entries[3] is not None else 0)
        p.u8(listed)
        typical = [16, 64 if spi else 28, 32, 32]
        for space, entry in enumerate(entries):
            if entry is None:
                continue
            if len(entry) == typical[space]:
                p.u8(0)
            else:
                p.u8(200)
                p.in_range(len(entry), 0, typical[space] + 24)
            p.bytes(entry)
    p.bool(remembered is None)
    if remembered is not None:
        p.in_range(remembered, 0, 9)
    p.in_range(len(sfdp), 0, 128)
    p.bytes(sfdp)
    # ConvertFlashPart on its own: a header and an area.
    p.bytes(header(0, 0x00AD, 0x100, 16))
    p.bytes(parallel_params(0xFFF00000, 0xFFF05555, 0xFFF02AAA)[:32])
    return p.data()


def part_table_seeds(spaces):
    window = 0xFFF00000
    three = (1, [header(0, 0xB0, 0x100, 16), parallel_params(window, window + 0x5555, window + 0x2AAA),
                 bytes(range(32)), None], False)
    one = (2, [header(1, 0x89A2, 0x100, 16), parallel_params(0xFFF00000, 0, 0), None, None], False)
    spi = (3, [header(3, 0x1840EF, 0x10, 0x1000), spi_params([0x02, 0x20, 0x03], 3), None, bytes(32)], True)
    generic = (0x12345678, [header(3, 0x12345678, 0x10, 0x100), spi_params([0x02, 0x20, 0x03], 0), None, None], True)
    short = (4, [header(0, 0xB0, 0x100, 16)[:6], parallel_params(window, window, window)[:10], bytes(40), None], False)
    outside = (5, [header(0, 0xB0, 0x100, 16), parallel_params(0x1000, 0xFFFFFFFFFFFFFFFF, window), None, None], False)
    seeds = [
        part_table_seed([three, one, spi, generic], word=0xB0),
        part_table_seed([one], word=0x89A2),
        part_table_seed([spi, generic]),
        part_table_seed([generic], sfdp=spaces[0][:128]),
        part_table_seed([three, spi], remembered=3),
        part_table_seed([three], remembered=7),
        part_table_seed([short, outside]),
        part_table_seed([three], mode=0x00),
        part_table_seed([three, spi, generic], mode=0x31),
        part_table_seed([spi, generic], mode=0x41),
    ]
    for i, s in enumerate(seeds):
        write("part_table", i, s)


# hob_walk ------------------------------------------------------------------

TSC_GUID = None  # read from the header below


def hob_seed(hobs, other=bytes(16)):
    """hobs: (shape, type or None, length or None, payload bytes)"""
    p = Provider()
    p.bytes(other)
    for shape, type_, units, payload in hobs:
        p.u8(shape)
        if shape & 7 >= 5:
            p.u16(type_)
        if shape & 0x38 == 0x38:
            p.in_range(units, 0, 7)
            size = 8
        else:
            p.in_range(units, 1, 8)
            size = 8 * units
        if size >= 24 and shape & 0xC0:
            p.bytes(payload[: size - 24].ljust(size - 24, b"\0"))
        else:
            p.bytes(payload[: size - 4].ljust(size - 4, b"\0"))
    return p.data()


def hob_seeds():
    freq = struct.pack("<Q", 2_400_000_000)
    other = bytes(range(16))
    seeds = [
        hob_seed([(3, None, 7, bytes(24)), (0x80, None, 4, freq)]),  # handoff, then the TSC HOB
        hob_seed([(0x80, None, 3, b"")]),  # a TSC HOB with no figure
        hob_seed([(0x80, None, 4, struct.pack("<Q", 50))]),  # an implausible figure
        hob_seed([(0x40, None, 4, b"x" * 8), (0x80, None, 5, freq + b"more")], other=other),
        hob_seed([(4, None, 6, bytes(40)), (0x3F, 0x0004, 4, b""), (0x80, None, 4, freq)]),  # broken before it
        hob_seed([(5, 0x0004, 3, bytes(20)), (0x80, None, 4, freq), (0x80, None, 4, struct.pack("<Q", 3 * 10**9))]),
        hob_seed([]),
    ]
    for i, s in enumerate(seeds):
        write("hob_walk", i, s)


# touchpad ------------------------------------------------------------------

def hid_descriptor(vendor, product=0x1234, register=0x0001):
    return struct.pack("<HHHHHHHHHHHHHI", 30, 0x0100, 0x40, register + 1, register + 2, 0x20, register + 3, 0,
                       register + 4, register + 5, vendor, product, 0x0100, 0)


def touchpad_seed(pads, before):
    p = Provider()
    for fitting, vendor, register in pads:
        shape = {"absent": 0, "refuses": 1, "fitted": 2}[fitting]
        if register is not None:
            shape |= 0x1C
        p.u8(shape)
        if register is not None:
            p.u16(register)
        p.bytes(hid_descriptor(vendor))
    p.u8(before)
    return p.data()


def touchpad_seeds():
    seeds = [
        touchpad_seed([("absent", 0x06CB, None), ("fitted", 0x04F3, None)], 0x00),  # the default board
        touchpad_seed([("fitted", 0x06CB, None), ("fitted", 0x04F3, None)], 0xF9),
        touchpad_seed([("fitted", 0x1111, None), ("fitted", 0x04F3, None)], 0xF9),
        touchpad_seed([("absent", 0, None), ("absent", 0, None)], 0x00),
        touchpad_seed([("refuses", 0x06CB, None), ("fitted", 0x06CB, None)], 0x01),
        touchpad_seed([("fitted", 0x04F3, 0x0001), ("fitted", 0x04F3, None)], 0x00),
        touchpad_seed([("fitted", 0x06CB, None), ("fitted", 0x04F3, None)], 0x04),  # found earlier
        touchpad_seed([("fitted", 0x06CB, None), ("fitted", 0x04F3, None)], 0x06),
    ]
    for i, s in enumerate(seeds):
        write("touchpad", i, s)


# trace_message -------------------------------------------------------------

def trace_seed(tag, text, sized, location=None, sequence=0, severity=3, subtype=1, guid=GUID):
    p = Provider()
    p.u32(tag)
    p.bytes(guid)
    p.u32(sequence)
    p.u8(subtype)
    p.u32(severity)
    p.bool(location is not None)
    if location is not None:
        p.u8(location[0])
        p.u64(location[1])
    p.bool(sized)
    if sized:
        p.in_range(len(text), 1, 600)
        p.bytes(text)
    else:
        p.bytes(text)
    return p.data()


def trace_seeds():
    post = b"TraceHub : POSTCODE=<41>\r\n\r"
    seeds = [
        trace_seed(0x00FF0000, post, True),  # what SendTraceText sends
        trace_seed(0x00FF0000 | 0x80 | 0x400, post, True, sequence=7),
        trace_seed(0x00000400, b"short inline", False),
        trace_seed(0x00FF0080, b"exactly twenty-four char", False, location=(1, 0xFFFFFFFF12345678)),
        trace_seed(0x00120000, b"a" * 300, True, location=(0, 0xFFFE0100)),
        trace_seed(0x00FF0480, bytes(range(1, 200)), True, severity=0xFF, subtype=0xFF),
        trace_seed(0, b"", False),
        trace_seed(0x00FF0000, b"x" * 9, True),
    ]
    for i, s in enumerate(seeds):
        write("trace_message", i, s)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sfdp", required=True, help="a folder of SFDP spaces (*.sfdp) from the simulator's builder")
    args = parser.parse_args()
    spaces = []
    for n in sorted(os.listdir(args.sfdp)):
        space = open(os.path.join(args.sfdp, n), "rb").read()
        if n.endswith(".sfdp") and space not in spaces:
            spaces.append(space)
    format_seeds()
    sfdp_seeds(spaces)
    part_table_seeds(spaces)
    hob_seeds()
    touchpad_seeds()
    trace_seeds()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs BoardDxe.efi in OVMF on an emulated q35 machine (QEMU, TCG).

usage: ovmf_boarddxe_test.py --image BoardDxe.efi --map BoardDxe.map --checker tsc_check.efi
                             [--undname LLVM-UNDNAME] [--work-dir DIR] [--qemu PROGRAM] [--ovmf-dir DIR]

The UEFI shell's startup.nsh loads the driver from a FAT folder, prints the
status, runs tsc_check (which reads the TSC frequency table the driver
installed and measures the TSC against the firmware's Stall) and powers the
machine off. The run passes when the driver loads and returns success, the
table is there and both figures agree within 5 %, and every store made while
the driver ran is one the allow-list below expects: QEMU traces the stores
that reach a device, and logs those to addresses where none answers as guest
errors.

Whatever happens, everything ends within 90 s. The summary of the driver's
stores (devices, addresses, counts, step times) is printed on every run; on a
failure the last console lines follow, and, when the machine hangs, where the
processor was: RIP and the return addresses on the stack, named by the
driver's link map where they lie inside the driver."""

import argparse
import functools
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "stack"))
import link_map  # noqa: E402
import names as readable  # noqa: E402
import pe_image  # noqa: E402

TOTAL_BOUND = 90.0       # seconds, the whole run including diagnostics and the trace
MACHINE_BOUND = 66.0     # the machine's share: boot, shell countdown, driver, checker
LOAD_BOUND = 25.0        # from the begin marker to the shell's load line (about 8 s when it works)
CHECK_BOUND = 20.0       # from the checker marker to its result line
TSC_TOLERANCE = 0.05     # a 1 ms PIT window under TCG alone reads up to ~3 % long
MEASUREMENT_RERUNS = 2   # runs after one whose only problem is the TSC band
TRACE_LIMIT = 1 << 30    # bytes; a dead EC's million delay-port writes make about 110 MB
KEPT_TRACE_LIMIT = 256 << 20  # a failed run keeps its trace up to this size (all of it with --keep)
MEMORY_MIB = 512         # the machine's RAM, all of it below 4 GiB on q35

# Markers the shell echoes to the serial console; the same characters show up
# in the write trace as stores to the serial data register, which is how the
# trace is cut to the driver's window.
BEGIN = "BDXMARK-BEGIN"
LOADED = "BDXMARK-LOADED"
CHECK = "BDXMARK-CHECK"
CHECKED = "BDXMARK-CHECKED"

STARTUP_SCRIPT = f"""@echo -off
fs0:
echo {BEGIN}
load BoardDxe.efi
echo {LOADED} %lasterror%
echo {CHECK}
tsc_check.efi
echo {CHECKED} %lasterror%
reset -s
"""

SERIAL_DATA_PORT = 0x3F8
IO_DELAY_PORT = 0xED
CMOS_PORTS = (0x72, 0x73)


class Allowed:
    def __init__(self, first, last, step, what, firmware=False):
        self.first = first
        self.last = last
        self.step = step
        self.what = what
        self.firmware = firmware

    def covers(self, address, size):
        return self.first <= address and address + size - 1 <= self.last


# The registers BoardDxe stores to on purpose when it runs on q35. The SPI
# controller and an I2C controller behind a PCI BAR are not listed: q35 has
# neither at the board's configuration window (0xE0000000), and a store to a
# BAR read from there would be a store to whatever answers, so it must fail.
# The flash window (0xFFA00000..) is not listed either: on q35 it is OVMF's
# own flash, and a parallel probe there would send command cycles to it.
BOARD_DXE_STORES = [
    Allowed(0x42, 0x43, "PIT calibration", "8254 counter 2 and mode register"),
    Allowed(0x61, 0x61, "PIT calibration", "system control port: counter 2 gate, speaker off"),
    Allowed(0xED, 0xED, "I/O delay", "delay port: before every EC status poll, around CMOS accesses"),
    Allowed(0x25C, 0x25D, "EC mailbox", "EC data and command ports"),
    Allowed(0xFDAE01A8, 0xFDAE01AB, "EC guard", "sideband GPIO SMI enable the EC guard clears and restores"),
    # Pad 70's SMI enable (0xFDAE01A0) is not listed: BoardDxe finds it in the
    # GPIO tables of its PCH family, and q35's bridge is of neither family.
    Allowed(0x72, 0x73, "CMOS", "upper CMOS bank index and data (post code byte, touchpad vendor)"),
    Allowed(0x80, 0x81, "post code", "one 16-bit post-code write: 0x80 the low byte, 0x81 the high"),
    Allowed(0xFE200000, 0xFE3FFFFF, "trace hub", "software trace channels"),
    Allowed(0xFE022000, 0xFE0220FF, "I2C touchpad", "fallback register window of serial controller 1"),
]

# What the firmware itself stores while the driver runs: the trace names no
# code address, so these are told apart by register alone.
FIRMWARE_STORES = [
    Allowed(0xFEE000B0, 0xFEE000B3, "firmware", "local APIC end of interrupt (OVMF's timer tick)", firmware=True),
]


@functools.lru_cache(maxsize=None)
def classify(address, size):
    for entry in BOARD_DXE_STORES + FIRMWARE_STORES:
        if entry.covers(address, size):
            return entry
    return None


# ---------------------------------------------------------------- the write trace

# One line of QEMU's log backend with -msg timestamp=on:
# PID@SECONDS.MICROS:memory_region_ops_write cpu N mr 0x.. addr 0x.. value 0x.. size N name 'REGION'
_TRACE_EVENT = ":memory_region_ops_write "
_TRACE_FIELDS = re.compile(r"^cpu (-?\d+) mr 0x[0-9a-f]+ addr 0x([0-9a-f]+) value 0x([0-9a-f]+) size (\d+) "
                           r"name '(.*)'\s*$")
# Stores and loads where no device answers never reach a region, so the trace
# event misses them; -d guest_errors logs them, without time or value, in the
# same file and order.
_UNASSIGNED_READ = "Invalid read at addr "
_UNASSIGNED_WRITE = re.compile(r"^Invalid write at addr 0x([0-9A-Fa-f]+), size (\d+), region '[^']*'")
NO_DEVICE = "(no device)"


def parse_unassigned_read(line):
    """(address, size) of a guest-error line about a load."""
    address = int(line[len(_UNASSIGNED_READ):line.index(",")], 16)
    return address, int(line[line.index("size ") + 5:line.index(", region")])


class Register:
    """Every store of one width to one address in one region."""

    def __init__(self, region, address, size):
        self.region = region
        self.address = address
        self.size = size
        self.count = 0
        self.first = None
        self.last = None
        self.values = []

    def add(self, time_, value):
        self.count += 1
        if self.first is None:
            self.first = time_
        self.last = time_
        if value is not None and value not in self.values and len(self.values) < 6:
            self.values.append(value)


class Segment:
    """Consecutive stores of the driver with the same address, value and width."""

    def __init__(self, address, value, size, time_):
        self.address = address
        self.value = value
        self.size = size
        self.count = 1
        self.first = time_
        self.last = time_
        self.step = None


class Window:
    """The stores QEMU traced between the begin marker's line and the next
    console output (the shell's load line), aggregated while streaming."""

    SEGMENT_LIMIT = 100000  # a store pattern that changes this often is summarised by register only

    def __init__(self):
        self.found_begin = False
        self.start = None
        self.end = None
        self.last_time = None
        self.following_text = ""
        self.registers = {}
        self.segments = []          # the driver's stores in order
        self.segments_cut = False
        self.device_initiated = 0   # stores no processor made (MSI and the like)
        self.cut_at_deadline = False
        self.unassigned_reads = {}  # (address, size) -> count, for the first few addresses
        self.unassigned_read_count = 0
        self.last_unassigned_read = None

    # A firmware loop can read past the end of RAM millions of times: such a
    # line is only counted, and parsed while few addresses are known.
    def unassigned_read(self, line):
        self.unassigned_read_count += 1
        self.last_unassigned_read = line
        if len(self.unassigned_reads) < 16:
            key = parse_unassigned_read(line)
            self.unassigned_reads[key] = self.unassigned_reads.get(key, 0) + 1

    def record(self, time_, cpu, address, value, size, region):
        if cpu < 0:
            self.device_initiated += 1
            return
        key = (region, address, size)
        register = self.registers.get(key)
        if register is None:
            register = self.registers[key] = Register(region, address, size)
        register.add(time_, value)
        entry = classify(address, size)
        if entry is not None and entry.firmware:
            return
        last = self.segments[-1] if self.segments else None
        if last is not None and (last.address, last.value, last.size) == (address, value, size):
            last.count += 1
            last.last = time_
        elif len(self.segments) < self.SEGMENT_LIMIT:
            self.segments.append(Segment(address, value, size, time_))
        else:
            self.segments_cut = True

    def steps(self):
        """Each segment's step. The delay port serves two: one or two writes
        right after a CMOS index or data store let the CMOS settle; anything
        else is the EC's status polling."""
        previous = None
        for segment in self.segments:
            entry = classify(segment.address, segment.size)
            segment.step = entry.step if entry is not None else "NOT ALLOWED"
            if segment.address == IO_DELAY_PORT and entry is not None:
                after_cmos = previous is not None and previous.address in CMOS_PORTS
                segment.step = "CMOS" if after_cmos and segment.count <= 2 else "EC waits"
            previous = segment
        return self.segments

    def phases(self):
        """Runs of segments of one step: [step, writes, first, last, EC polls per wait]."""
        result = []
        for segment in self.steps():
            if result and result[-1][0] == segment.step:
                phase = result[-1]
                phase[1] += segment.count
                phase[3] = segment.last
            else:
                phase = [segment.step, segment.count, segment.first, segment.last, []]
                result.append(phase)
            if segment.step == "EC waits":
                phase[4].append(segment.count)
        return result


def read_trace(path, deadline):
    """Streams the trace once. A dead EC makes about a million identical
    delay-port lines, so a line that repeats the previous one's fields is
    not parsed again. Reading stops at the deadline."""
    window = Window()
    lines = 0
    state = "before"
    recent = ""
    previous_fields = None
    fields = None
    with open(path, encoding="ascii", errors="replace") as trace:
        for line in trace:
            lines += 1
            if lines % 65536 == 0 and time.monotonic() > deadline:
                window.cut_at_deadline = True
                break
            at = line.find(_TRACE_EVENT)
            if at < 0:
                if state == "inside":
                    if line.startswith(_UNASSIGNED_READ):
                        window.unassigned_read(line)
                    else:
                        match = _UNASSIGNED_WRITE.match(line)
                        if match is not None:
                            window.record(window.last_time, 0, int(match.group(1), 16), None, int(match.group(2)),
                                          NO_DEVICE)
                continue
            rest = line[at + len(_TRACE_EVENT):]
            if rest != previous_fields:
                match = _TRACE_FIELDS.match(rest)
                if match is None:
                    continue
                previous_fields = rest
                fields = (int(match.group(1)), int(match.group(2), 16), int(match.group(3), 16),
                          int(match.group(4)), match.group(5))
            cpu, address, value, size, region = fields
            time_ = float(line[line.index("@") + 1:at])
            window.last_time = time_
            serial_data = region == "serial" and address == SERIAL_DATA_PORT
            character = chr(value & 0xFF) if serial_data else ""
            if state == "before":
                if serial_data:
                    recent = (recent + character)[-len(BEGIN):]
                    if recent == BEGIN:
                        window.found_begin = True
                        state = "marker line"
            elif state == "marker line":
                if character == "\n":
                    window.start = time_
                    state = "inside"
            elif state == "inside":
                if serial_data:
                    window.end = time_
                    window.following_text = character
                    state = "after"
                else:
                    window.record(time_, cpu, address, value, size, region)
            else:
                if serial_data:
                    if character == "\n":
                        break
                    window.following_text += character
    return window


def hex_address(address):
    return f"0x{address:X}" if address >= 0x10000 else f"port 0x{address:X}"


def print_summary(window):
    print("== BoardDxe on q35: stores in QEMU's write trace ==")
    if not window.found_begin:
        print("  the begin marker never reached the serial port: no window to measure")
        return
    if window.start is None:
        print("  the begin marker's line did not end: no window to measure")
        return
    base = window.start
    if window.end is not None:
        print(f"  window: {(window.end - base) * 1000:.1f} ms, from the end of the '{BEGIN}' line to the next "
              f"console output ({window.following_text.strip()!r})")
    else:
        last = window.last_time if window.last_time is not None else base
        print(f"  window: open, {(last - base) * 1000:.1f} ms from the '{BEGIN}' line to the last traced store "
              f"(the shell never printed the load line)")

    def ms(value):
        return f"{(value - base) * 1000:9.1f}"

    print(f"  {'region':<16} {'address':<16} {'w':>1} {'writes':>8} {'first ms':>9} {'last ms':>9}  "
          f"{'values':<14} allowed as")
    for register in sorted(window.registers.values(), key=lambda r: (r.first, r.address)):
        entry = classify(register.address, register.size)
        verdict = f"{entry.step}: {entry.what}" if entry is not None else "NOT ALLOWED"
        values = ",".join(f"{v:x}" for v in register.values) if register.values else "?"
        # QEMU's root I/O region takes the ports no device decodes.
        region = NO_DEVICE if register.region == "io" else register.region
        print(f"  {region:<16} {hex_address(register.address):<16} {register.size:>1} {register.count:>8} "
              f"{ms(register.first)} {ms(register.last)}  {values:<14} {verdict}")
    if window.device_initiated:
        print(f"  (and {window.device_initiated} stores no processor made: device DMA or MSI)")
    if window.cut_at_deadline:
        print("  (the trace was read only in part: the time bound ran out)")
    if window.unassigned_read_count:
        listed = ", ".join(f"0x{address:X}/{size} x{count}"
                           for (address, size), count in window.unassigned_reads.items())
        last, _ = parse_unassigned_read(window.last_unassigned_read)
        print(f"  loads where no device answers: {window.unassigned_read_count}; the first addresses: {listed}; "
              f"the last: 0x{last:X}")

    phases = window.phases()
    print("  the driver's steps in order (times in ms from the window's start; firmware stores left out):")
    previous_end = base
    for step, writes, first, last, polls in phases:
        if first - previous_end > 0.1:
            print(f"    {'':<16} {'':>8}          {ms(previous_end)} .. {ms(first)}  "
                  f"{(first - previous_end) * 1000:8.1f} ms without a store")
        detail = f"  polls per wait: {', '.join(str(p) for p in polls)}" if polls else ""
        print(f"    {step:<16} {writes:>8} writes  {ms(first)} .. {ms(last)}  {(last - first) * 1000:8.1f} ms{detail}")
        previous_end = last
    closing = window.end if window.end is not None else window.last_time
    if closing is not None and closing - previous_end > 0.1:
        print(f"    {'':<16} {'':>8}          {ms(previous_end)} .. {ms(closing)}  "
              f"{(closing - previous_end) * 1000:8.1f} ms without a store, to the window's end")
    totals = {}
    for step, writes, first, last, _ in phases:
        total = totals.setdefault(step, [0, 0.0])
        total[0] += writes
        total[1] += last - first
    print("  per step: " + "; ".join(f"{step} {writes} writes, {span * 1000:.1f} ms"
                                     for step, (writes, span) in totals.items()))
    if window.segments:
        folded = [f"{seg.address:x}<-" + (f"{seg.value:x}" if seg.value is not None else "?")
                  + (f"/{seg.size}" if seg.size != 1 else "")
                  + (f" x{seg.count}" if seg.count > 1 else "") for seg in window.segments[:120]]
        more = " ..." if len(window.segments) > 120 or window.segments_cut else ""
        print("  the driver's stores in order: " + " ".join(folded) + more)


def disallowed_stores(window):
    return [r for r in window.registers.values() if classify(r.address, r.size) is None]


# ---------------------------------------------------------------- the console

_ESCAPE = re.compile(r"\x1b\[([0-9;=?]*)([A-Za-z])")


def console_lines(path):
    try:
        with open(path, encoding="latin-1", newline="") as serial:
            text = serial.read()
    except OSError:
        return []
    # Cursor positioning starts a new line as far as a reader is concerned.
    text = _ESCAPE.sub(lambda m: "\n" if m.group(2) == "H" else "", text)
    return [line for line in re.split(r"\r\n|\n|\r", text) if line.strip()]


# ---------------------------------------------------------------- the monitor

class Monitor:
    def __init__(self, path, timeout=5.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self._read()

    def _read(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode("latin-1")

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        reply = _ESCAPE.sub("", self._read())
        lines = reply.replace("\r", "").split("\n")
        # The monitor echoes the command line first and ends with its prompt.
        return "\n".join(line for line in lines[1:] if line != "(qemu) ")

    def close(self):
        self.sock.close()


# ---------------------------------------------------------------- the image

def relocation_sites(image):
    """RVAs of the image's 64-bit base relocations."""
    sites = []
    for section in image.sections:
        if section.name != ".reloc":
            continue
        raw = section.raw
        offset = 0
        while offset + 8 <= len(raw):
            page, block_size = struct.unpack_from("<II", raw, offset)
            if block_size < 8:
                break
            for index in range(8, block_size, 2):
                (entry,) = struct.unpack_from("<H", raw, offset + index)
                if entry >> 12 == 10:
                    sites.append(page + (entry & 0xFFF))
            offset += block_size
    return sites


class DriverImage:
    def __init__(self, image_path, map_path, undname):
        with open(image_path, "rb") as file:
            data = file.read()
        self.pe = pe_image.PeImage(data)
        (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
        (self.size,) = struct.unpack_from("<I", data, pe_offset + 24 + 56)
        self.preferred_base = self.pe.image_base
        self.relocations = relocation_sites(self.pe)
        self.text = next(s for s in self.pe.sections if s.is_code)
        self.map = link_map.LinkMap.load(map_path)
        self.functions = self.map.functions()
        all_names = [name for _, _, names in self.functions for name in names]
        self.readable = readable.readable_names(all_names, undname)

    def text_rva(self):
        return self.text.address - self.preferred_base

    def function_at(self, rva):
        address = self.preferred_base + rva
        for start, end, names in self.functions:
            if start <= address < end:
                return self.readable.get(names[0], names[0]), address - start
        return None, None

    def describe(self, rva):
        name, offset = self.function_at(rva)
        return f"{name}+0x{offset:x}" if name is not None else "(no function)"

    def search_pattern(self):
        """A run of code no relocation touches, and its offset in .text."""
        touched = set()
        for site in self.relocations:
            touched.update(range(site, site + 8))
        start = self.text_rva()
        raw = self.text.raw
        for offset in range(0, len(raw) - 64, 16):
            if not any(start + offset + i in touched for i in range(64)):
                return raw[offset:offset + 64], offset
        return raw[:64], 0

    def matches_loaded(self, memory, base):
        """Whether memory (the image's span read at base) holds this image placed at base."""
        delta = (base - self.preferred_base) & 0xFFFFFFFFFFFFFFFF
        for section in self.pe.sections:
            if section.name == ".reloc" or not section.raw:
                continue
            rva = section.address - self.preferred_base
            expected = bytearray(section.raw)
            for site in self.relocations:
                if rva <= site and site + 8 <= rva + len(expected):
                    (value,) = struct.unpack_from("<Q", expected, site - rva)
                    struct.pack_into("<Q", expected, site - rva, (value + delta) & 0xFFFFFFFFFFFFFFFF)
            if memory[rva:rva + len(expected)] != bytes(expected):
                return False
        return True

    def is_return_address(self, rva):
        """Whether the bytes before rva end in a call instruction (direct, or
        indirect through a register or memory operand)."""
        start = self.text_rva()
        raw = self.text.raw
        at = rva - start
        if at < 7 or at > len(raw):
            return False
        if raw[at - 5] == 0xE8:
            return True
        for length in (2, 3, 4, 6, 7):
            opcode, modrm = raw[at - length], raw[at - length + 1]
            if opcode == 0xFF and (modrm >> 3) & 7 == 2:
                return True
        return False


def find_image_in_memory(monitor, driver, work, ram_size, deadline):
    """The driver's load address, found by its code in guest memory (the shell
    prints it only once the driver returns)."""
    pattern, offset = driver.search_pattern()
    text_rva = driver.text_rva()
    chunk = 32 << 20
    # Relative to QEMU's folder: the monitor would read a leading '/' as a division.
    dump_name = "memory.bin"
    dump = os.path.join(work, dump_name)
    top = ram_size
    while top > 0 and time.monotonic() < deadline:
        start = max(0, top - chunk)
        length = min(chunk + len(pattern), ram_size - start)
        reply = monitor.command(f"pmemsave 0x{start:x} 0x{length:x} {dump_name}")
        if not os.path.exists(dump):
            raise OSError(f"pmemsave wrote nothing: {reply.strip()}")
        with open(dump, "rb") as file:
            data = file.read()
        at = data.find(pattern)
        while at >= 0:
            base = start + at - offset - text_rva
            if base % 0x1000 == 0 and base >= 0:
                monitor.command(f"pmemsave 0x{base:x} 0x{driver.size:x} {dump_name}")
                with open(dump, "rb") as file:
                    loaded = file.read()
                if driver.matches_loaded(loaded, base):
                    os.remove(dump)
                    return base
            at = data.find(pattern, at + 1)
        top = start
    if os.path.exists(dump):
        os.remove(dump)
    return None


def diagnose_hang(monitor_path, driver, base_from_shell, work, deadline):
    print("== where the processor was ==")
    try:
        monitor = Monitor(monitor_path)
    except OSError as error:
        print(f"  the QEMU monitor did not answer: {error}")
        return
    try:
        monitor.command("stop")
        registers = monitor.command("info registers")
        rip = re.search(r"RIP=([0-9a-f]{16})", registers)
        rsp = re.search(r"RSP=([0-9a-f]{16})", registers)
        if rip is None or rsp is None:
            print("  info registers gave no RIP/RSP:\n" + registers)
            return
        rip, rsp = int(rip.group(1), 16), int(rsp.group(1), 16)
        base = base_from_shell
        how = "from the shell's load line"
        if base is None:
            base = find_image_in_memory(monitor, driver, work, MEMORY_MIB << 20, deadline)
            how = "found by its code in guest memory"
        if base is None:
            print("  BoardDxe.efi: not found in guest memory (not loaded yet?)")
        else:
            print(f"  BoardDxe.efi loaded at 0x{base:x} ({how}); link map base 0x{driver.preferred_base:x}")

        def place(address):
            if base is not None and base <= address < base + driver.size:
                rva = address - base
                return f"BoardDxe+0x{rva:x} {driver.describe(rva)}"
            return "outside BoardDxe (firmware)"

        print(f"  RIP 0x{rip:x}: {place(rip)}")
        print(f"  RSP 0x{rsp:x}")
        stack_bytes = 4096
        stack_file = os.path.join(work, "stack.bin")
        monitor.command(f"memsave 0x{rsp:x} {stack_bytes} stack.bin")
        try:
            with open(stack_file, "rb") as file:
                stack = file.read()
        except OSError:
            stack = b""
        if base is None:
            return
        found = 0
        for offset in range(0, len(stack) - 7, 8):
            (word,) = struct.unpack_from("<Q", stack, offset)
            if not base + driver.text_rva() <= word < base + driver.text_rva() + len(driver.text.raw):
                continue
            rva = word - base
            kind = "return address" if driver.is_return_address(rva) else "code pointer, no call before it"
            print(f"  [RSP+0x{offset:03x}] 0x{word:x} = BoardDxe+0x{rva:x} {driver.describe(rva)} ({kind})")
            found += 1
        if found == 0:
            print(f"  no word in the {stack_bytes} bytes above RSP points into BoardDxe's code")
    except (OSError, socket.timeout) as error:
        print(f"  the QEMU monitor failed: {error}")
    finally:
        monitor.close()


# ---------------------------------------------------------------- the run

def find_ovmf(ovmf_dir):
    names = ("OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd")
    candidates = [ovmf_dir] if ovmf_dir else ["/usr/share/OVMF"]
    if not ovmf_dir:
        try:
            listed = subprocess.run(["dpkg", "-L", "ovmf"], capture_output=True, text=True, check=False).stdout
            candidates += sorted({os.path.dirname(p) for p in listed.split() if p.endswith(names[0])})
        except OSError:
            pass
    for directory in candidates:
        paths = [os.path.join(directory, name) for name in names]
        if all(os.path.isfile(p) for p in paths):
            return paths
    return None


def serial_text(path):
    try:
        with open(path, encoding="latin-1", newline="") as serial:
            return serial.read()
    except OSError:
        return ""


def run_machine(command, work, serial_path, trace_path, started):
    """Runs QEMU in the work folder until it powers off or a bound runs out;
    returns (process, why it was stopped or None)."""
    with open(os.path.join(work, "qemu.out"), "wb") as output:
        process = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT)
    begin_seen = check_seen = None
    while True:
        if process.poll() is not None:
            return process, None
        now = time.monotonic()
        text = serial_text(serial_path)
        if begin_seen is None and BEGIN + "\r\n" in text:
            begin_seen = now
        if check_seen is None and CHECK + "\r\n" in text:
            check_seen = now
        if begin_seen is not None and LOADED not in text and now - begin_seen > LOAD_BOUND:
            return process, f"the driver did not return within {LOAD_BOUND:.0f} s of the load command"
        if check_seen is not None and "tsc-check:" not in text and now - check_seen > CHECK_BOUND:
            return process, f"tsc_check gave no result within {CHECK_BOUND:.0f} s"
        if os.path.exists(trace_path) and os.path.getsize(trace_path) > TRACE_LIMIT:
            return process, f"the write trace grew past {TRACE_LIMIT >> 20} MiB"
        if now - started > MACHINE_BOUND:
            return process, f"the machine did not power off within {MACHINE_BOUND:.0f} s"
        time.sleep(0.25)


def stop_machine(process, monitor_path, work):
    if process.poll() is None:
        try:
            monitor = Monitor(monitor_path, timeout=2.0)
            monitor.sock.sendall(b"quit\n")
            monitor.close()
        except OSError:
            pass
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    try:
        with open(os.path.join(work, "qemu.out"), encoding="latin-1") as output:
            return process.returncode, output.read()
    except OSError:
        return process.returncode, ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--checker", required=True)
    parser.add_argument("--undname")
    parser.add_argument("--work-dir")
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--ovmf-dir")
    parser.add_argument("--keep", action="store_true",
                        help="keep the work folder after a pass, and a failed run's trace whatever its size")
    args = parser.parse_args()
    status, measurement_only = run_once(args)
    # The 1 ms PIT window and the checker's Stall both run on the host's
    # clock: a host that preempts the emulated processor inside the window
    # skews one measurement (seen: -5.3 % and -8 % among a dozen runs). More
    # runs tell such outliers from a fault, which fails every one.
    for _ in range(MEASUREMENT_RERUNS):
        if status == 0 or not measurement_only:
            break
        print("== the figures disagree and nothing else failed: running the machine once more ==")
        status, measurement_only = run_once(args)
    return status


def run_once(args):
    """One run of the machine. Returns the exit status and whether the TSC
    band was the only problem."""
    started = time.monotonic()

    for path in (args.image, args.map, args.checker):
        if not os.path.isfile(path):
            print(f"FAIL: {path} is missing (not built?)")
            return 1, False
    qemu = shutil.which(args.qemu)
    ovmf = find_ovmf(args.ovmf_dir)
    if qemu is None or ovmf is None:
        print("FAIL: needs qemu-system-x86_64 and OVMF's 4M images (Debian packages qemu-system-x86, ovmf)")
        return 1, False
    driver = DriverImage(args.image, args.map, args.undname)

    # A given work folder holds the last run only: a failed run's trace can be large.
    if args.work_dir:
        work = os.path.join(args.work_dir, "last-run")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
    else:
        work = tempfile.mkdtemp(prefix="boarddxe-ovmf-")
    # A unix socket path must stay short: the monitor's lives in the system's temporary folder.
    socket_dir = tempfile.mkdtemp(prefix="bdx-mon-")
    monitor_path = os.path.join(socket_dir, "monitor.sock")
    folder = os.path.join(work, "fat")
    os.makedirs(folder)
    shutil.copyfile(args.image, os.path.join(folder, "BoardDxe.efi"))
    shutil.copyfile(args.checker, os.path.join(folder, "tsc_check.efi"))
    with open(os.path.join(folder, "startup.nsh"), "w", newline="\r\n") as script:
        script.write(STARTUP_SCRIPT)
    variables = os.path.join(work, "OVMF_VARS_4M.fd")
    shutil.copyfile(ovmf[1], variables)
    serial_path = os.path.join(work, "serial.log")
    trace_path = os.path.join(work, "trace.log")

    command = [qemu, "-machine", "q35", "-accel", "tcg", "-m", str(MEMORY_MIB), "-nographic", "-nic", "none",
               "-no-reboot",
               "-drive", f"if=pflash,format=raw,readonly=on,file={ovmf[0]}",
               "-drive", f"if=pflash,format=raw,file={variables}",
               "-drive", f"file=fat:rw:{folder},format=raw,media=disk",
               "-serial", f"file:{serial_path}",
               "-monitor", f"unix:{monitor_path},server=on,wait=off",
               "-msg", "timestamp=on", "-trace", "memory_region_ops_write", "-d", "guest_errors",
               "-D", trace_path]
    print(f"work folder: {work}")
    process, stalled = run_machine(command, work, serial_path, trace_path, started)
    machine_seconds = time.monotonic() - started

    text = serial_text(serial_path)
    loaded = re.search(r"Image '[^']*BoardDxe\.efi' loaded at ([0-9A-Fa-f]+) - ([^\r\n]*)", text)
    base_from_shell = int(loaded.group(1), 16) if loaded else None
    if stalled is not None:
        diagnose_hang(monitor_path, driver, base_from_shell, work, started + TOTAL_BOUND - 12)
    code, qemu_output = stop_machine(process, monitor_path, work)
    shutil.rmtree(socket_dir, ignore_errors=True)

    window = read_trace(trace_path, started + TOTAL_BOUND - 5) if os.path.exists(trace_path) else Window()
    print_summary(window)

    problems = []
    band_problems = 0
    if stalled is not None:
        problems.append(stalled)
    elif code != 0:
        problems.append(f"QEMU exited with status {code}: {qemu_output.strip()[-400:]}")
    status = re.search(LOADED + r" (\S+)", text)
    if loaded is None:
        problems.append("the shell printed no load line for BoardDxe.efi")
    else:
        print(f"load: BoardDxe.efi at 0x{base_from_shell:x}, {loaded.group(2).strip()}")
        if loaded.group(2).strip() != "Success":
            problems.append(f"load reported {loaded.group(2).strip()}")
    if status is not None:
        print(f"load status (%lasterror%): {status.group(1)}")
        if status.group(1).lower() not in ("0x0", "0"):
            problems.append(f"load's status is {status.group(1)}")
    elif loaded is not None:
        problems.append("the shell printed no status after load")
    checked = re.search(CHECKED + r" (\S+)", text)
    if checked is not None:
        print(f"tsc_check status (%lasterror%): {checked.group(1)}")
    result = re.search(r"tsc-check: (table (\d+) measured (\d+)|no table)", text)
    if result is None:
        if stalled is None:
            problems.append("tsc_check printed no result")
    elif result.group(2) is None:
        problems.append("tsc_check found no TSC frequency table")
    else:
        table, measured = int(result.group(2)), int(result.group(3))
        difference = (table - measured) / measured if measured else float("inf")
        print(f"TSC: table {table} Hz, tsc_check {measured} Hz, table {difference * 100:+.2f} %")
        if measured == 0 or abs(difference) > TSC_TOLERANCE:
            band_problems += 1
            problems.append(f"the table and tsc_check differ by {difference * 100:+.2f} % "
                            f"(allowed {TSC_TOLERANCE * 100:.0f} %)")
    if window.start is None:
        problems.append("the write trace has no window for the driver")
    if window.cut_at_deadline:
        problems.append("the write trace could not be read within the time bound")
    for register in disallowed_stores(window):
        problems.append(f"store not on the allow-list: {register.count} x {hex_address(register.address)} "
                        f"size {register.size} ({register.region})")

    elapsed = time.monotonic() - started
    print(f"wall time: {elapsed:.1f} s (machine {machine_seconds:.1f} s)")
    if problems:
        print("== last console lines ==")
        for line in console_lines(serial_path)[-40:]:
            print("  " + line)
        for problem in problems:
            print(f"FAIL: {problem}")
        # A hung firmware's read storm can leave most of a gigabyte; the summary above says what it held.
        if os.path.exists(trace_path) and os.path.getsize(trace_path) > KEPT_TRACE_LIMIT and not args.keep:
            os.remove(trace_path)
        print(f"(kept: {work})")
        return 1, measured_only(problems, band_problems)
    if args.keep:
        print(f"(kept: {work})")
    else:
        shutil.rmtree(work, ignore_errors=True)
    print("PASS")
    return 0, False


def measured_only(problems, band_problems):
    return band_problems > 0 and len(problems) == band_problems


if __name__ == "__main__":
    sys.exit(main())

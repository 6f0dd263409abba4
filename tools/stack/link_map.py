"""Parses the map lld-link writes with /map: where every function and every
named table of the image starts, and where the image is entered."""

import re

_SECTION = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+([0-9a-fA-F]+)H\s+(\S+)\s+(\w+)\s*$")
_SYMBOL = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{8,16})\s+(\S.*?)\s*$")
_ENTRY = re.compile(r"^\s*entry point at\s+([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s*$")


class MapError(Exception):
    pass


class Symbol:
    def __init__(self, name, address, section, is_code):
        self.name = name
        self.address = address
        self.section = section
        self.is_code = is_code


class LinkMap:
    def __init__(self, text):
        self.symbols = []
        self.section_ends = {}  # section number -> end address, where a symbol shows its base
        lengths = {}
        code_sections = set()
        entry = None
        offsets = {}
        for line in text.splitlines():
            match = _SECTION.match(line)
            if match:
                number = int(match.group(1), 16)
                end = int(match.group(2), 16) + int(match.group(3), 16)
                lengths[number] = max(lengths.get(number, 0), end)
                if match.group(5) == "CODE":
                    code_sections.add(number)
                continue
            match = _SYMBOL.match(line)
            if match:
                number = int(match.group(1), 16)
                offset = int(match.group(2), 16)
                address = int(match.group(4), 16)
                offsets.setdefault(number, address - offset)
                self.symbols.append(Symbol(match.group(3), address, number, number in code_sections))
                continue
            match = _ENTRY.match(line)
            if match:
                entry = (int(match.group(1), 16), int(match.group(2), 16))
        if not self.symbols:
            raise MapError("the map names no symbols")
        for number, base in offsets.items():
            if number in lengths:
                self.section_ends[number] = base + lengths[number]
        self.entry_address = None
        if entry is not None and entry[0] in offsets:
            self.entry_address = offsets[entry[0]] + entry[1]

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8", errors="replace") as file:
            return cls(file.read())

    def functions(self):
        """(start, end, names) of each function: code symbols at one address
        (identical code folded together) are one function, which ends where the
        next one starts or at the end of its section."""
        by_address = {}
        section_of = {}
        for symbol in self.symbols:
            if symbol.is_code:
                by_address.setdefault(symbol.address, []).append(symbol.name)
                section_of[symbol.address] = symbol.section
        starts = sorted(by_address)
        result = []
        for index, start in enumerate(starts):
            section = section_of[start]
            if index + 1 < len(starts) and section_of[starts[index + 1]] == section:
                end = starts[index + 1]
            else:
                end = self.section_ends.get(section, start)
            result.append((start, end, by_address[start]))
        return result

    def data_symbols(self):
        """(address, end, name) of each symbol outside code; it ends where the next one starts."""
        data = sorted((s for s in self.symbols if not s.is_code), key=lambda s: s.address)
        result = []
        for index, symbol in enumerate(data):
            if index + 1 < len(data) and data[index + 1].section == symbol.section:
                end = data[index + 1].address
            else:
                end = self.section_ends.get(symbol.section, symbol.address)
            result.append((symbol.address, end, symbol.name))
        return result

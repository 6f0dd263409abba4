"""Reads the sections of a linked PE/COFF image, so that tables of pointers and
jump tables can be read at their virtual addresses."""

import struct


class ImageError(Exception):
    pass


class PeImage:
    def __init__(self, data):
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise ImageError("not a PE image (no MZ header)")
        (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe_offset:pe_offset + 4] != b"PE\0\0":
            raise ImageError("not a PE image (no PE signature)")
        coff = pe_offset + 4
        _, section_count, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, coff)
        optional = coff + 20
        (magic,) = struct.unpack_from("<H", data, optional)
        if magic == 0x20B:
            (self.image_base,) = struct.unpack_from("<Q", data, optional + 24)
            self.pointer_size = 8
        elif magic == 0x10B:
            (self.image_base,) = struct.unpack_from("<I", data, optional + 28)
            self.pointer_size = 4
        else:
            raise ImageError(f"unknown optional-header magic 0x{magic:X}")
        self.sections = []
        table = optional + optional_size
        for index in range(section_count):
            entry = table + 40 * index
            name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
            virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, entry + 8)
            (characteristics,) = struct.unpack_from("<I", data, entry + 36)
            raw = data[raw_offset:raw_offset + min(raw_size, virtual_size)]
            self.sections.append(Section(name, self.image_base + rva, virtual_size, raw, characteristics))

    @classmethod
    def load(cls, path):
        with open(path, "rb") as file:
            return cls(file.read())

    def read(self, address, size):
        """The bytes at a virtual address; bytes past a section's raw data read as zero."""
        for section in self.sections:
            if section.address <= address and address + size <= section.address + section.size:
                start = address - section.address
                chunk = section.raw[start:start + size]
                return chunk + bytes(size - len(chunk))
        raise ImageError(f"address 0x{address:X} is not inside a section of the image")

    def data_sections(self):
        """Sections that hold initialised data rather than code."""
        return [s for s in self.sections if not s.is_code and s.name != ".reloc"]


class Section:
    CODE = 0x20

    def __init__(self, name, address, size, raw, characteristics):
        self.name = name
        self.address = address
        self.size = size
        self.raw = raw
        self.is_code = bool(characteristics & self.CODE)


class MemoryReader:
    """Reads little-endian words from an image or, in tests, from a dict of bytes."""

    def __init__(self, read_bytes, pointer_size):
        self._read = read_bytes
        self.pointer_size = pointer_size

    def int32(self, address):
        return struct.unpack("<i", self._read(address, 4))[0]

    def uint32(self, address):
        return struct.unpack("<I", self._read(address, 4))[0]

    def pointer(self, address):
        fmt = "<Q" if self.pointer_size == 8 else "<I"
        return struct.unpack(fmt, self._read(address, self.pointer_size))[0]

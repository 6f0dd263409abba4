"""Parses llvm-objdump -d --no-show-raw-insn output (AT&T syntax) into
instructions: address, mnemonic, operands and the disassembler's comment."""

import re

_LINE = re.compile(r"^\s*([0-9a-fA-F]+):(.*)$")
_SYMBOLIC = re.compile(r"\s*<[^>]*>")
_PREFIXES = {"rep", "repe", "repz", "repne", "repnz", "lock", "notrack", "data16", "data32", "addr32",
             "cs", "ds", "es", "fs", "gs", "ss"}


class Instruction:
    def __init__(self, address, mnemonic, operands, comment=""):
        self.address = address
        self.mnemonic = mnemonic
        self.operands = operands
        self.comment = comment

    def __repr__(self):
        return f"{self.address:x}: {self.mnemonic} {', '.join(self.operands)}"


def split_operands(text):
    """AT&T operands, split at the commas outside parentheses."""
    operands = []
    depth = 0
    current = ""
    for character in text:
        if character == "(":
            depth += 1
        elif character == ")":
            depth -= 1
        if character == "," and depth == 0:
            operands.append(current.strip())
            current = ""
        else:
            current += character
    if current.strip():
        operands.append(current.strip())
    return operands


def parse_line(line):
    match = _LINE.match(line)
    if not match:
        return None
    body = match.group(2)
    if "\t" in body:  # the instruction follows the first tab, after any raw bytes
        body = body.split("\t", 1)[1]
    comment = ""
    if "#" in body:
        body, comment = body.split("#", 1)
        comment = comment.strip()
    body = _SYMBOLIC.sub("", body).strip()
    if not body:
        return None
    words = body.split(None, 1)
    mnemonic = words[0]
    rest = words[1] if len(words) > 1 else ""
    while mnemonic in _PREFIXES and rest:
        words = rest.split(None, 1)
        mnemonic = words[0]
        rest = words[1] if len(words) > 1 else ""
    return Instruction(int(match.group(1), 16), mnemonic, split_operands(rest), comment)


def parse_objdump(text):
    """The instructions of a disassembly listing, in address order."""
    instructions = []
    for line in text.splitlines():
        instruction = parse_line(line)
        if instruction is not None:
            instructions.append(instruction)
    instructions.sort(key=lambda i: i.address)
    return instructions

"""What one function does to the stack, read from its instructions: the
deepest its own frame gets, and at which depth it calls or jumps to whom.

Depths count bytes below the function's return address. They are followed
through the function's control flow (jumps, switch tables), so pushes of
arguments before a call, epilogues in the middle of a function and frame
pointers all come out right; where paths meet, the deeper one counts."""

import re

_DISPLACEMENT = re.compile(r"^(-?(?:0x[0-9a-fA-F]+|\d+))?\((%\w+)\)$")
_ADDRESS = re.compile(r"0x([0-9a-fA-F]+)")
_MAX_DEPTH = 1 << 20


class Arch:
    def __init__(self, name, word, sp, fp):
        self.name = name
        self.word = word
        self.sp = sp
        self.fp = fp


ARCHES = {"x64": Arch("x64", 8, "%rsp", "%rbp"), "ia32": Arch("ia32", 4, "%esp", "%ebp")}


class Function:
    def __init__(self, start, end, names):
        self.start = start
        self.end = end
        self.names = names
        self.instructions = []  # only code: jump tables behind the code are cut off


class FrameFacts:
    def __init__(self):
        self.frame = 0
        self.calls = []         # (depth, target address): direct calls
        self.tail_calls = []    # (depth, target address): direct jumps into another function
        self.indirect = []      # (depth, instruction address, is_jump): calls through a pointer
        self.switch_count = 0   # indirect jumps through the function's own switch tables
        self.taken = set()      # addresses the code puts into registers or memory
        self.problems = []


def parse_int(text):
    return int(text, 0) if text else 0


def immediate(operand):
    if operand.startswith("$"):
        try:
            return parse_int(operand[1:])
        except ValueError:
            return None
    return None


def is_call(mnemonic):
    return mnemonic in ("call", "callq", "calll")


def is_jump(mnemonic):
    return mnemonic in ("jmp", "jmpq", "jmpl")


def is_conditional_jump(mnemonic):
    return (mnemonic.startswith("j") and not is_jump(mnemonic)) or mnemonic.startswith("loop")


def is_return(mnemonic):
    return mnemonic.startswith("ret") or mnemonic.startswith("lret")


def direct_target(instruction):
    """The address of a direct call or jump, None for one through a pointer."""
    if not instruction.operands or instruction.operands[0].startswith("*"):
        return None
    match = _ADDRESS.match(instruction.operands[0])
    return int(match.group(1), 16) if match else None


def rip_target(instruction):
    """The address a rip-relative operand names, from the disassembler's comment."""
    if "(%rip)" not in " ".join(instruction.operands):
        return None
    match = _ADDRESS.match(instruction.comment)
    return int(match.group(1), 16) if match else None


class SwitchTables:
    """The jump tables of a function's switch statements and the case labels they hold."""

    def __init__(self):
        self.jumps = set()   # addresses of the indirect jumps that go through a table
        self.bases = []      # (base, kind) with kind "relative32" (x64) or "absolute32" (IA-32)


def find_switch_tables(function, arch):
    """Recognises the compiler's switch dispatch: on x64 a table of 32-bit
    offsets from a base loaded with lea (movslq (base,index,4), r; addq base, r;
    jmpq *r), on IA-32 a table of absolute addresses (jmpl *table(,index,4))."""
    tables = SwitchTables()
    instructions = function.instructions
    for index, instruction in enumerate(instructions):
        if not is_jump(instruction.mnemonic) or not instruction.operands:
            continue
        operand = instruction.operands[0]
        if not operand.startswith("*"):
            continue
        absolute = re.match(r"^\*(0x[0-9a-fA-F]+|\d+)\(,%\w+,4\)$", operand)
        if absolute and arch.word == 4:
            tables.jumps.add(instruction.address)
            tables.bases.append((parse_int(absolute.group(1)), "absolute32"))
            continue
        register = operand[1:]
        if index < 2 or not register.startswith("%"):
            continue
        add, load = instructions[index - 1], instructions[index - 2]
        if not (add.mnemonic.startswith("add") and len(add.operands) == 2 and add.operands[1] == register):
            continue
        base_register = add.operands[0]
        if not (load.mnemonic.startswith("movs") and load.operands and
                load.operands[0].startswith(f"({base_register},") and load.operands[0].endswith(",4)")):
            continue
        for earlier in reversed(instructions[:index]):
            if earlier.mnemonic.startswith("lea") and earlier.operands[-1:] == [base_register]:
                base = rip_target(earlier)
                if base is not None and function.start < base < function.end:
                    tables.jumps.add(instruction.address)
                    tables.bases.append((base, "relative32"))
                break
    return tables


def cut_code(function, tables):
    """Drops what the disassembler decoded from the tables behind the code."""
    inside = [base for base, kind in tables.bases if function.start < base < function.end]
    if inside:
        code_end = min(inside)
        function.instructions = [i for i in function.instructions if i.address < code_end]
        return code_end
    return function.end


def case_labels(function, tables, code_end, memory):
    """Every case label of every table: entries are read until one does not
    lead into the function's code (the table has ended)."""
    starts = {i.address for i in function.instructions}
    bases = sorted(base for base, _ in tables.bases)
    labels = set()
    for base, kind in tables.bases:
        following = [b for b in bases if b > base]
        limit = following[0] if following else (function.end if base < function.end else base + 4 * 1024)
        address = base
        while address + 4 <= limit:
            try:
                target = base + memory.int32(address) if kind == "relative32" else memory.uint32(address)
            except Exception:  # past the image: the table has ended
                break
            if target not in starts or not function.start <= target < code_end:
                break
            labels.add(target)
            address += 4
    return labels


class _State:
    __slots__ = ("depth", "frame_pointer")

    def __init__(self, depth, frame_pointer):
        self.depth = depth
        self.frame_pointer = frame_pointer  # depth at which the frame pointer points, if known


def _step(instruction, state, arch, problems):
    """The state after one instruction."""
    mnemonic = instruction.mnemonic
    operands = instruction.operands
    depth = state.depth
    frame_pointer = state.frame_pointer
    destination = operands[-1] if operands else None

    def unknown(why):
        problems.append(f"{why} at 0x{instruction.address:x}: {mnemonic} {', '.join(operands)}")

    if mnemonic.startswith("push"):
        depth += 2 if mnemonic == "pushw" else arch.word
    elif mnemonic.startswith("pop"):
        depth -= 2 if mnemonic == "popw" else arch.word
        if destination == arch.fp:
            frame_pointer = None
    elif mnemonic.startswith("leave"):
        if frame_pointer is None:
            unknown("leave without a known frame pointer")
        else:
            depth = frame_pointer - arch.word
        frame_pointer = None
    elif destination == arch.sp and not is_call(mnemonic) and not is_jump(mnemonic):
        value = immediate(operands[0]) if len(operands) == 2 else None
        source = _DISPLACEMENT.match(operands[0]) if len(operands) == 2 else None
        if mnemonic.startswith("sub") and value is not None:
            depth += value
        elif mnemonic.startswith("add") and value is not None:
            depth -= value
        elif mnemonic.startswith("and") and value is not None and value < 0:
            depth += max(0, -value - arch.word)  # realignment: at worst this much more
        elif mnemonic.startswith("lea") and source and source.group(2) == arch.sp:
            depth -= parse_int(source.group(1))
        elif mnemonic.startswith("lea") and source and source.group(2) == arch.fp and frame_pointer is not None:
            depth = frame_pointer - parse_int(source.group(1))
        elif mnemonic.startswith("mov") and operands[0] == arch.fp and frame_pointer is not None:
            depth = frame_pointer
        else:
            unknown("the stack pointer changes in a way the analysis cannot follow")
    elif destination == arch.fp and not mnemonic.startswith(("cmp", "test")):
        source = _DISPLACEMENT.match(operands[0]) if len(operands) == 2 else None
        if mnemonic.startswith("mov") and operands[0] == arch.sp:
            frame_pointer = depth
        elif mnemonic.startswith("lea") and source and source.group(2) == arch.sp:
            frame_pointer = depth - parse_int(source.group(1))
        else:
            frame_pointer = None  # used as an ordinary register
    elif mnemonic.startswith("xchg") and arch.sp in operands:
        unknown("the stack pointer is exchanged")
    return _State(depth, frame_pointer)


def _successors(index, instruction, function, index_of, switch_labels, tables):
    """Where control goes next inside the function."""
    mnemonic = instruction.mnemonic
    following = [index + 1] if index + 1 < len(function.instructions) else []
    if is_return(mnemonic) or mnemonic in ("int3", "ud2"):
        return []
    if is_jump(mnemonic):
        if instruction.address in tables.jumps:
            return [index_of[label] for label in sorted(switch_labels)]
        target = direct_target(instruction)
        return [index_of[target]] if target in index_of else []
    if is_conditional_jump(mnemonic):
        target = direct_target(instruction)
        return ([index_of[target]] if target in index_of else []) + following
    return following


def analyse_function(function, arch, memory):
    """The FrameFacts of one function, whose instructions are attached."""
    facts = FrameFacts()
    tables = find_switch_tables(function, arch)
    code_end = cut_code(function, tables)
    instructions = function.instructions
    if not instructions or instructions[0].address != function.start:
        facts.problems.append(f"no instruction starts at 0x{function.start:x}")
        return facts
    labels = case_labels(function, tables, code_end, memory)
    facts.switch_count = len(tables.jumps)
    index_of = {instruction.address: index for index, instruction in enumerate(instructions)}

    states = [None] * len(instructions)
    states[0] = _State(0, None)
    pending = [0]
    while pending:
        index = pending.pop()
        instruction = instructions[index]
        after = _step(instruction, states[index], arch, [])
        if after.depth > _MAX_DEPTH:
            facts.problems.append(f"the stack grows without bound in a loop at 0x{instruction.address:x}")
            return facts
        for successor in _successors(index, instruction, function, index_of, labels, tables):
            known = states[successor]
            if known is None:
                states[successor] = _State(after.depth, after.frame_pointer)
            elif after.depth > known.depth or (known.frame_pointer != after.frame_pointer and
                                               known.frame_pointer is not None):
                states[successor] = _State(max(known.depth, after.depth),
                                           known.frame_pointer if known.frame_pointer == after.frame_pointer
                                           else None)
            else:
                continue
            pending.append(successor)

    unreached = [i for i, s in zip(instructions, states) if s is None and i.mnemonic not in ("int3", "nop")]
    if unreached:
        # Code no known path reaches means a way in the analysis does not see.
        facts.problems.append(f"code at 0x{unreached[0].address:x} is reached by no path the analysis can follow")
    for index, instruction in enumerate(instructions):
        state = states[index]
        if state is None:
            continue
        after = _step(instruction, state, arch, facts.problems)
        facts.frame = max(facts.frame, state.depth, after.depth)
        mnemonic = instruction.mnemonic
        target = direct_target(instruction) if (is_call(mnemonic) or is_jump(mnemonic)) else None
        if is_call(mnemonic):
            if target is None:
                facts.indirect.append((state.depth, instruction.address, False))
            else:
                facts.calls.append((state.depth, target))
        elif is_jump(mnemonic) and instruction.address not in tables.jumps:
            if target is None:
                facts.indirect.append((state.depth, instruction.address, True))
            elif target not in index_of:
                if function.start <= target < function.end:
                    facts.problems.append(f"jump into the middle of an instruction at 0x{instruction.address:x}")
                else:
                    facts.tail_calls.append((state.depth, target))
        for operand in instruction.operands:
            value = immediate(operand)
            if value is not None and value > 0:
                facts.taken.add(value)
        if mnemonic.startswith("lea"):
            value = rip_target(instruction)
            if value is not None:
                facts.taken.add(value)
    return facts

#!/usr/bin/env python3
"""Worst-case stack of a target image's entry point and handlers.

usage: stack_usage.py --image IMAGE.efi --map IMAGE.map --description MODULE.stack
                      --objdump LLVM-OBJDUMP [--undname LLVM-UNDNAME] [--check]

Prints 'worst-case stack N bytes (root → ... → deepest)' and a line per root.
Exits 1 when the figure cannot be bounded (recursion, an indirect call the
description does not cover, a stale description) and, with --check, when a
root needs more than the description's budget."""

import argparse
import bisect
import subprocess
import sys

import description as description_file
import disassembly
import frames
import link_map
import names as readable
import pe_image
import stack_analysis


def disassemble(objdump, image, start=None, stop=None):
    command = [objdump, "-d", "--no-show-raw-insn"]
    if start is not None:
        command += [f"--start-address=0x{start:x}", f"--stop-address=0x{stop:x}"]
    result = subprocess.run(command + [image], capture_output=True, text=True, check=True)
    return disassembly.parse_objdump(result.stdout)


def attach_instructions(functions, instructions):
    starts = [f.start for f in functions]
    for instruction in instructions:
        index = bisect.bisect_right(starts, instruction.address) - 1
        if index >= 0 and instruction.address < functions[index].end:
            functions[index].instructions.append(instruction)


def build_analysis(image_path, map_path, description, objdump, undname):
    image = pe_image.PeImage.load(image_path)
    arch = frames.ARCHES["x64" if image.pointer_size == 8 else "ia32"]
    memory = pe_image.MemoryReader(image.read, image.pointer_size)
    linked = link_map.LinkMap.load(map_path)

    def redisassemble(start, stop):
        return disassemble(objdump, image_path, start, stop)

    name_map = readable.readable_names([s.name for s in linked.symbols], undname, "_" if arch.word == 4 else "")
    data_words = []
    for section in image.data_sections():
        for offset in range(0, len(section.raw) - image.pointer_size + 1, image.pointer_size):
            data_words.append(memory.pointer(section.address + offset))
    return analyse_listing(linked, disassemble(objdump, image_path), arch, memory, name_map, description,
                           data_words, redisassemble)


def analyse_listing(linked, instructions, arch, memory, name_map, description, data_words=(), redisassemble=None):
    """The analysis of a disassembly listing against a link map."""
    functions = [frames.Function(start, end, symbol_names) for start, end, symbol_names in linked.functions()]
    attach_instructions(functions, instructions)
    for function in functions:
        # Data behind a function (its switch tables) can throw the listing out of
        # step: such a function is disassembled again from its own start.
        misaligned = not function.instructions or function.instructions[0].address != function.start
        if misaligned and redisassemble is not None:
            function.instructions = [i for i in redisassemble(function.start, function.end)
                                     if function.start <= i.address < function.end]
    return stack_analysis.Analysis(functions, arch, memory, name_map, linked.entry_address, description,
                                   linked.data_symbols(), data_words)


def report(analysis, results, budget, check):
    deepest = max(results, key=lambda r: r.total) if results else None
    failed = bool(analysis.problems) or deepest is None
    lines = []
    if deepest is None:
        lines.append("worst-case stack not determined: no entry point or handler")
    elif failed:
        count = len(analysis.problems)
        lines.append(f"worst-case stack not determined ({count} problem{'s' if count != 1 else ''} below), "
                     f"{deepest.total} bytes on the paths followed ({' → '.join(deepest.path)})")
    else:
        lines.append(f"worst-case stack {deepest.total} bytes ({' → '.join(deepest.path)})")
    for result in results:
        lines.append(f"  {result.name}: {result.total} bytes: {' → '.join(result.path)}")
    for problem in analysis.problems:
        lines.append(f"  problem: {problem}")
    if check and budget is not None:
        for result in results:
            if result.total > budget:
                lines.append(f"  over budget: {result.name} needs {result.total} bytes, the budget is {budget}")
                failed = True
    return lines, failed


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--description", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--undname")
    parser.add_argument("--check", action="store_true", help="fail when a root is over the budget")
    parser.add_argument("--frames", action="store_true", help="also list every function's own frame")
    args = parser.parse_args(argv)
    try:
        module = description_file.Description.load(args.description)
        analysis = build_analysis(args.image, args.map, module, args.objdump, args.undname)
        results = analysis.results()
    except (OSError, subprocess.CalledProcessError, pe_image.ImageError, link_map.MapError,
            description_file.DescriptionError) as error:
        print(f"worst-case stack not determined: {error}")
        return 1
    lines, failed = report(analysis, results, module.budget, args.check)
    if args.check and module.budget is not None:
        lines.insert(1, f"  budget {module.budget} bytes")
    if args.frames:
        for address in sorted(analysis.facts):
            lines.append(f"  frame 0x{address:x} {analysis.display_name(address)}: {analysis.facts[address].frame} bytes")
    print("\n".join(lines))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

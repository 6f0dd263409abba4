#!/usr/bin/env python3
"""Worst-case stack of a target image's entry point and handlers.

usage: stack_usage.py --image IMAGE.efi --map IMAGE.map --description MODULE.stack
                      --objdump LLVM-OBJDUMP [--undname LLVM-UNDNAME] [--check]
                      [--symbols OUT.json]

Prints 'worst-case stack N bytes (root → ... → deepest)' and a line per root.
With --symbols, also writes the image's functions, data symbols and roots with
their figures (RVAs from the preferred base) for the simulator to name code.
Exits 1 when the figure cannot be bounded (recursion, an indirect call the
description does not cover, a stale description) and, with --check, when a
root needs more than the description's budget."""

import argparse
import bisect
import json
import os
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


class Inputs:
    """What the symbols file needs besides the analysis."""

    def __init__(self, image, linked, names):
        self.image = image
        self.map = linked
        self.names = names


def build_analysis(image_path, map_path, description, objdump, undname, keep=None):
    """The analysis of an image; `keep`, a list, receives the parsed image, map and names."""
    image = pe_image.PeImage.load(image_path)
    arch = frames.ARCHES["x64" if image.pointer_size == 8 else "ia32"]
    memory = pe_image.MemoryReader(image.read, image.pointer_size)
    linked = link_map.LinkMap.load(map_path)

    def redisassemble(start, stop):
        return disassemble(objdump, image_path, start, stop)

    name_map = readable.readable_names([s.name for s in linked.symbols], undname, "_" if arch.word == 4 else "")
    if keep is not None:
        keep.append(Inputs(image, linked, name_map))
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


def symbols_document(image_name, pointer_size, preferred_base, linked, names, analysis, results):
    """The symbols file's content: every function and data symbol of the map and
    every root with its figure, at RVAs from the preferred base."""
    def rva(address):
        return address - preferred_base

    functions = [{"rva": rva(start), "end": rva(end), "name": names.get(symbols[0], symbols[0])}
                 for start, end, symbols in linked.functions()]
    data = [{"rva": rva(address), "name": names.get(symbol, symbol), "symbol": symbol}
            for address, _, symbol in linked.data_symbols()]
    # results() lists the roots in the analysis's order.
    roots = [{"name": result.name, "rva": rva(address), "bytes": result.total}
             for result, (_, address) in zip(results, analysis.roots)]
    return {"image": image_name, "machine": "x64" if pointer_size == 8 else "ia32",
            "preferred_base": preferred_base, "functions": sorted(functions, key=lambda f: f["rva"]),
            "data": sorted(data, key=lambda d: d["rva"]), "roots": roots}


def write_symbols(path, document):
    # Written whole under another name first: a reader never sees half a file.
    partial = f"{path}.partial"
    with open(partial, "w", encoding="utf-8") as file:
        json.dump(document, file, indent=1)
        file.write("\n")
    os.replace(partial, path)


def remove_stale(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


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
    parser.add_argument("--symbols", metavar="OUT.json", help="write the image's symbols and root figures")
    args = parser.parse_args(argv)
    try:
        module = description_file.Description.load(args.description)
        kept = []
        analysis = build_analysis(args.image, args.map, module, args.objdump, args.undname, kept)
        results = analysis.results()
        if args.symbols:
            image_name = os.path.splitext(os.path.basename(args.image))[0]
            parts = kept[0]
            write_symbols(args.symbols, symbols_document(image_name, parts.image.pointer_size, parts.image.image_base,
                                                         parts.map, parts.names, analysis, results))
    except (OSError, subprocess.CalledProcessError, pe_image.ImageError, link_map.MapError,
            description_file.DescriptionError) as error:
        # Symbols of an earlier link would name the wrong code.
        if args.symbols:
            remove_stale(args.symbols)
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

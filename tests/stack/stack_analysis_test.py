"""The stack analysis on small hand-made link maps and disassembly listings."""

import contextlib
import io
import json
import os
import struct
import tempfile
import unittest

import description
import disassembly
import frames
import names
import link_map
import pe_image
import stack_usage

TEXT = 0x140001000
DATA = 0x140002000


def make_map(functions, data=(), entry=0, text_length=0x200):
    """An lld-link map: functions as (offset in .text, name), data as (offset in .rdata, name)."""
    lines = [" Start         Length     Name                   Class",
             f" 0001:00000000 {text_length:08x}H .text                   CODE",
             " 0002:00000000 00000100H .rdata                  DATA", "",
             "  Address         Publics by Value              Rva+Base               Lib:Object", ""]
    for offset, name in functions:
        lines.append(f" 0001:{offset:08x}       {name} {TEXT + offset:016x}     a.obj")
    for offset, name in data:
        lines.append(f" 0002:{offset:08x}       {name} {DATA + offset:016x}     a.obj")
    lines.append(f" entry point at         0001:{entry:08x}")
    return link_map.LinkMap("\n".join(lines))


class Memory:
    """Bytes at addresses for tables; everything else reads as zero."""

    def __init__(self, pointer_size=8):
        self.bytes = {}
        self.pointer_size = pointer_size

    def put(self, address, data):
        for index, byte in enumerate(data):
            self.bytes[address + index] = byte

    def read(self, address, size):
        return bytes(self.bytes.get(address + i, 0) for i in range(size))

    def reader(self):
        return pe_image.MemoryReader(self.read, self.pointer_size)


def analyse(listing, functions, text="", data=(), memory=None, arch="x64", data_words=()):
    memory = memory or Memory(8 if arch == "x64" else 4)
    linked = make_map(functions, data)
    names = {name: name for _, name in list(functions) + list(data)}
    return stack_usage.analyse_listing(linked, disassembly.parse_objdump(listing), frames.ARCHES[arch],
                                       memory.reader(), names, description.Description.parse(text),
                                       data_words)


def figures(analysis):
    return {result.name: (result.total, result.path) for result in analysis.results()}


def x(offset):
    return f"{TEXT + offset:x}"


class FrameTest(unittest.TestCase):
    CASES = [
        # (what, arch, instructions of a leaf at offset 0, its frame in bytes)
        ("pushes and sub", "x64", ["pushq %rsi", "pushq %rbx", "subq $40, %rsp", "addq $40, %rsp",
                                   "popq %rbx", "popq %rsi", "retq"], 56),
        ("an add of a negative amount allocates", "x64", ["addq $-128, %rsp", "subq $-128, %rsp", "retq"], 128),
        ("frame pointer and realignment, restored through the frame pointer", "ia32",
         ["pushl %ebp", "movl %esp, %ebp", "pushl %esi", "andl $-16, %esp", "subl $32, %esp",
          "leal -4(%ebp), %esp", "popl %esi", "popl %ebp", "retl"], 4 + 4 + 12 + 32),
        ("leave restores the frame pointer's depth", "x64",
         ["pushq %rbp", "movq %rsp, %rbp", "subq $64, %rsp", "leave", "pushq %rax", "popq %rax", "retq"], 72),
        ("pushf and pop", "x64", ["pushfq", "popq %rax", "retq"], 8),
    ]

    def test_frames(self):
        for what, arch, lines, expected in self.CASES:
            with self.subTest(what):
                word = 8 if arch == "x64" else 4
                listing = "\n".join(f"{x(word * i)}: {line}" for i, line in enumerate(lines))
                analysis = analyse(listing, [(0, "Leaf")], arch=arch)
                self.assertEqual(analysis.problems, [])
                self.assertEqual(figures(analysis)["Leaf"], (word + expected, ["Leaf"]))

    def test_epilogue_in_the_middle_does_not_hide_the_deeper_path(self):
        # The early return pops the frame; the code after it is reached by the
        # jump at full depth and calls Deep there.
        listing = f"""
        {x(0x00)}: pushq %rbx
        {x(0x01)}: subq $32, %rsp
        {x(0x05)}: jne 0x{x(0x10)}
        {x(0x07)}: addq $32, %rsp
        {x(0x0b)}: popq %rbx
        {x(0x0c)}: retq
        {x(0x10)}: callq 0x{x(0x40)}
        {x(0x15)}: addq $32, %rsp
        {x(0x19)}: popq %rbx
        {x(0x1a)}: retq
        {x(0x40)}: subq $16, %rsp
        {x(0x44)}: addq $16, %rsp
        {x(0x48)}: retq
        """
        analysis = analyse(listing, [(0, "Entry"), (0x40, "Deep")])
        self.assertEqual(analysis.problems, [])
        self.assertEqual(figures(analysis)["Entry"], (8 + 40 + 8 + 16, ["Entry", "Deep"]))

    def test_arguments_pushed_before_a_call_count_on_ia32(self):
        listing = f"""
        {x(0x00)}: pushl %esi
        {x(0x01)}: pushl $1947
        {x(0x06)}: pushl %eax
        {x(0x07)}: calll 0x{x(0x20)}
        {x(0x0c)}: addl $8, %esp
        {x(0x0f)}: popl %esi
        {x(0x10)}: retl
        {x(0x20)}: pushl %ebx
        {x(0x21)}: popl %ebx
        {x(0x22)}: retl
        """
        analysis = analyse(listing, [(0, "Entry"), (0x20, "Callee")], arch="ia32")
        self.assertEqual(figures(analysis)["Entry"], (4 + 12 + 4 + 4, ["Entry", "Callee"]))

    def test_an_unknown_change_of_the_stack_pointer_is_refused(self):
        listing = f"""
        {x(0)}: subq %rax, %rsp
        {x(3)}: retq
        """
        analysis = analyse(listing, [(0, "Entry")])
        self.assertEqual(len(analysis.problems), 1)
        self.assertIn("Entry", analysis.problems[0])
        self.assertIn("stack pointer", analysis.problems[0])


class CallGraphTest(unittest.TestCase):
    CHAIN = f"""
    {x(0x00)}: pushq %rsi
    {x(0x01)}: subq $32, %rsp
    {x(0x05)}: callq 0x{x(0x20)}
    {x(0x0a)}: callq 0x{x(0x40)}
    {x(0x0f)}: addq $32, %rsp
    {x(0x13)}: popq %rsi
    {x(0x14)}: retq
    {x(0x20)}: subq $200, %rsp
    {x(0x27)}: addq $200, %rsp
    {x(0x2e)}: retq
    {x(0x40)}: pushq %rbx
    {x(0x41)}: subq $48, %rsp
    {x(0x45)}: callq 0x{x(0x60)}
    {x(0x4a)}: addq $48, %rsp
    {x(0x4e)}: popq %rbx
    {x(0x4f)}: jmp 0x{x(0x80)}
    {x(0x60)}: subq $40, %rsp
    {x(0x64)}: addq $40, %rsp
    {x(0x68)}: retq
    {x(0x80)}: subq $120, %rsp
    {x(0x84)}: addq $120, %rsp
    {x(0x88)}: retq
    """
    FUNCTIONS = [(0, "Entry"), (0x20, "Wide"), (0x40, "Middle"), (0x60, "Leaf"), (0x80, "TailTarget")]

    # Outer calls Inner, which calls Outer again.
    MUTUAL_RECURSION = f"""
    {x(0x00)}: subq $40, %rsp
    {x(0x04)}: callq 0x{x(0x20)}
    {x(0x09)}: addq $40, %rsp
    {x(0x0d)}: retq
    {x(0x20)}: subq $24, %rsp
    {x(0x24)}: callq 0x{x(0x00)}
    {x(0x29)}: addq $24, %rsp
    {x(0x2d)}: retq
    """

    def test_the_deepest_chain_wins_and_a_tail_call_reuses_the_return_address(self):
        analysis = analyse(self.CHAIN, self.FUNCTIONS)
        self.assertEqual(analysis.problems, [])
        # Entry 40 + ret 8 + Wide 200 = 248; Entry 40 + 8 + Middle 56 + 8 + Leaf 40 = 152;
        # the tail call leaves Middle at depth 0: Entry 40 + 8 + TailTarget 120 = 168.
        self.assertEqual(figures(analysis)["Entry"], (8 + 248, ["Entry", "Wide"]))

    def test_handlers_are_roots_of_their_own(self):
        analysis = analyse(self.CHAIN, self.FUNCTIONS, "handler Middle\n")
        self.assertEqual(figures(analysis)["Middle"], (8 + 120, ["Middle", "TailTarget"]))

    def test_recursion_is_refused_and_named(self):
        analysis = analyse(self.MUTUAL_RECURSION, [(0, "Outer"), (0x20, "Inner")])
        # One pass: Outer, Inner and the return address of Inner's call back into Outer.
        self.assertEqual(figures(analysis)["Outer"], (8 + 40 + 8 + 24 + 8, ["Outer", "Inner"]))
        self.assertEqual(len(analysis.problems), 1)
        self.assertIn("recursion Outer → Inner → Outer", analysis.problems[0])
        self.assertIn("each further pass adds 80 bytes", analysis.problems[0])

    def test_a_declared_bound_on_a_cycle_adds_its_passes(self):
        analysis = analyse(self.MUTUAL_RECURSION, [(0, "Outer"), (0x20, "Inner")], "recursion Outer 2\n")
        # One pass as above, and two more of 80 bytes each.
        self.assertEqual(figures(analysis)["Outer"][0], 8 + 40 + 8 + 24 + 8 + 2 * 80)
        self.assertEqual(analysis.problems, [])


class IndirectCallTest(unittest.TestCase):
    LISTING = f"""
    {x(0x00)}: subq $40, %rsp
    {x(0x04)}: callq *24(%rax)
    {x(0x07)}: addq $40, %rsp
    {x(0x0b)}: retq
    {x(0x20)}: subq $72, %rsp
    {x(0x24)}: addq $72, %rsp
    {x(0x28)}: retq
    {x(0x40)}: subq $8, %rsp
    {x(0x44)}: addq $8, %rsp
    {x(0x48)}: retq
    """
    FUNCTIONS = [(0, "Entry"), (0x20, "Big"), (0x40, "Small")]

    def test_an_indirect_call_nobody_described_is_refused(self):
        analysis = analyse(self.LISTING, self.FUNCTIONS)
        self.assertEqual(len(analysis.problems), 1)
        self.assertIn(f"Entry makes indirect calls (0x{x(4)})", analysis.problems[0])

    def test_a_firmware_call_leaves_the_module(self):
        analysis = analyse(self.LISTING, self.FUNCTIONS, "firmware Entry\n")
        self.assertEqual(analysis.problems, [])
        self.assertEqual(figures(analysis)["Entry"], (8 + 48, ["Entry"]))

    def test_a_call_through_a_module_table_reaches_each_of_its_functions(self):
        memory = Memory()
        memory.put(DATA + 0x10, struct.pack("<QQQ", TEXT + 0x40, 0, TEXT + 0x20))
        analysis = analyse(self.LISTING, self.FUNCTIONS, "calls Entry table OPS\n",
                           data=[(0x10, "OPS"), (0x28, "AFTER")], memory=memory)
        self.assertEqual(analysis.problems, [])
        self.assertEqual(figures(analysis)["Entry"], (8 + 48 + 72, ["Entry", "Big"]))

    def test_a_table_entry_that_is_no_function_is_refused(self):
        memory = Memory()
        memory.put(DATA + 0x10, struct.pack("<Q", TEXT + 0x22))
        analysis = analyse(self.LISTING, self.FUNCTIONS, "calls Entry table OPS\n",
                           data=[(0x10, "OPS"), (0x18, "AFTER")], memory=memory)
        self.assertTrue(any("table OPS holds 0x" in p and "not a function" in p for p in analysis.problems))

    STALE_CASES = [
        ("a function without indirect calls described as making them", "firmware Entry\nfirmware Small\n",
         "the description names Small as making indirect calls, but it makes none"),
        ("a described function that is not in the image", "firmware Entry\nfirmware Gone\n",
         "names firmware caller Gone, which is not a function of the image"),
        ("a handler that is not in the image", "firmware Entry\nhandler Gone\n",
         "names handler Gone, which is not a function of the image"),
    ]

    def test_a_stale_description_is_refused(self):
        for what, text, expected in self.STALE_CASES:
            with self.subTest(what):
                analysis = analyse(self.LISTING, self.FUNCTIONS, text)
                self.assertEqual(len(analysis.problems), 1, analysis.problems)
                self.assertIn(expected, analysis.problems[0])

    def test_a_function_whose_address_is_taken_must_be_described(self):
        listing = self.LISTING.replace(f"{x(0x04)}: callq *24(%rax)",
                                       f"{x(0x04)}: leaq 20(%rip), %rdx  # 0x{x(0x40)}")
        analysis = analyse(listing, self.FUNCTIONS)
        self.assertEqual(len(analysis.problems), 1)
        self.assertIn("the address of Small is taken", analysis.problems[0])
        described = analyse(listing, self.FUNCTIONS, "handler Small\n")
        self.assertEqual(described.problems, [])

    def test_a_pointer_in_data_counts_as_a_taken_address(self):
        analysis = analyse(self.LISTING, self.FUNCTIONS, "firmware Entry\n", data_words=[0, TEXT + 0x20])
        self.assertEqual(len(analysis.problems), 1)
        self.assertIn("the address of Big is taken", analysis.problems[0])


class SwitchTableTest(unittest.TestCase):
    def test_case_labels_are_followed_and_the_table_is_not_read_as_code(self):
        # A switch whose second case calls Deep; the table sits behind the code and
        # its bytes decode as a call, which must not count.
        base = 0x30
        listing = f"""
        {x(0x00)}: subq $40, %rsp
        {x(0x04)}: leaq 37(%rip), %rcx  # 0x{x(base)}
        {x(0x0b)}: movslq (%rcx,%rax,4), %rax
        {x(0x0f)}: addq %rcx, %rax
        {x(0x12)}: jmpq *%rax
        {x(0x14)}: addq $40, %rsp
        {x(0x18)}: retq
        {x(0x20)}: callq 0x{x(0x60)}
        {x(0x25)}: addq $40, %rsp
        {x(0x29)}: retq
        {x(base)}: callq 0x{x(0x80)}
        {x(0x60)}: subq $16, %rsp
        {x(0x64)}: addq $16, %rsp
        {x(0x68)}: retq
        {x(0x80)}: subq $900, %rsp
        {x(0x87)}: addq $900, %rsp
        {x(0x8e)}: retq
        """
        memory = Memory()
        memory.put(TEXT + base, struct.pack("<iii", 0x14 - base, 0x20 - base, -0x33333334))
        analysis = analyse(listing, [(0, "Switch"), (0x60, "Deep"), (0x80, "Far")], memory=memory)
        self.assertEqual(analysis.problems, [])
        self.assertEqual(figures(analysis)["Switch"], (8 + 40 + 8 + 16, ["Switch", "Deep"]))

    def test_an_indirect_jump_that_is_no_switch_is_refused(self):
        listing = f"""
        {x(0x00)}: jmpq *%rax
        """
        analysis = analyse(listing, [(0, "Jumper")])
        self.assertEqual(len(analysis.problems), 1)
        self.assertIn("Jumper makes indirect calls", analysis.problems[0])


class LinkMapTest(unittest.TestCase):
    def test_folded_functions_share_one_start_and_functions_end_at_the_next(self):
        linked = make_map([(0, "A"), (0x10, "B"), (0x10, "FoldedB"), (0x30, "C")], [(0, "TABLE")], entry=0x10,
                          text_length=0x48)
        self.assertEqual(linked.functions(), [(TEXT, TEXT + 0x10, ["A"]), (TEXT + 0x10, TEXT + 0x30, ["B", "FoldedB"]),
                                              (TEXT + 0x30, TEXT + 0x48, ["C"])])
        self.assertEqual(linked.entry_address, TEXT + 0x10)
        self.assertEqual(linked.data_symbols(), [(DATA, DATA + 0x100, "TABLE")])


class SymbolsFileTest(unittest.TestCase):
    BASE = 0x140000000
    # Raw linker names as the map has them, and the readable names the demangler gives.
    NAMES = {"?Entry@ns@@YAXXZ": "ns::Entry", "?Wide@ns@@YAXXZ": "ns::Wide", "?Middle@ns@@YAXXZ": "ns::Middle",
             "?FoldedMiddle@ns@@YAXXZ": "ns::FoldedMiddle", "?Leaf@ns@@YAXXZ": "ns::Leaf",
             "TailTarget": "TailTarget", "?OPS@ns@@3PAXA": "ns::OPS", "COUNTER": "COUNTER"}

    def document(self):
        functions = [(0, "?Entry@ns@@YAXXZ"), (0x20, "?Wide@ns@@YAXXZ"), (0x40, "?Middle@ns@@YAXXZ"),
                     (0x40, "?FoldedMiddle@ns@@YAXXZ"), (0x60, "?Leaf@ns@@YAXXZ"), (0x80, "TailTarget")]
        linked = make_map(functions, [(0x30, "COUNTER"), (0x10, "?OPS@ns@@3PAXA")], text_length=0x90)
        analysis = stack_usage.analyse_listing(linked, disassembly.parse_objdump(CallGraphTest.CHAIN),
                                               frames.ARCHES["x64"], Memory().reader(), self.NAMES,
                                               description.Description.parse("handler ns::Middle\n"))
        results = analysis.results()
        self.assertEqual(analysis.problems, [])
        return stack_usage.symbols_document("Board", 8, self.BASE, linked, self.NAMES, analysis, results)

    def test_functions_data_and_roots_at_rvas_with_readable_names(self):
        document = self.document()
        text, data = TEXT - self.BASE, DATA - self.BASE
        self.assertEqual((document["image"], document["machine"], document["preferred_base"]),
                         ("Board", "x64", self.BASE))
        # Folded functions are one, under its first name; the last ends with its section.
        self.assertEqual(document["functions"], [
            {"rva": text, "end": text + 0x20, "name": "ns::Entry"},
            {"rva": text + 0x20, "end": text + 0x40, "name": "ns::Wide"},
            {"rva": text + 0x40, "end": text + 0x60, "name": "ns::Middle"},
            {"rva": text + 0x60, "end": text + 0x80, "name": "ns::Leaf"},
            {"rva": text + 0x80, "end": text + 0x90, "name": "TailTarget"}])
        self.assertEqual(document["data"], [{"rva": data + 0x10, "name": "ns::OPS", "symbol": "?OPS@ns@@3PAXA"},
                                            {"rva": data + 0x30, "name": "COUNTER", "symbol": "COUNTER"}])
        # The same figures as the stack analysis: Entry → Wide, and Middle → TailTarget by its tail call.
        self.assertEqual(document["roots"], [{"name": "ns::Entry", "rva": text, "bytes": 8 + 248},
                                             {"name": "ns::Middle", "rva": text + 0x40, "bytes": 8 + 120}])

    def test_the_file_holds_the_document(self):
        document = self.document()
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "Board.efi.symbols.json")
            stack_usage.write_symbols(path, document)
            with open(path, encoding="utf-8") as file:
                self.assertEqual(json.load(file), document)
            self.assertEqual(os.listdir(folder), ["Board.efi.symbols.json"])

    def test_a_failed_analysis_leaves_no_stale_symbols(self):
        with tempfile.TemporaryDirectory() as folder:
            stale = os.path.join(folder, "Board.efi.symbols.json")
            stack = os.path.join(folder, "Board.stack")
            for path in (stale, stack):
                with open(path, "w", encoding="utf-8") as file:
                    file.write("budget 64\n" if path == stack else "{}")
            with contextlib.redirect_stdout(io.StringIO()):
                status = stack_usage.main(["--image", os.path.join(folder, "missing.efi"), "--map",
                                           os.path.join(folder, "missing.map"), "--description", stack,
                                           "--objdump", "llvm-objdump", "--symbols", stale])
            self.assertEqual(status, 1)
            self.assertFalse(os.path.exists(stale))


class QualifiedNameTest(unittest.TestCase):
    def test_names_functions_and_variables_without_their_types(self):
        cases = [
            ("void __cdecl board_dxe::OnExitBootServices(void *, void *)", "board_dxe::OnExitBootServices"),
            ("unsigned __int64 board_dxe::SpiBar", "board_dxe::SpiBar"),
            ("void *board_dxe::imageHandle", "board_dxe::imageHandle"),
            ("struct efi::EFI_SYSTEM_TABLE *board_dxe::systemTable", "board_dxe::systemTable"),
            ("unsigned char const (*board_dxe::TOUCHPAD_CANDIDATES)[3]", "board_dxe::TOUCHPAD_CANDIDATES"),
            ("unsigned char board_dxe::FlashRegionList[64]", "board_dxe::FlashRegionList"),
        ]
        for demangled, expected in cases:
            with self.subTest(demangled=demangled):
                self.assertEqual(names.qualified_name(demangled), expected)


class DescriptionTest(unittest.TestCase):
    def test_statements(self):
        parsed = description.Description.parse(
            "budget 512  # bytes\nhandler ns::Notify\nfirmware Entry\n"
            "calls ns::Writer table ns::OPS function ns::Hook<int, 3>\ncalls ns::Rows none\n")
        self.assertEqual(parsed.budget, 512)
        self.assertEqual(parsed.handlers, ["ns::Notify"])
        self.assertEqual(parsed.firmware, ["Entry"])
        self.assertEqual(parsed.module_calls, {"ns::Writer": [("table", "ns::OPS"), ("function", "ns::Hook<int, 3>")],
                                               "ns::Rows": [("none", "-")]})

    def test_malformed_statements_are_refused(self):
        for text in ["budget many", "calls Writer", "calls Writer table", "calls Writer none extra", "stack 12",
                     "handler"]:
            with self.subTest(text):
                with self.assertRaises(description.DescriptionError):
                    description.Description.parse(text)


if __name__ == "__main__":
    unittest.main()

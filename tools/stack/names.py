"""Readable names for the linker's symbol names: C++ names demangled by
llvm-undname and cut down to the qualified name (no return or parameter
types, no anonymous namespaces), C names of IA-32 images without their
leading underscore."""

import subprocess

_CALLING_CONVENTIONS = ("__cdecl ", "__stdcall ", "__fastcall ", "__vectorcall ", "__thiscall ")
_ANONYMOUS = "`anonymous namespace'::"


def qualified_name(demangled):
    """'void __cdecl board_dxe::Foo(int)' -> 'board_dxe::Foo';
    'struct X const board_dxe::TABLE' -> 'board_dxe::TABLE'."""
    text = demangled.replace(_ANONYMOUS, "")
    depth = 0
    start = None
    for index, character in enumerate(text):
        if character == "<":
            depth += 1
        elif character == ">":
            depth -= 1
        elif depth == 0:
            for convention in _CALLING_CONVENTIONS:
                if text.startswith(convention, index):
                    start = index + len(convention)
                    break
            if start is not None:
                break
    if start is None:  # a variable: its name is the last word outside template brackets
        depth = 0
        start = 0
        for index, character in enumerate(text):
            if character == "<":
                depth += 1
            elif character == ">":
                depth -= 1
            elif character == " " and depth == 0:
                start = index + 1
        # 'void *board_dxe::Handle', 'unsigned char const (*board_dxe::TABLE)[3]': the name alone
        name = text[start:].lstrip("*&(")
        for end, character in enumerate(name):
            if character in ")[":
                return name[:end]
        return name
    depth = 0
    for index in range(start, len(text)):
        character = text[index]
        if character == "<":
            depth += 1
        elif character == ">":
            depth -= 1
        elif character == "(" and depth == 0:
            return text[start:index]
    return text[start:]


def readable_names(names, undname=None, c_prefix=""):
    """Maps each linker name to its readable name."""
    result = {}
    mangled = [n for n in names if n.startswith("?") and not n.startswith("??_C")]
    demangled = _demangle(mangled, undname) if undname and mangled else {}
    for name in names:
        if name in demangled:
            result[name] = qualified_name(demangled[name])
        elif c_prefix and name.startswith(c_prefix) and not name.startswith("?"):
            result[name] = name[len(c_prefix):]
        else:
            result[name] = name
    return result


def _demangle(mangled, undname):
    # llvm-undname echoes each input line, then prints its result and a blank line.
    output = subprocess.run([undname], input="\n".join(mangled) + "\n", capture_output=True, text=True,
                            check=False).stdout.splitlines()
    wanted = set(mangled)
    result = {}
    for index, line in enumerate(output[:-1]):
        if line in wanted and line not in result:
            following = output[index + 1].strip()
            if following and not following.startswith("error"):
                result[line] = following
    return result

"""A module's stack description: what the image alone cannot tell the
analysis. One statement a line, '#' starts a comment:

    budget <bytes>                  the most stack any root may need
    handler <function>              a function handed to firmware (the entry point counts by itself)
    firmware <function>             its indirect calls go to firmware tables: they leave the module
    calls <function> <target>...    its indirect calls go to module functions; a target is
                                    'table <name>' (every function in that table of pointers),
                                    'function <name>', or 'none' for rows of callbacks the
                                    module fills with no function
    recursion <function> <passes>   a cycle of calls through this function is taken at most
                                    this many more times (the code bounds it; say how in a
                                    comment); any other cycle is refused

Functions and tables are named as the readable names of the link map show them
(namespace::Name, template arguments included)."""


class DescriptionError(Exception):
    pass


class Description:
    def __init__(self):
        self.budget = None
        self.handlers = []
        self.firmware = []           # function names
        self.module_calls = {}       # function name -> [(kind, name)] with kind "table" or "function"
        self.recursion = {}          # function name -> further passes its cycle may take

    @classmethod
    def parse(cls, text, origin="description"):
        description = cls()
        for number, raw in enumerate(text.splitlines(), start=1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            keyword, _, rest = line.partition(" ")
            rest = rest.strip()
            where = f"{origin}:{number}"
            if keyword == "budget":
                if not rest.isdigit():
                    raise DescriptionError(f"{where}: budget needs a number of bytes")
                description.budget = int(rest)
            elif keyword == "handler" and rest:
                description.handlers.append(rest)
            elif keyword == "firmware" and rest:
                description.firmware.append(rest)
            elif keyword == "calls" and rest:
                description.module_calls.setdefault(*_parse_calls(rest, where))
            elif keyword == "recursion" and rest:
                name, _, passes = rest.rpartition(" ")
                if not name or not passes.isdigit():
                    raise DescriptionError(f"{where}: recursion needs a function and a number of passes")
                description.recursion[name.strip()] = int(passes)
            else:
                raise DescriptionError(f"{where}: cannot read '{line}'")
        return description

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as file:
            return cls.parse(file.read(), path)


def _parse_calls(rest, where):
    # Names may hold spaces (template arguments), so targets are split at the keywords.
    words = rest.split(" ")
    function_words = []
    targets = []
    current = None
    for word in words:
        if word == "none" and (current is None or current[1]):
            current = ["none", "-"]
            targets.append(current)
        elif word in ("table", "function") and (current is None or current[1]):
            current = [word, ""]
            targets.append(current)
        elif current is None:
            function_words.append(word)
        else:
            current[1] = f"{current[1]} {word}".strip()
    if (not function_words or not targets or any(not name for _, name in targets) or
            any(kind == "none" and name != "-" for kind, name in targets)):
        raise DescriptionError(f"{where}: calls needs a function and its targets: 'table <name>', "
                               f"'function <name>' or 'none'")
    return " ".join(function_words).strip(), [(kind, name) for kind, name in targets]

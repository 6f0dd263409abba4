"""The worst-case stack of each root of an image (its entry point and the
handlers it hands to firmware): frames and direct calls from the code,
indirect calls from the module's description, which is checked against the
code so that it cannot go stale unnoticed."""

import frames


class RootResult:
    def __init__(self, name, total, path):
        self.name = name
        self.total = total   # bytes, the root's own return address included
        self.path = path     # readable names from the root to the deepest frame


class Analysis:
    """functions: frames.Function list with instructions attached;
    names: readable name of each linker name; data_symbols: (address, end, linker name);
    data_words: pointer-sized words of the image's data sections."""

    def __init__(self, functions, arch, memory, names, entry_address, description, data_symbols=(), data_words=()):
        self.arch = arch
        self.memory = memory
        self.description = description
        self.problems = []
        self.functions = {f.start: f for f in functions}
        self.facts = {}
        for function in functions:
            facts = frames.analyse_function(function, arch, memory)
            self.facts[function.start] = facts
            for problem in facts.problems:
                self.problems.append(f"{self.name_of(function.start, names)}: {problem}")
        self._names = names
        self._by_name = {}
        for function in functions:
            for name in function.names:
                self._by_name.setdefault(names.get(name, name), set()).add(function.start)
        self._tables = {names.get(name, name): (address, end) for address, end, name in data_symbols}

        self.roots = []
        if entry_address in self.functions:
            self.roots.append((self.display_name(entry_address), entry_address))
        else:
            self.problems.append("the image's entry point is not a function of the map")
        for handler in description.handlers:
            address = self._resolve(handler, "handler")
            if address is not None:
                self.roots.append((handler, address))

        self.firmware_callers = set()
        self.module_targets = {}  # function address -> set of target addresses
        self._check_indirect_calls()
        self._check_taken_addresses(data_words)
        self._cost = {}
        self._choice = {}
        self._recursion = []
        # Declared cycles: function address -> (further passes, largest cost of one pass).
        self._bounded = {}
        for name, passes in description.recursion.items():
            address = self._resolve(name, "recursive function")
            if address is not None:
                self._bounded[address] = (passes, 0)

    # --- names

    def name_of(self, address, names):
        function = self.functions[address]
        return names.get(function.names[0], function.names[0])

    def display_name(self, address):
        return self.name_of(address, self._names)

    def _resolve(self, name, what):
        addresses = self._by_name.get(name)
        if not addresses:
            self.problems.append(f"the description names {what} {name}, which is not a function of the image")
            return None
        if len(addresses) > 1:
            self.problems.append(f"the description names {what} {name}, which names several functions")
            return None
        return next(iter(addresses))

    # --- indirect calls

    def _check_indirect_calls(self):
        described = set()
        for name in self.description.firmware:
            address = self._resolve(name, "firmware caller")
            if address is not None:
                self.firmware_callers.add(address)
                described.add(address)
        for name, targets in self.description.module_calls.items():
            address = self._resolve(name, "caller")
            if address is None:
                continue
            described.add(address)
            resolved = self.module_targets.setdefault(address, set())
            for kind, target in targets:
                if kind == "none":
                    continue
                if kind == "function":
                    target_address = self._resolve(target, "call target")
                    if target_address is not None:
                        resolved.add(target_address)
                else:
                    resolved.update(self._table_functions(target))
        for address, facts in self.facts.items():
            name = self.display_name(address)
            if facts.indirect and address not in described:
                where = ", ".join(f"0x{a:x}" for _, a, _ in facts.indirect)
                self.problems.append(f"{name} makes indirect calls ({where}) the description does not name: "
                                     f"say whether they go to firmware or to module functions")
            if not facts.indirect and address in described:
                self.problems.append(f"the description names {name} as making indirect calls, but it makes none")

    def _table_functions(self, table):
        if table not in self._tables:
            self.problems.append(f"the description names table {table}, which is not in the map")
            return set()
        start, end = self._tables[table]
        result = set()
        for address in range(start, end - self.memory.pointer_size + 1, self.memory.pointer_size):
            value = self.memory.pointer(address)
            if value == 0:
                continue
            if value not in self.functions:
                self.problems.append(f"table {table} holds 0x{value:x} at 0x{address:x}, which is not a function")
                continue
            result.add(value)
        if not result:
            self.problems.append(f"table {table} holds no functions")
        return result

    def _check_taken_addresses(self, data_words):
        """A function whose address the image keeps is called through a pointer by
        someone: it must be a root or the target of a described indirect call."""
        accounted = {address for _, address in self.roots}
        for targets in self.module_targets.values():
            accounted |= targets
        taken = set(data_words)
        for facts in self.facts.values():
            taken |= facts.taken
        for address in sorted(taken & set(self.functions) - accounted):
            self.problems.append(f"the address of {self.display_name(address)} is taken, but the description "
                                 f"names it neither as a handler nor as the target of an indirect call")

    # --- worst case

    def cost(self, address, active=()):
        """Bytes below the function's return address on its deepest path."""
        if address in self._cost:
            return self._cost[address]
        if address in active:
            cycle = list(active[active.index(address):]) + [address]
            per_pass = sum(self._edge(a, b) for a, b in zip(cycle, cycle[1:]))
            if address in self._bounded:
                passes, largest = self._bounded[address]
                self._bounded[address] = (passes, max(largest, per_pass))
            else:
                self._recursion.append((" → ".join(self.display_name(a) for a in cycle), per_pass))
            return 0
        active = active + (address,)
        best = (self.facts[address].frame, None)
        for base, target in self._options(address):
            if target is not None and target not in self.functions:
                self.problems.append(f"{self.display_name(address)} calls 0x{target:x}, which is not a function")
                continue
            total = base + (self.cost(target, active) if target is not None else 0)
            if total > best[0]:
                best = (total, target)
        self._cost[address] = best[0]
        self._choice[address] = best[1]
        return best[0]

    def _options(self, address):
        """(bytes below the return address at which the callee's part starts, callee
        or None for firmware) for every way the function leaves to another."""
        facts = self.facts[address]
        word = self.arch.word
        options = [(depth + word, target) for depth, target in facts.calls]
        options += [(depth, target) for depth, target in facts.tail_calls]
        for depth, _, is_jump in facts.indirect:
            base = depth if is_jump else depth + word
            if address in self.firmware_callers:
                options.append((base, None))
            options += [(base, target) for target in sorted(self.module_targets.get(address, ()))]
        return options

    def _edge(self, caller, callee):
        return max((base for base, target in self._options(caller) if target == callee), default=0)

    def _reachable(self, address):
        seen = set()
        pending = [address]
        while pending:
            current = pending.pop()
            if current in seen or current not in self.functions:
                continue
            seen.add(current)
            pending += [target for _, target in self._options(current) if target is not None]
        return seen

    def results(self):
        results = []
        for name, address in self.roots:
            total = self.arch.word + self.cost(address)
            # A declared cycle the root can reach adds its further passes on top
            # of the deepest path, which counted the cycle once.
            reachable = self._reachable(address)
            total += sum(passes * per_pass for cyclic, (passes, per_pass) in self._bounded.items()
                         if cyclic in reachable)
            path = [name]
            step = self._choice.get(address)
            seen = {address}
            while step is not None and step not in seen:
                seen.add(step)
                path.append(self.display_name(step))
                step = self._choice.get(step)
            results.append(RootResult(name, total, path))
        for cycle, per_pass in dict.fromkeys(self._recursion):
            self.problems.append(f"recursion {cycle}: the code does not bound its depth (the figures count "
                                 f"one pass, each further pass adds {per_pass} bytes)")
        return results

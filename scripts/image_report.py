#!/usr/bin/env python3
"""Size and worst-case stack report of the flashable image.

Flash is everything the image loads into flash (vector table, code,
constants and the initial values of .data); static RAM is .data plus .bss.
The worst-case stack is worked out from the compiler's own output: the call
graph of every object (-fcallgraph-info, VCG text) and the frame size of every
function (-fstack-usage). The run-time library's routines come without either,
so their frames and calls are read from their disassembly instead.

The stack is a sum of nested layers, each pre-empting the one before:
  thread        the deepest path from main, below Reset_Handler's own frame
  USART2        the receive handler, priority 1, pre-empts the thread
  priority 0    the deepest of SysTick, ADC and TIM1 capture; they share level 0
                and never pre-empt each other, but all of them pre-empt USART2
Between two layers the core stacks an exception frame: 8 words, or 26 words
(104 bytes) when the pre-empted code has live floating-point state (the
extended frame with S0-S15 and FPSCR). A layer counts as having FP state when
any function it can reach executes an FP instruction. The core may add 4 bytes
of padding to keep the frame 8-byte aligned; that is counted too.

Exit status: 0 with the report (whether or not a budget is exceeded), 1 when
an input is malformed or the stack cannot be bounded (recursion, an indirect
call, dynamic allocation on the stack), 2 on bad usage.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

# Defaults; `make image` passes the figures of cmake/image_budgets.cmake.
FLASH_BUDGET = 16 * 1024
RAM_BUDGET = 1024
STACK_BUDGET = 512

FLASH_REGION = (0x08000000, 0x08000000 + 1024 * 1024)
RAM_REGION = (0x20000000, 0x20000000 + 128 * 1024)
RESERVE_SECTION = "._user_heap_stack"

FRAME_BASIC = 32
FRAME_FP = 104
FRAME_ALIGN = 4

DEFAULT_LAYERS = ["USART2_IRQHandler", "ADC_IRQHandler,TIM1_CC_IRQHandler,SysTick_Handler"]


class InputError(Exception):
    """A malformed input file or a stack that cannot be bounded."""


# --------------------------------------------------------------------- ELF


class Elf:
    """The parts of a 32-bit little-endian ELF this report needs."""

    SHF_ALLOC = 0x2
    SHT_NOBITS = 8
    SHT_SYMTAB = 2
    STT_FUNC = 2

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if len(d) < 52 or d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise InputError(f"{path}: not a 32-bit little-endian ELF file")
        (e_phoff, e_shoff) = struct.unpack_from("<II", d, 28)
        (e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from(
            "<HHHHH", d, 42
        )
        self.segments = []
        for i in range(e_phnum):
            (p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz) = struct.unpack_from(
                "<IIIIII", d, e_phoff + i * e_phentsize
            )
            if p_type == 1:  # PT_LOAD
                self.segments.append((p_vaddr, p_paddr, p_memsz))
        raw = []
        for i in range(e_shnum):
            raw.append(struct.unpack_from("<IIIIIIIIII", d, e_shoff + i * e_shentsize))
        strtab_off = raw[e_shstrndx][4]
        self.sections = []
        for name, stype, flags, addr, offset, size, link, _info, _align, entsize in raw:
            self.sections.append(
                {
                    "name": self._str(strtab_off + name),
                    "type": stype,
                    "flags": flags,
                    "addr": addr,
                    "offset": offset,
                    "size": size,
                    "link": link,
                    "entsize": entsize,
                }
            )
        self.symbols = []
        for sec in self.sections:
            if sec["type"] != self.SHT_SYMTAB:
                continue
            names = self.sections[sec["link"]]["offset"]
            for k in range(sec["size"] // 16):
                name, value, size, info, _other, shndx = struct.unpack_from(
                    "<IIIBBH", d, sec["offset"] + k * 16
                )
                self.symbols.append(
                    {
                        "name": self._str(names + name),
                        "value": value,
                        "size": size,
                        "type": info & 0xF,
                        "bind": info >> 4,
                        "shndx": shndx,
                    }
                )

        # Hand-written library routines may carry no size: such a routine runs
        # up to the next function.
        starts = sorted({s["value"] & ~1 for s in self.symbols if s["type"] == self.STT_FUNC})
        for s in self.symbols:
            s["extent"] = s["size"]
            if s["type"] == self.STT_FUNC and s["size"] == 0 and s["shndx"] != 0:
                later = [a for a in starts if a > (s["value"] & ~1)]
                s["extent"] = (later[0] - (s["value"] & ~1)) if later else 0

    def _str(self, offset):
        end = self.data.index(b"\0", offset)
        return self.data[offset:end].decode("ascii", "replace")

    def load_address(self, section):
        """Where the section's bytes sit in the image (its LMA)."""
        for vaddr, paddr, memsz in self.segments:
            if vaddr <= section["addr"] < vaddr + max(memsz, 1):
                return paddr + (section["addr"] - vaddr)
        return section["addr"]

    def functions(self, name):
        return [s for s in self.symbols if s["name"] == name and s["type"] == self.STT_FUNC]


def in_region(address, region):
    return region[0] <= address < region[1]


def size_figures(elf):
    """Flash and static RAM, with the parts that make them up."""
    flash = {}
    ram = {}
    for sec in elf.sections:
        if not (sec["flags"] & Elf.SHF_ALLOC) or sec["size"] == 0:
            continue
        if sec["name"] == RESERVE_SECTION:
            continue
        if sec["type"] != Elf.SHT_NOBITS and in_region(elf.load_address(sec), FLASH_REGION):
            flash[sec["name"]] = sec["size"]
        if in_region(sec["addr"], RAM_REGION):
            ram[sec["name"]] = sec["size"]
    return flash, ram


# --------------------------------------------------------------------- map


def parse_map(path):
    """Input sections the link kept: {section name: [object files]}; the
    objects in the order the map names them; and every placement as
    (section, address, size, object)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    try:
        start = lines.index("Linker script and memory map")
    except ValueError:
        raise InputError(f"{path}:1: expected a linker map with 'Linker script and memory map'")
    kept = {}
    objects = []
    placed = []
    pending = None
    for line in lines[start + 1 :]:
        if pending is not None:
            m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)
            if m:
                placement = (pending, int(m.group(1), 16), int(m.group(2), 16), m.group(3))
                _record(kept, objects, placed, placement)
            pending = None
            continue
        m = re.match(r"^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)", line)
        if m:
            placement = (m.group(1), int(m.group(2), 16), int(m.group(3), 16), m.group(4))
            _record(kept, objects, placed, placement)
            continue
        m = re.match(r"^ (\.\S+)$", line)
        if m:
            pending = m.group(1)
    return kept, objects, placed


def _record(kept, objects, placed, placement):
    section, _address, size, obj = placement
    placed.append(placement)
    if size > 0:
        kept.setdefault(section, []).append(obj)
    # The build's own objects are named relative to the link directory; the
    # start files and archive members of the toolchain by absolute path.
    if obj.endswith((".obj", ".o")) and not os.path.isabs(obj) and obj not in objects:
        objects.append(obj)


# ------------------------------------------------------------- .su and .ci


SU_LINE = re.compile(r"^(?P<loc>.+?:\d+:\d+):(?P<name>.*)\t(?P<bytes>\d+)\t(?P<kind>[a-z,]+)$")


def parse_su(path):
    """{(location, name): (bytes, qualifier, line)} from one -fstack-usage file."""
    entries = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            m = SU_LINE.match(line)
            if not m or m.group("kind") not in ("static", "dynamic", "dynamic,bounded"):
                raise InputError(
                    f"{path}:{number}: expected 'file:line:col:function<TAB>bytes<TAB>"
                    f"static|dynamic|dynamic,bounded', got {line!r}"
                )
            entries[(m.group("loc"), m.group("name"))] = (
                int(m.group("bytes")),
                m.group("kind"),
                number,
            )
    return entries


VCG_STRING = r'"((?:[^"\\]|\\.)*)"'
VCG_NODE = re.compile(
    r"^node: \{ title: " + VCG_STRING + r" label: " + VCG_STRING + r"(?: shape : (\w+))? \}$"
)
VCG_EDGE = re.compile(
    r"^edge: \{ sourcename: "
    + VCG_STRING
    + r" targetname: "
    + VCG_STRING
    + r"(?: label: "
    + VCG_STRING
    + r")? \}$"
)
VCG_GRAPH = re.compile(r"^graph: \{ title: " + VCG_STRING + r"$")
LABEL_FRAME = re.compile(r"^(\d+) bytes \(([a-z,]+)\)$")
INDIRECT = "__indirect_call"


def parse_ci(path):
    """Nodes and edges of one -fcallgraph-info file.

    Returns (defined, edges): defined maps a title to (name, location, bytes,
    qualifier, line) for the functions this object defines; edges lists
    (source title, target title)."""
    defined = {}
    edges = []
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or not VCG_GRAPH.match(lines[0]):
        raise InputError(f'{path}:1: expected \'graph: {{ title: "..."\' to open the call graph')
    closed = False
    for number, line in enumerate(lines[1:], 2):
        if closed:
            raise InputError(f"{path}:{number}: expected nothing after the closing '}}'")
        if line == "}":
            closed = True
            continue
        m = VCG_NODE.match(line)
        if m:
            title, label, shape = m.group(1), m.group(2), m.group(3)
            parts = label.split("\\n")
            if shape is None:
                frame = LABEL_FRAME.match(parts[-1]) if len(parts) == 3 else None
                if not frame:
                    raise InputError(
                        f"{path}:{number}: expected a label 'function\\nfile:line:col\\n"
                        f"N bytes (qualifier)' for defined function {title}"
                    )
                defined[title] = (
                    parts[0],
                    parts[1],
                    int(frame.group(1)),
                    frame.group(2),
                    number,
                )
            continue
        m = VCG_EDGE.match(line)
        if m:
            edges.append((m.group(1), m.group(2)))
            continue
        raise InputError(
            f"{path}:{number}: expected 'node: {{ title: ... label: ... }}', "
            f"'edge: {{ sourcename: ... targetname: ... }}' or '}}', got {line!r}"
        )
    if not closed:
        raise InputError(f"{path}:{len(lines) + 1}: expected '}}' to close the call graph")
    return defined, edges


# ------------------------------------------------------------ call graph


class Function:
    def __init__(self, title, name, frame, origin):
        self.title = title
        self.name = name
        self.frame = frame
        self.origin = origin
        self.callees = []
        self.uses_fp = None


def symbol_name(title):
    """The assembler name of a call-graph title: local functions carry the
    path of their source in front."""
    return title.rsplit(":", 1)[-1] if ":" in title else title


def build_graph(units, kept, global_names=frozenset()):
    """units: list of (base path, object) with base + '.ci' and base + '.su'.

    The compiler titles a weak function like a local one, with its file in
    front, and so do the calls to it from the same file; but the link may
    bind those calls to a strong definition elsewhere (the system's own
    callbacks and MSP functions replace the platform's empty defaults). So a
    file-qualified title stands for the global symbol of its name when the
    image has one, or when the map shows that name's code kept from other
    objects only; a function defined in several objects is then taken from
    the object whose code the link kept."""

    def canonical(title, obj):
        if ":" not in title:
            return title
        name = symbol_name(title)
        owners = (kept or {}).get(".text." + name, [])
        if name in global_names or (owners and obj not in owners):
            return name
        return title

    candidates = {}
    for base, obj in units:
        ci_path, su_path = base + ".ci", base + ".su"
        for p in (ci_path, su_path):
            if not os.path.exists(p):
                raise InputError(f"{p}:1: expected this file next to {obj} (built without "
                                 "-fstack-usage -fcallgraph-info=su?)")
        su = parse_su(su_path)
        defined, edges = parse_ci(ci_path)
        for title, (name, loc, ci_bytes, ci_kind, ci_line) in defined.items():
            entry = su.get((loc, name))
            if entry is None:
                raise InputError(f"{ci_path}:{ci_line}: expected {su_path} to list {loc}:{name}")
            su_bytes, su_kind, su_line = entry
            if (su_bytes, su_kind) != (ci_bytes, ci_kind):
                raise InputError(f"{su_path}:{su_line}: {name} uses {su_bytes} bytes ({su_kind}) "
                                 f"here but {ci_bytes} bytes ({ci_kind}) in {ci_path}:{ci_line}")
            if su_kind == "dynamic":
                raise InputError(f"{su_path}:{su_line}: {name} allocates an unbounded amount "
                                 "of stack")
            fn = Function(canonical(title, obj), short_name(name), su_bytes, obj)
            fn.callees = [canonical(t, obj) for s, t in edges if s == title]
            candidates.setdefault(fn.title, []).append(fn)
    graph = {}
    for title, fns in candidates.items():
        if len(fns) > 1 and kept is not None:
            owners = kept.get(".text." + symbol_name(title), [])
            chosen = [f for f in fns if f.origin in owners]
            fns = chosen or fns
        # Without a map to tell which one the link kept, assume the larger.
        graph[title] = max(fns, key=lambda f: f.frame)
    return graph


def short_name(signature):
    """'void {anonymous}::Rx_Drop_Frame()' -> 'Rx_Drop_Frame'."""
    base = signature.split("(", 1)[0]
    base = base.rsplit(" ", 1)[-1]
    base = base.split("::")[-1]
    return base or signature


# ------------------------------------------------- run-time library routines


TARGET = re.compile(r"^([0-9a-f]+) <([^>+]+)(?:\+0x[0-9a-f]+)?>")
CONDITION = re.compile(r"(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.w|\.n)?$")
STACK_ADJUST = re.compile(r"^sp, (?:sp, )?#(\d+)")
PRE_DECREMENT = re.compile(r"\[sp, #-(\d+)\]!")


class Disassembly:
    """The image's code, from the toolchain's disassembler: (address, text)
    of every instruction in address order."""

    def __init__(self, elf, objdump):
        self.elf = elf
        out = subprocess.run(
            [objdump, "-d", "--no-show-raw-insn", elf.path],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        self.code = []
        for line in out.split("\n"):
            m = re.match(r"^\s+([0-9a-f]+):\s+(.*)$", line)
            if m:
                self.code.append((int(m.group(1), 16), m.group(2).strip()))

    def body(self, symbol):
        """Instructions of [value, value + size)."""
        start = symbol["value"] & ~1
        end = start + symbol["extent"]
        return [(a, t) for a, t in self.code if start <= a < end]

    def function_at(self, address):
        """The function holding the address. Among aliases the global name
        wins over weak and local ones (Default_Handler over the device
        handlers that alias it), then the name that sorts first."""

        def rank(s):
            return ({1: 0, 2: 1}.get(s["bind"], 2), s["name"])

        best = None
        for s in self.elf.symbols:
            if s["type"] == Elf.STT_FUNC and s["extent"] > 0:
                lo = s["value"] & ~1
                if lo <= address < lo + s["extent"] and (best is None or rank(s) < rank(best)):
                    best = s
        return best

    def uses_fp(self, name):
        """Whether the function executes a floating-point instruction (all of
        them are v-prefixed in the unified syntax)."""
        for sym in self.elf.functions(name):
            for _address, text in self.body(sym):
                if text.startswith("v"):
                    return True
        return False


def register_count(operands):
    regs = operands.strip().lstrip("{").split("}")[0]
    count = 0
    for part in regs.split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-")
            count += int(b.strip()[1:]) - int(a.strip()[1:]) + 1
        elif part:
            count += 1
    return count


def library_function(dis, title):
    """Frame and calls of a routine from the run-time library, read from its
    code: every push and stack adjustment in it is added up (an upper bound,
    whatever path it takes), and each call or branch out of it is a callee."""
    syms = [s for s in dis.elf.functions(title) if s["shndx"] != 0]
    if not syms:
        return None
    sym = syms[0]
    lo, hi = sym["value"] & ~1, (sym["value"] & ~1) + sym["extent"]
    frame = 0
    callees = []
    for _address, text in dis.body(sym):
        parts = text.split(None, 1)
        mnemonic = CONDITION.sub("", parts[0])
        operands = parts[1] if len(parts) > 1 else ""
        if PRE_DECREMENT.search(operands):  # str/strd rX, [sp, #-N]!
            frame += int(PRE_DECREMENT.search(operands).group(1))
        elif mnemonic == "push" or (mnemonic == "stmdb" and operands.startswith("sp!")):
            frame += 4 * register_count(operands.split("sp!,")[-1])
        elif mnemonic == "vpush":
            frame += register_count(operands) * (8 if "d" in operands else 4)
        elif mnemonic in ("sub", "subw") and STACK_ADJUST.match(operands):
            frame += int(STACK_ADJUST.match(operands).group(1))
        elif mnemonic in ("blx", "bx") and "<" not in operands:
            if operands.strip() != "lr":
                raise InputError(f"{dis.elf.path}: {title} calls through a register "
                                 f"({text}); its stack cannot be bounded")
        elif mnemonic in ("bl", "blx", "b"):
            m = TARGET.match(operands)
            if m and not lo <= int(m.group(1), 16) < hi:
                target = int(m.group(1), 16)
                callee = dis.function_at(target)
                if callee is None:
                    raise InputError(f"{dis.elf.path}: {title} branches to 0x{target:08x}, "
                                     "outside every function")
                if callee["name"] not in callees:
                    callees.append(callee["name"])
    fn = Function(title, title, frame, "disassembly")
    fn.callees = callees
    return fn


# ------------------------------------------------------------ deepest path


class Analysis:
    def __init__(self, graph, dis):
        self.graph = graph
        self.dis = dis
        self.memo = {}
        self.notes = []

    def function(self, title, caller):
        fn = self.graph.get(title)
        if fn is None and self.dis is not None:
            name = symbol_name(title)
            fn = library_function(self.dis, name)
            if fn is None and not any(s["name"] == name for s in self.dis.elf.symbols):
                # The call graph is recorded before the last passes; a library
                # call they replaced (a signed 64-bit division proved unsigned)
                # is named there but linked nowhere, so no code can make it.
                fn = Function(title, name, 0, "not linked")
                self.notes.append(f"{name}, named in the call graph of {caller}, is not in "
                                  "the image: that call was dropped after the graph was made")
            if fn is not None:
                self.graph[title] = fn
        elif fn is not None and self.dis is not None and fn.origin != "disassembly":
            self.add_calls_from_code(fn)
        if fn is None:
            where = f" (called by {caller})" if caller else ""
            raise InputError(f"{title}{where}: no stack usage for it in any object and "
                             "no code for it in the image")
        return fn

    def add_calls_from_code(self, fn):
        """Calls the final code makes that the call graph does not name: it
        is recorded before the last passes, which may still turn an
        operation into a library call (a 64-bit division proved unsigned
        calls the unsigned routine)."""
        if getattr(fn, "code_checked", False):
            return
        fn.code_checked = True
        code = library_function(self.dis, symbol_name(fn.title))
        if code is None:
            return
        # Compared by address: a routine may be called under any of its aliases.
        named = set()
        for c in fn.callees:
            named.update(s["value"] & ~1 for s in self.dis.elf.functions(symbol_name(c)))
        for callee in code.callees:
            if any((s["value"] & ~1) in named for s in self.dis.elf.functions(callee)):
                continue
            titles = [t for t in self.graph if symbol_name(t) == callee]
            fn.callees.append(titles[0] if len(titles) == 1 else callee)
            self.notes.append(f"{fn.name} calls {callee} in its code, which its call graph "
                              "does not name; counted")

    def deepest(self, title, caller=None, active=()):
        """(bytes, path) of the deepest call chain from title."""
        if title == INDIRECT:
            raise InputError(f"{caller} makes an indirect call: its stack cannot be bounded")
        if title in active:
            chain = " > ".join(self.graph[t].name for t in active + (title,))
            raise InputError(f"recursion: {chain}; its stack cannot be bounded")
        if title in self.memo:
            return self.memo[title]
        fn = self.function(title, caller)
        best = (0, [])
        for callee in fn.callees:
            below = self.deepest(callee, fn.name, active + (title,))
            if below[0] > best[0]:
                best = below
        result = (fn.frame + best[0], [(fn.name, fn.frame)] + best[1])
        self.memo[title] = result
        return result

    def reachable(self, title, seen=None):
        seen = set() if seen is None else seen
        if title in seen or title == INDIRECT:
            return seen
        seen.add(title)
        for callee in self.function(title, None).callees:
            self.reachable(callee, seen)
        return seen

    def fp_state(self, roots):
        """Why the code reachable from roots may hold live FP state (the
        first function that executes an FP instruction), or None when it
        cannot. Without the image every layer is taken to have FP state."""
        if self.dis is None:
            return "assumed: no image to look into"
        titles = set()
        for r in roots:
            self.reachable(r, titles)
        for t in sorted(titles):
            if self.dis.uses_fp(symbol_name(t)):
                return f"{self.function(t, None).name} uses the FPU"
        return None


def stack_figure(graph, dis, entry, thread, layers):
    """Worst case over the nested layers; returns (total, report lines)."""
    an = Analysis(graph, dis)
    rows = []
    total = 0

    def path_text(path):
        return " > ".join(f"{name} {frame}" for name, frame in path)

    entry_frame = 0
    entry_path = []
    if entry:
        fn = an.function(entry, None)
        entry_frame = fn.frame
        entry_path = [(fn.name, fn.frame)]
    depth, path = an.deepest(thread)
    rows.append(("thread", entry_frame + depth, path_text(entry_path + path)))
    total += entry_frame + depth
    below = [thread]
    for layer in layers:
        # The frame holds the state of the code it interrupts: the layer just
        # below. Entering a handler clears the FP-active flag, so a handler
        # that does no FP work leaves none to stack for the next layer.
        fp = an.fp_state(below)
        frame = (FRAME_FP if fp else FRAME_BASIC) + FRAME_ALIGN
        why = (
            f"{FRAME_FP} with FP state ({fp}) + {FRAME_ALIGN} alignment"
            if fp
            else f"{FRAME_BASIC}, no FP state below + {FRAME_ALIGN} alignment"
        )
        rows.append(("exception frame", frame, why))
        total += frame
        results = [(an.deepest(h), h) for h in layer]
        (depth, path), _head = max(results, key=lambda r: r[0][0])
        others = ", ".join(f"{an.function(h, None).name} {d}" for (d, _p), h in results
                           if h != _head)
        text = path_text(path) + (f"   (also {others})" if others else "")
        rows.append((an.function(_head, None).name, depth, text))
        total += depth
        below = layer
    return total, rows, an.notes


def flash_by_origin(placed, data_image):
    """Where the flash goes, from the map's placements in flash."""
    groups = {
        "vector table": 0,
        "firmware (Core)": 0,
        "platform HAL": 0,
        "libgcc": 0,
        "libc and start files": 0,
        "other": 0,
    }
    for section, address, size, obj in placed:
        if not in_region(address, FLASH_REGION) or size == 0:
            continue
        if section == ".isr_vector":
            group = "vector table"
        elif "libgcc.a(" in obj:
            group = "libgcc"
        elif os.path.isabs(obj) or ".a(" in obj:
            group = "libc and start files"
        elif "/platform/" in obj:
            group = "platform HAL"
        elif "/Core/" in obj:
            group = "firmware (Core)"
        else:
            group = "other"
        groups[group] += size
    groups[".data image"] = data_image
    return {name: size for name, size in groups.items() if size}


# ------------------------------------------------------------------ output


def budget_line(label, value, budget, detail):
    verdict = "ok" if value <= budget else f"OVER by {value - budget:,} B"
    return f"  {label:<11}{value:>8,} B  of {budget:>6,} B  {verdict:<18}{detail}"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--elf", help="the linked image")
    ap.add_argument("--map", help="the link map (which objects, which definitions won)")
    ap.add_argument("--build-dir", help="directory the map's object paths are relative to")
    ap.add_argument("--unit", action="append", default=[],
                    help="base path of a .su/.ci pair (instead of the map's objects)")
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--entry", default="Reset_Handler", help="caller of the thread root")
    ap.add_argument("--thread", default="main")
    ap.add_argument("--flash-budget", type=int, default=FLASH_BUDGET, help="bytes")
    ap.add_argument("--ram-budget", type=int, default=RAM_BUDGET, help="bytes")
    ap.add_argument("--stack-budget", type=int, default=STACK_BUDGET, help="bytes")
    ap.add_argument("--layer", action="append",
                    help="comma-separated handlers of one priority level, least urgent first")
    args = ap.parse_args(argv)
    layers = [l.split(",") for l in (args.layer or DEFAULT_LAYERS)]

    try:
        elf = Elf(args.elf) if args.elf else None
        kept, objects, placed = parse_map(args.map) if args.map else (None, [], [])
        build_dir = args.build_dir or (os.path.dirname(args.map) if args.map else ".")
        units = [(u, u) for u in args.unit]
        if not units:
            units = [(os.path.join(build_dir, re.sub(r"\.(obj|o)$", "", o)), o) for o in objects]
        if not units:
            raise InputError("no objects: give --map or --unit")
        global_names = frozenset(
            s["name"] for s in (elf.symbols if elf else []) if s["bind"] in (1, 2)  # GLOBAL, WEAK
        )
        graph = build_graph(units, kept, global_names)
        dis = None
        if elf is not None and shutil.which(args.objdump):
            dis = Disassembly(elf, args.objdump)
        entry = args.entry if args.entry in graph else None
        total, rows, notes = stack_figure(graph, dis, entry, args.thread, layers)
    except InputError as e:
        print(f"image report: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"image report: {e.filename}: {e.strerror}", file=sys.stderr)
        return 1

    print(f"Image budgets{': ' + args.elf if args.elf else ''}")
    if elf is not None:
        flash, ram = size_figures(elf)
        parts = ", ".join(f"{n} {s:,}" for n, s in flash.items())
        print(budget_line("flash", sum(flash.values()), args.flash_budget, f"({parts})"))
        if placed:
            origins = flash_by_origin(placed, flash.get(".data", 0))
            print("    by origin: " + ", ".join(f"{n} {v:,}" for n, v in origins.items()))
        parts = ", ".join(f"{n} {s:,}" for n, s in ram.items())
        print(budget_line("static RAM", sum(ram.values()), args.ram_budget, f"({parts})"))
    print(budget_line("stack", total, args.stack_budget, "(worst case; the link reserves 1,024 B)"))
    print("  worst-case stack, layer by layer (bytes; from .su/.ci, library routines "
          "from their code):")
    for label, value, text in rows:
        print(f"    {label:<20}{value:>5}  {text}")
    for note in notes:
        print(f"  note: {note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

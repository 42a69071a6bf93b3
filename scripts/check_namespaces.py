#!/usr/bin/env python3
"""Checks that each source file declares its code in the namespace of its folder.

A file's folder names its namespace: the runtime's apps/runtime/src/.../<folder>/ is nuvel::runtime::<folder>,
the desktop's features/src/features/<folder>/ is nuvel::<folder>, and the desktop's bridge
apps/desktop/bridge/src/bridge/.../<folder>/ is nuvel::desktop::<folder>. A file may open namespaces inside its
own (detail, a command's vocabulary), declare types and functions of other namespaces without defining them
(the controller declares the composition root's default_services(), which the link step joins to the root's
definition), and specialise the JSON engine's codecs (nuvel::json) or std's traits; anything else it declares
elsewhere is a mismatch.

Usage: check_namespaces.py [--list] [ROOT]. Prints the count per tree and each mismatch; exits 1 on any
mismatch.
"""

import pathlib
import re
import sys

# (folder under the root, namespace of a file in <folder>/.../<leaf>/: the prefix joined with the leaf)
TREES = (
    ("apps/runtime/src", "nuvel::runtime::"),
    ("features/src/features", "nuvel::"),
    ("apps/desktop/bridge/src/bridge", "nuvel::desktop::"),
)
# Namespaces any file may add to: the JSON engine finds a type's codec as a specialisation in its own
# namespace, and std's traits are specialised in std.
SPECIALISATION_NAMESPACES = ("nuvel::json", "std")

_TOKEN = re.compile(
    r"""//[^\n]*|/\*.*?\*/|R"([^(]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'|^\s*\#[^\n]*(?:\\\n[^\n]*)*"""
    r"""|[A-Za-z_][A-Za-z_0-9]*(?:::[A-Za-z_][A-Za-z_0-9]*)*|[{};]|\S""",
    re.DOTALL | re.MULTILINE,
)


def tokens(text):
    for match in _TOKEN.finditer(text):
        token = match.group(0)
        if token.startswith(("//", "/*", '"', "'", "R\"")) or token.lstrip().startswith("#"):
            continue
        yield token


class Block:
    def __init__(self, path, is_namespace):
        self.path = path
        self.is_namespace = is_namespace
        self.content = []


def content_namespaces(text):
    """The namespaces in which the text declares something more than forward declarations."""
    stack = [Block("", True)]
    found = set()
    pending = None  # the name of a namespace whose brace comes next
    items = list(tokens(text))
    i = 0
    while i < len(items):
        token = items[i]
        if token == "namespace" and i + 1 < len(items):
            following = items[i + 1]
            if following == "{":
                pending = ""
                i += 1
                continue
            if i + 2 < len(items) and items[i + 2] == "{":
                pending = following
                i += 2
                continue
        if token == "{":
            parent = stack[-1]
            if pending is not None:
                path = "::".join(part for part in (parent.path, pending) if part)
                stack.append(Block(path, True))
            else:
                parent.content.append(token)
                stack.append(Block(parent.path, False))
            pending = None
        elif token == "}":
            block = stack.pop()
            if block.is_namespace:
                close(block, found)
            elif stack:
                stack[-1].content.append(token)
        else:
            stack[-1].content.append(token)
        i += 1
    while len(stack) > 1:
        close(stack.pop(), found)
    return found


def close(block, found):
    if not block.path or not block.content or only_forward_declarations(block.content):
        return
    found.add(block.path)


# A class or struct named and no more, or a function declared without a body.
_DECLARATION = r"(?:(?:class|struct) [A-Za-z_0-9]+ ;|[^;{}=()]*[A-Za-z_0-9] \( [^;{}=]*\) ;)\s*"


def only_forward_declarations(content):
    text = " ".join(content)
    return re.fullmatch(f"(?:{_DECLARATION})+", text + " ") is not None


def matches(namespaces, expected):
    for namespace in namespaces:
        if namespace == expected or namespace.startswith(expected + "::"):
            continue
        if any(namespace == s or namespace.startswith(s + "::") for s in SPECIALISATION_NAMESPACES):
            continue
        return False
    return any(n == expected or n.startswith(expected + "::") for n in namespaces) or not namespaces


def main(argv):
    listing = "--list" in argv
    args = [a for a in argv if a != "--list"]
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent)
    failed = False
    for folder, prefix in TREES:
        files = sorted(p for p in (root / folder).rglob("*") if p.suffix in (".hpp", ".cpp", ".h"))
        matching = 0
        for file in files:
            expected = prefix + file.parent.name
            namespaces = content_namespaces(file.read_text(encoding="utf-8"))
            relative = file.relative_to(root).as_posix()
            if matches(namespaces, expected):
                matching += 1
                if listing:
                    print(f"  ok {relative}")
            else:
                failed = True
                print(f"  {relative}: {', '.join(sorted(namespaces))} (folder: {expected})")
        print(f"{folder}: {matching} of {len(files)} files in the namespace of their folder")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

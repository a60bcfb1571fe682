#!/usr/bin/env python3
"""Checks the links and every #include of the modules against the module table.

The table is the one in docs/STYLE.md under "Modules and what each may use":
the first column names modules in backticks, the last column lists what they
may use, modules in backticks and libraries by the names below. An include is
an edge whether or not a link makes it reachable: a module that includes a
header of another module, or of a library, must have it in its row. Internal
headers of another module (beside its sources) are never allowed. Links are
edges too: each module's target_link_libraries may name only modules of its
row, and a module that includes another module's header must link that
module itself rather than reach it through a link of a link. A row may keep
a folder of its module to one header folder of a library, as in "Qt 6
(model/: QtCore only)": the files under that folder may include only that
library's headers in that header folder. A top-level
folder with a CMakeLists.txt that the table does not name fails too, so that
a new module gets its row. A row may also name a library target defined
inside another module's folder (a part of that module with a row of its
own): its files are the ones its add_library() lists, its public headers are
those of them under an include/ folder, and a module allowed the part may
include those headers and no other header of the module around it. Prints
one line per offence and exits 1; exits 0 when every edge is allowed.

Usage: tools/check-includes.py [SOURCE_DIR]
"""

import os
import re
import sys

STYLE = "docs/STYLE.md"
TABLE_HEADING = "## Modules and what each may use"
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
# Folders that hold no product module.
NOT_MODULES = {"tests", "benchmarks", "cmake", "tools", "docs", "build", ".git", ".ci"}

# Headers of the libraries a row may name, by the first path component or
# the whole name; the value is the name the table uses.
LIBRARY_HEADERS = {
    "openssl": "OpenSSL",
    "sodium.h": "libsodium",
    "sodium": "libsodium",
    "argon2.h": "libargon2",
    "lz4.h": "liblz4",
    "lz4frame.h": "liblz4",
    "lz4hc.h": "liblz4",
    "acl": "libacl",
    "sys/acl.h": "libacl",
    "libsmbclient.h": "libsmbclient",
    "unicode": "ICU",
    "seccomp.h": "libseccomp",
    "systemd": "libsystemd",
    "libsecret": "libsecret",
    "glib.h": "GLib",
    "gio": "GLib",
    "JavaScriptCore": "JavaScriptCore",
    "nlohmann": "nlohmann-json",
    "fuse.h": "libfuse",
    "fuse_lowlevel.h": "libfuse",
    "fuse3": "libfuse",
    "ext2fs": "libext2fs",
    "et": "libext2fs",
    "ntfs-3g": "libntfs-3g",
    # ntfs-3g's driver program, compiled inside the NTFS filesystem process
    # from Debian's source package.
    "ntfs-3g.c": "libntfs-3g",
    "ntfs-3g_common.c": "libntfs-3g",
    "exfat.h": "libexfat",
    "gtest": "GoogleTest",
    "gmock": "GoogleTest",
    "QtCore": "Qt 6",
    "QtGui": "Qt 6",
    "QtWidgets": "Qt 6",
    "QtDBus": "Qt 6",
    "xcb": "libxcb",
}

# Test-only seams: symbols that no product source may name outside the file
# that defines them (their header and definition).
TEST_ONLY_SYMBOLS = {"xqm_kdf_test_set_cost"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
TARGET = re.compile(r"\badd_(?:library|executable)\(\s*([\w.-]+)")
TARGET_FILES = re.compile(r"\badd_library\(\s*([\w.-]+)([^)]*)\)", re.S)
LINKS = re.compile(r"\btarget_link_libraries\(\s*([\w.-]+)([^)]*)\)", re.S)


def read_table(root):
    """{module: (allowed modules, allowed-text)} from the table of STYLE.md."""
    path = os.path.join(root, STYLE)
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        start = lines.index(TABLE_HEADING)
    except ValueError:
        sys.exit(f"{STYLE}: no heading '{TABLE_HEADING}'")
    rows = {}
    in_table = False
    for line in lines[start + 1:]:
        if not line.startswith("|"):
            if in_table:
                break
            continue
        in_table = True
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        names = re.findall(r"`([^`]+)`", cells[0])
        if not names or set(cells[0]) <= set("-: "):
            continue  # the heading row or the rule under it
        allowed = set(re.findall(r"`([^`]+)`", cells[-1]))
        for name in names:
            rows[name] = (allowed, cells[-1])
    if not rows:
        sys.exit(f"{STYLE}: the module table is empty")
    return rows


def source_files(folder):
    for directory, subdirectories, files in os.walk(folder):
        subdirectories[:] = sorted(d for d in subdirectories if d not in NOT_MODULES)
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(directory, name)


def public_headers(root, own_files):
    """{path under an include/ folder: module}."""
    index = {}
    for module, files in own_files.items():
        for relative in files:
            parts = relative.split("/")
            if "include" in parts:
                at = len(parts) - 1 - parts[::-1].index("include")
                index["/".join(parts[at + 1:])] = module
    return index


def module_parts(root, table, folders):
    """{part: (module, [its files relative to root])} for the rows that name a
    library target defined inside another module's folder."""
    parts = {}
    for module in folders:
        for path, text in cmake_files(os.path.join(root, module)):
            base = os.path.dirname(path)
            for target, words in TARGET_FILES.findall(text):
                if target in table and target != module:
                    files = [os.path.relpath(os.path.normpath(os.path.join(base, word)), root)
                             for word in words.split()
                             if word.endswith(SOURCE_SUFFIXES)]
                    parts[target] = (module, [f.replace(os.sep, "/") for f in files])
    return parts


def cmake_files(folder):
    for directory, subdirectories, files in os.walk(folder):
        subdirectories[:] = sorted(subdirectories)
        if "CMakeLists.txt" in files:
            path = os.path.join(directory, "CMakeLists.txt")
            with open(path, encoding="utf-8") as f:
                # Comments may hold parentheses; drop them.
                yield path, re.sub(r"#[^\n]*", "", f.read())


def module_links(root, folders, parts):
    """{module: {linked module: first CMakeLists.txt that links it}}; a part's
    target is its own module, linking and linked."""
    owner = {}
    texts = {}
    for module in folders:
        texts[module] = list(cmake_files(os.path.join(root, module)))
        for _, text in texts[module]:
            for target in TARGET.findall(text):
                owner[target] = target if target in parts else module
    links = {module: {} for module in list(folders) + list(parts)}
    for module in folders:
        for path, text in texts[module]:
            for target, words in LINKS.findall(text):
                linking = owner.get(target, module)
                for word in words.split():
                    linked = owner.get(word)
                    if linked is not None and linked != linking:
                        links[linking].setdefault(linked, os.path.relpath(path, root))
    return links


FOLDER_ONLY = re.compile(r"([\w.-]+)/: ([\w.-]+) only")


def folder_restrictions(allowed_text):
    """{folder: header folder} from the notes "FOLDER/: HEADERS only" of a row."""
    return dict(FOLDER_ONLY.findall(allowed_text))


def library_of(header):
    if header in LIBRARY_HEADERS:
        return LIBRARY_HEADERS[header]
    first = header.split("/", 1)[0]
    if "/" in header and first in LIBRARY_HEADERS:
        return LIBRARY_HEADERS[first]
    return None


def table_cycles(table):
    """The cycles among the rows' modules, each once as a path "a -> b -> a".

    Modules stack: a module may use only modules below it, so two rows that
    reach each other (directly or through others) are a back edge."""
    cycles = []
    seen = set()
    for start in sorted(table):
        # Depth-first from `start`, keeping the path, until it comes back.
        stack = [(start, [start])]
        while stack:
            module, path = stack.pop()
            for used in sorted(table.get(module, (set(), ""))[0], reverse=True):
                if used not in table:
                    continue
                if used == start:
                    members = frozenset(path)
                    if members not in seen:
                        seen.add(members)
                        cycles.append(" -> ".join(path + [start]))
                elif used not in path:
                    stack.append((used, path + [used]))
    return cycles


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    table = read_table(root)
    offences = []
    for cycle in table_cycles(table):
        offences.append(f"{STYLE}: rows that use each other: {cycle}")

    folders = sorted(
        d for d in os.listdir(root)
        if d not in NOT_MODULES and not d.startswith(".")
        and os.path.isfile(os.path.join(root, d, "CMakeLists.txt")))
    for folder in folders:
        if folder not in table:
            offences.append(f"{folder}/: a module folder that the table of {STYLE} does not name")
    folder_modules = [m for m in table if os.path.isdir(os.path.join(root, m))]
    parts = module_parts(root, table, folder_modules)
    modules = folder_modules + sorted(parts)
    own_files = {m: [p[len(root) + 1:].replace(os.sep, "/")
                     for p in source_files(os.path.join(root, m))]
                 for m in folder_modules}
    file_owner = {}
    for part, (module, files) in sorted(parts.items()):
        own_files[part] = [f for f in files if os.path.isfile(os.path.join(root, f))]
        own_files[module] = [f for f in own_files[module] if f not in files]
        for f in own_files[part]:
            file_owner[f] = part
    index = public_headers(root, own_files)

    links = module_links(root, folder_modules, parts)
    for module in modules:
        for linked, path in sorted(links[module].items()):
            if linked not in table[module][0]:
                offences.append(f"{path}: {module} links {linked}, which its row does not allow")

    for module in modules:
        allowed, allowed_text = table[module]
        restrictions = folder_restrictions(allowed_text)
        for relative in own_files[module]:
            path = os.path.join(root, relative)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                bracket, header = match.groups()
                where = f"{relative}:{number}"
                target = None
                if bracket == '"':
                    beside = os.path.normpath(os.path.join(os.path.dirname(path), header))
                    if os.path.isfile(beside):
                        beside_relative = os.path.relpath(beside, root).replace(os.sep, "/")
                        inside = file_owner.get(beside_relative, beside_relative.split("/")[0])
                        if inside != module:
                            into = inside if inside in parts else inside + "/"
                            offences.append(f"{where}: \"{header}\" reaches into {into}")
                            continue
                        target = module
                    elif any(f == header or f.endswith("/" + header) for f in own_files[module]):
                        target = module
                if target is None and header in index:
                    target = index[header]
                if target is not None:
                    if target != module and target not in allowed:
                        offences.append(f"{where}: {module} includes {header} of {target}, "
                                        f"which its row does not allow")
                    elif target != module and target not in links[module]:
                        offences.append(f"{where}: {module} includes {header} of {target} "
                                        f"without linking {target} itself")
                    continue
                library = library_of(header)
                if library is not None:
                    if library.lower() not in allowed_text.lower():
                        offences.append(f"{where}: {module} includes {header} of {library}, "
                                        f"which its row does not allow")
                        continue
                    for folder, only in restrictions.items():
                        inside = relative.startswith(f"{module}/{folder}/")
                        if (inside and library_of(only + "/") == library
                                and header.split("/", 1)[0] != only):
                            offences.append(f"{where}: {module}/{folder}/ includes {header}, "
                                            f"but its row keeps {folder}/ to {only}")
                    continue
                if bracket == '"':
                    offences.append(f"{where}: \"{header}\" is no header of {module} nor a "
                                    f"public header of a module")
            for symbol in TEST_ONLY_SYMBOLS:
                if symbol in text and not relative.endswith(("kdf.h", "kdf.cpp")):
                    offences.append(f"{relative}: names the test-only {symbol}")

    for offence in offences:
        print(offence)
    if offences:
        print(f"{len(offences)} edge(s) that the table of {STYLE} does not allow")
        return 1
    print(f"the links and includes of {len(modules)} modules agree with {STYLE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

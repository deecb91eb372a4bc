#!/usr/bin/env python3
"""Checks that dependencies run one way.

Reads BUILD_DIR/layers.json (written by cmake/TandrelLayers.cmake at configure time: every target with its
folder, sources and direct links) and the `#include "..."` lines of the project's files, and fails when
  - a file includes a header of another folder whose library its target does not link directly,
  - a target links a library of another folder that none of its files includes,
  - folders include each other in a cycle, or libraries link each other in a cycle.

Usage: scripts/check_layers.py BUILD_DIR
"""

import json
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
LIBRARY_TYPES = {"STATIC_LIBRARY", "OBJECT_LIBRARY", "SHARED_LIBRARY"}
# Folders whose targets the build adds on its own (precompiled-header hosts); they include nothing of ours.
IGNORED_DIRS = {"cmake"}
# Libraries every test links whether or not it includes them (tandrel_test adds them).
AUTOMATIC_LINKS = {"tandrel_testing"}
# Interface targets that only carry flags or gather other libraries; links are looked through them.
INTERFACE_HELPERS = ("tandrel_warnings", "tandrel_pch", "tandrel_app")


def load(build_dir):
    with open(os.path.join(build_dir, "layers.json"), encoding="utf-8") as f:
        return json.load(f)


def clean_link(link):
    match = re.fullmatch(r"\$<LINK_ONLY:(.*)>", link)
    return match.group(1) if match else link


class Project:
    def __init__(self, layers):
        self.root = os.path.realpath(layers["source_dir"])
        self.targets = {}
        for entry in layers["targets"]:
            entry["dir"] = os.path.realpath(entry["dir"])
            entry["links"] = [clean_link(link) for link in entry["links"]]
            entry["sources"] = [os.path.realpath(s) for s in entry["sources"] if s.endswith(SOURCE_SUFFIXES)]
            self.targets[entry["name"]] = entry
        self.target_dirs = {t["dir"] for t in self.targets.values()}
        self.libraries_in = defaultdict(list)
        self.targets_in = defaultdict(list)
        for t in self.targets.values():
            if t["type"] in LIBRARY_TYPES | {"EXECUTABLE"}:
                self.targets_in[t["dir"]].append(t["name"])
            # A header-only helper folder offers itself as an interface library.
            if t["type"] in LIBRARY_TYPES or (t["type"] == "INTERFACE_LIBRARY" and t["dir"] != self.root
                                               and not t["name"].startswith(INTERFACE_HELPERS)):
                self.libraries_in[t["dir"]].append(t["name"])
        # Where quoted includes are found: the folders that targets offer to those that link them.
        roots = {os.path.realpath(d) for t in self.targets.values() for d in t.get("include_dirs", [])}
        self.include_roots = sorted(d for d in roots if d.startswith(self.root))
        self._includes = {}

    def rel(self, path):
        return os.path.relpath(path, self.root)

    def owner_dir(self, path):
        """The folder of the target a file belongs to: the nearest folder above it that defines targets."""
        d = os.path.dirname(path)
        while d.startswith(self.root) and d != self.root:
            if d in self.target_dirs:
                return d
            d = os.path.dirname(d)
        return None

    def includes(self, path):
        """The project files that `path` includes, resolved as the compiler would find them."""
        if path not in self._includes:
            found = []
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                text = ""
            for name in INCLUDE.findall(text):
                for base in [os.path.dirname(path)] + self.include_roots:
                    candidate = os.path.realpath(os.path.join(base, name))
                    if os.path.isfile(candidate) and candidate.startswith(self.root):
                        found.append(candidate)
                        break
            self._includes[path] = found
        return self._includes[path]

    def project_links(self, name):
        """The project libraries a target links directly (interface helpers are looked through)."""
        out = []
        for link in self.targets[name]["links"]:
            t = self.targets.get(link)
            if t is None:
                continue
            if t["type"] == "INTERFACE_LIBRARY" and link.startswith(INTERFACE_HELPERS):
                out.extend(self.project_links(link))
            elif t["type"] in LIBRARY_TYPES or t["type"] == "INTERFACE_LIBRARY":
                out.append(link)
        return out

    def folder_files(self, d):
        """Every source and header of a folder, without the subfolders that define targets of their own."""
        out = []
        for base, _, names in os.walk(d):
            for file_name in names:
                path = os.path.join(base, file_name)
                if file_name.endswith(SOURCE_SUFFIXES) and self.owner_dir(path) == d:
                    out.append(path)
        return sorted(out)

    def files_of(self, name):
        """A target's files. The one library of a folder owns all of the folder's files; any other target
        owns its sources and the headers of its own folder that they include, transitively."""
        target = self.targets[name]
        if target["type"] in LIBRARY_TYPES and self.targets_in[target["dir"]] == [name]:
            return self.folder_files(target["dir"])
        files = [s for s in target["sources"] if s.startswith(self.root)]
        seen = set(files)
        i = 0
        while i < len(files):
            for inc in self.includes(files[i]):
                if inc not in seen and self.owner_dir(inc) == target["dir"]:
                    seen.add(inc)
                    files.append(inc)
            i += 1
        return files


def check(project):
    problems = []
    folder_edges = defaultdict(set)

    for name, target in sorted(project.targets.items()):
        if target["type"] not in LIBRARY_TYPES | {"EXECUTABLE"}:
            continue
        if os.path.basename(target["dir"]) in IGNORED_DIRS or not target["dir"].startswith(project.root):
            continue
        direct = list(dict.fromkeys(project.project_links(name)))
        # Libraries of the target's own folder pass on what they link (test support libraries, a tool's parts).
        allowed = set(direct)
        pending = [l for l in direct if project.targets[l]["dir"] == target["dir"]]
        while pending:
            lib = pending.pop()
            for more in project.project_links(lib):
                if more not in allowed:
                    allowed.add(more)
                    if project.targets[more]["dir"] == target["dir"]:
                        pending.append(more)
        used = set()
        for path in project.files_of(name):
            for inc in project.includes(path):
                dest = project.owner_dir(inc)
                if dest is None or dest == target["dir"]:
                    continue
                folder_edges[target["dir"]].add(dest)
                providers = project.libraries_in.get(dest, [])
                if not providers:
                    problems.append(f"{project.rel(path)} includes {project.rel(inc)}, whose folder has no library")
                    continue
                linked = [p for p in providers if p in allowed]
                if linked:
                    used.update(linked)
                    used.update(p for p in direct if project.targets[p]["dir"] == target["dir"])
                else:
                    problems.append(f"{project.rel(path)} includes {project.rel(inc)}, but {name} does not link "
                                    f"{' or '.join(providers)}")
        for lib in direct:
            lib_dir = project.targets[lib]["dir"]
            if lib_dir == target["dir"] or lib in used or lib in AUTOMATIC_LINKS:
                continue
            problems.append(f"{name} links {lib} but none of its files includes a header of "
                            f"{project.rel(lib_dir)}")

    # Headers nobody compiles still belong to their folder: they may include only what its libraries link.
    compiled = {f for name in project.targets for f in project.files_of(name)}
    for d, libs in project.libraries_in.items():
        if not d.startswith(project.root) or os.path.basename(d) in IGNORED_DIRS:
            continue
        allowed = {l for lib in libs for l in project.project_links(lib)} | set(libs)
        for base, _, names in os.walk(d):
            for file_name in names:
                path = os.path.join(base, file_name)
                if not file_name.endswith(SOURCE_SUFFIXES) or path in compiled or project.owner_dir(path) != d:
                    continue
                for inc in project.includes(path):
                    dest = project.owner_dir(inc)
                    if dest is None or dest == d:
                        continue
                    folder_edges[d].add(dest)
                    if not any(p in allowed for p in project.libraries_in.get(dest, [])):
                        problems.append(f"{project.rel(path)} includes {project.rel(inc)}, which no library of "
                                        f"{project.rel(d)} links")

    for cycle in cycles(folder_edges):
        problems.append("folders include each other in a cycle: " + " -> ".join(project.rel(d) for d in cycle))
    link_edges = {n: set(project.project_links(n)) for n in project.targets if project.targets[n]["type"] in LIBRARY_TYPES}
    for cycle in cycles(link_edges):
        problems.append("libraries link each other in a cycle: " + " -> ".join(cycle))
    return problems


def cycles(edges):
    """One representative cycle per strongly connected component of more than one node (Tarjan)."""
    index, low, stack, on_stack, components = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                components.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return [c + [c[0]] for c in components]


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    project = Project(load(sys.argv[1]))
    problems = check(project)
    for problem in problems:
        print(f"layers: {problem}", file=sys.stderr)
    if problems:
        print(f"layers: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print("layers: dependencies run one way")
    return 0


if __name__ == "__main__":
    sys.exit(main())

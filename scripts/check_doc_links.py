#!/usr/bin/env python3
"""Every repository path that README.md and docs/*.md name exists.

Checked, in each page:
- links and images, [text](target): a relative target is a file or folder
  next to the page; `#anchor` (alone or after a page) is one of that page's
  headings;
- paths in backticks whose first part is a top-level entry of the repository
  (`server/core/settings.h`, `tests/fuzz/`, `bench/run.sh`), where `*` may
  stand for any characters (`server/transport/chat_session.*`);
- bare source file names in backticks (`room.cpp`, `flow_control.h`): some
  file of the repository has that name.

Drafts (docs/_*.md) are not checked. Names of things the build or an installation makes (`build/bin/`,
`/etc/koru3srv/koru3srv.ini`) are no repository paths and are not checked.

Usage: check_doc_links.py [REPOSITORY_ROOT]; exits 1 and names each broken
reference as page:line.
"""

import fnmatch
import glob
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".h", ".cpp", ".py", ".sh", ".js", ".mjs", ".cmake", ".gp", ".scd")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
CODE = re.compile(r"`([^`\n]+)`")
BARE_NAME = re.compile(r"^[A-Za-z0-9_.-]+$")


def repository_files(root):
    """The tracked files, relative to root; the folder's files without git."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True, check=True).stdout
        files = [line for line in out.splitlines() if line]
        if files:
            return files
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith("build") and d != ".git"]
        files += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return files


def slug(heading):
    """The anchor a Markdown renderer gives a heading, GitHub's way."""
    text = re.sub(r"`([^`]*)`", r"\1", heading.strip().lower())
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    result, fenced = set(), False
    with open(path, encoding="utf-8") as page:
        for line in page:
            if line.startswith("```"):
                fenced = not fenced
            elif not fenced and line.startswith("#"):
                result.add(slug(line.lstrip("#")))
    return result


def pages(root):
    found = [os.path.join(root, "README.md")]
    # docs/_pending-*.md are drafts waiting to be merged into the pages.
    found += sorted(p for p in glob.glob(os.path.join(root, "docs", "*.md")) if not os.path.basename(p).startswith("_"))
    return [p for p in found if os.path.isfile(p)]


def check_page(root, page, top_level, basenames):
    problems = []
    here = os.path.dirname(page)
    name = os.path.relpath(page, root)
    fenced = False
    with open(page, encoding="utf-8") as text:
        lines = text.read().splitlines()
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        where = f"{name}:{number}"
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):  # http:, https:, mailto:
                continue
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(here, file_part)) if file_part else page
            if not os.path.exists(linked):
                problems.append(f"{where}: the link {target} names no file ({os.path.relpath(linked, root)})")
            elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
                problems.append(f"{where}: the link {target}: no heading #{anchor} in {os.path.relpath(linked, root)}")
        for code in CODE.findall(line):
            code = code.strip()
            if " " in code or code.startswith(("/", "~", "-")):
                continue
            first = code.split("/", 1)[0]
            if "/" in code and first in top_level:
                pattern = code.rstrip("/")
                if not glob.glob(os.path.join(root, pattern)):
                    problems.append(f"{where}: `{code}` is no path of the repository")
            elif "/" not in code and BARE_NAME.match(code.replace("*", "x")) and code.endswith(SOURCE_SUFFIXES):
                if not any(fnmatch.fnmatch(b, code) for b in basenames):
                    problems.append(f"{where}: no file of the repository is named `{code}`")
    return problems


def check(root):
    """The broken references of the pages under root, and the pages checked."""
    files = repository_files(root)
    top_level = {f.split("/", 1)[0] for f in files}
    basenames = {os.path.basename(f) for f in files}
    problems = []
    checked = pages(root)
    for page in checked:
        problems += check_page(root, page, top_level, basenames)
    return problems, checked


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems, checked = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} broken reference(s) in README.md and docs/")
        return 1
    print(f"{len(checked)} pages: every link and repository path they name exists")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The link check of README.md and docs/ against a small tree of its own:
each case is a line of a page and whether the check must pass it."""

import os
import runpy
import types
import tempfile
import unittest

# The check as a module, loaded from its file (scripts/ is no package).
checker = types.SimpleNamespace(**runpy.run_path(
    os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check_doc_links.py")))

TREE = {
    "server/core/settings.h": "",
    "server/transport/chat_session.h": "",
    "server/transport/chat_session.cpp": "",
    "common/wire.h": "",
    "docs/other.md": "# Other page\n\n## The web listener\n",
}

CASES = [  # (line in docs/page.md, passes)
    ("Settings in `server/core/settings.h`.", True),
    ("The old place `server/core/wire.h`.", False),
    ("A folder `server/transport/`.", True),
    ("A folder that went `server/network/`.", False),
    ("A pattern `server/transport/chat_session.*`.", True),
    ("A pattern matching nothing `server/transport/tls_session.*`.", False),
    ("A bare name `wire.h`.", True),
    ("A bare name of no file `flow_control.h`.", False),
    ("Build output `build/bin/koru3srv` and `/etc/koru3srv/koru3srv.ini`.", True),
    ("A command `make test` and a setting `koru3srv.ini`.", True),
    ("[a page](other.md) and [its part](other.md#the-web-listener).", True),
    ("[a page that is not there](missing.md)", False),
    ("[a part that is not there](other.md#limits)", False),
    ("[this page's heading](#this-page)", True),
    ("[no such heading here](#elsewhere)", False),
    ("[up and into the tree](../server/core/settings.h)", True),
    ("[a web page](https://example.org/x) and [mail](mailto:a@example.org)", True),
    ("```\n`server/gone.h` inside a fenced block\n```", True),
]


def problems_of(root):
    return checker.check(root)[0]


class DocLinksTest(unittest.TestCase):
    def test_cases(self):
        for line, passes in CASES:
            with self.subTest(line=line), tempfile.TemporaryDirectory() as root:
                for path, text in TREE.items():
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                        f.write(text)
                with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as f:
                    f.write("# Readme\n\nSee [the page](docs/page.md).\n")
                with open(os.path.join(root, "docs", "page.md"), "w", encoding="utf-8") as f:
                    f.write(f"# This page\n\n{line}\n")
                problems = problems_of(root)
                self.assertEqual(not problems, passes, problems)
                if not passes:
                    self.assertTrue(all(p.startswith("docs/page.md:3:") for p in problems), problems)

    def test_drafts_are_not_checked(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "docs"))
            with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as f:
                f.write("# Readme\n")
            with open(os.path.join(root, "docs", "_pending-chat.md"), "w", encoding="utf-8") as f:
                f.write("[later](missing.md)\n")
            self.assertEqual(problems_of(root), [])


if __name__ == "__main__":
    unittest.main()

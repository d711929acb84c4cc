"""The Python example of the README runs as shown against a real server (on a port of
its own in place of 2020) and prints what its comments say."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import unittest

from support import ServerTestCase

README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")


class ReadmeExampleTest(ServerTestCase):
    def test_the_python_example_prints_what_its_comments_say(self) -> None:
        with open(README, encoding="utf-8") as readme:
            text = readme.read()
        found = re.search(r"\n### Python client\n.*?```python\n(.*?)```", text, re.S)
        self.assertIsNotNone(found, "README.md has no Python example under 'Python client'")
        example = found.group(1).replace("2020", str(self.server.port))
        ran = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True, timeout=60)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(
            ran.stdout.splitlines(),
            [
                "42",
                "None",
                "Info(name='ratio', kind='double')",
                "42",
                "[None, 'héllo', StoreRefused('the server refused the store: the table is full or the name too long')]",
            ],
        )


if __name__ == "__main__":
    unittest.main()

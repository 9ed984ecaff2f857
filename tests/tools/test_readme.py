"""The README shows the program's own help text, so the two cannot drift."""

import os
import re
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.environ.get("HAPSWEEP_BINARY") or os.path.join(ROOT, "build", "hapsweep")


@unittest.skipUnless(os.access(BINARY, os.X_OK), f"no hapsweep program at {BINARY}")
class ReadmeTest(unittest.TestCase):
    def test_help_block_is_the_programs_help(self):
        with open(os.path.join(ROOT, "README.md")) as f:
            readme = f.read()
        block = re.search(r"<!-- help:begin -->\n```\n(.*?)```\n<!-- help:end -->", readme, re.S)
        self.assertIsNotNone(block)
        shown = subprocess.run([BINARY, "-h"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(block.group(1), shown)


if __name__ == "__main__":
    unittest.main()

"""tools/demo.sh, the README's first command, run as a user runs it (inside
a private /dev/shm, so that even its fallback never meets a real region)."""

import os
import subprocess
import tempfile
import unittest

from region import OBJECT_PATH, refuse_unless_private

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "demo.sh")


class Demo(unittest.TestCase):
    def test_shows_the_tool_at_work_exits_0_and_leaves_nothing_behind(self):
        with tempfile.TemporaryDirectory() as scratch:
            result = subprocess.run([DEMO], env=dict(os.environ, TMPDIR=scratch), capture_output=True, text=True,
                                    timeout=900)
            self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr[-3000:])
            self.assertEqual(os.listdir(scratch), [])   # its log among them
        shown = result.stdout.split("\n$ tavoshm ")
        self.assertIn("read 6144 8\n-1000,-990,-980,-970,-960,-950,-940,-930\n", shown)
        self.assertIn("tavoshm-publisher: stopped, /shm_tavo removed", result.stdout)
        self.assertTrue(shown[-1].startswith("status\n/shm_tavo: missing"), shown[-1])
        self.assertFalse(os.path.exists(OBJECT_PATH))


if __name__ == "__main__":
    refuse_unless_private()
    unittest.main(verbosity=2)

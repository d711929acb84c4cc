"""pip installs the Python client offline, without build isolation, from a copy of its
source tree, and the installed package imports and carries its type marker. Touches only
a scratch directory of its own."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("QUARN_PYTHON_CLIENT", "")


class InstallTest(unittest.TestCase):
    def test_pip_installs_the_package_offline_into_a_target_directory(self) -> None:
        self.assertTrue(os.path.isfile(os.path.join(SOURCE, "pyproject.toml")), SOURCE)
        with tempfile.TemporaryDirectory() as scratch:
            source = os.path.join(scratch, "source")
            target = os.path.join(scratch, "target")
            shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
            environment = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
            environment.pop("PYTHONPATH", None)
            subprocess.run(
                [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                 "--no-cache-dir", "--target", target, source],
                check=True, env=environment, stdout=subprocess.DEVNULL, timeout=120,
            )
            self.assertTrue(os.path.isfile(os.path.join(target, "quarn_data", "py.typed")))
            imported = subprocess.run(
                [sys.executable, "-c", "import quarn_data; print(quarn_data.__file__, quarn_data.Client)"],
                check=True, env=dict(environment, PYTHONPATH=target), cwd=scratch,
                capture_output=True, text=True, timeout=60,
            )
            self.assertTrue(imported.stdout.startswith(os.path.join(target, "quarn_data")), imported.stdout)


if __name__ == "__main__":
    unittest.main()

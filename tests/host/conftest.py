import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)


def tool_path():
    # CTest passes the freshly built binary; by hand the wrapper builds it.
    return os.environ.get("BUNDLE_TOOL") or os.path.join(ROOT, "tools", "bundle")


@pytest.fixture(scope="session")
def tool():
    path = tool_path()

    def run(*args, check=None):
        result = subprocess.run([path, *(a if isinstance(a, bytes) else str(a) for a in args)], capture_output=True, text=True,
                                errors="replace")
        if check is not None:
            assert result.returncode == check, (result.returncode, result.stdout, result.stderr)
        return result

    return run

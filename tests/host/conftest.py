import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)


# Tests that measure the tool's memory or limit its address space need the
# plain build: AddressSanitizer reserves terabytes of address space and
# doubles what a run takes. The sanitized run skips them; the plain build's
# host_tools_resources test runs them (scripts/test).
def pytest_configure(config):
    config.addinivalue_line("markers", "resources: measures the tool's memory or limits its address space")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("BUNDLE_TOOL_SANITIZED"):
        return
    skip = pytest.mark.skip(reason="measured on the plain build (host_tools_resources)")
    for item in items:
        if "resources" in item.keywords:
            item.add_marker(skip)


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

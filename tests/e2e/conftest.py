import pytest

import harness


@pytest.fixture(scope="session", autouse=True)
def wineserver():
    harness.start_wineserver()
    yield


@pytest.fixture
def temp(tmp_path):
    """A TEMP of the test's own for the program under test; tests check that
    nothing stays in it."""
    path = tmp_path / "temp"
    path.mkdir()
    return path

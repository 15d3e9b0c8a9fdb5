import pytest

import harness


@pytest.fixture(scope="session", autouse=True)
def wineserver():
    harness.start_wineserver()
    yield

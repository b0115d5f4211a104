"""Fixtures of the end-to-end tests; the harness itself is in harness.py."""

import os
import tempfile
from pathlib import Path

import pytest

import user_accounts
from harness import AGENT_BIN, BERTHD_BIN, STUB_BIN, Daemon


@pytest.fixture(scope="session")
def stub_agent():
    """The stub agent of every test, as the build made it."""
    if not os.access(STUB_BIN, os.X_OK):
        pytest.fail(f"no stub agent at {STUB_BIN} (the target stub_agent)")
    return STUB_BIN


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.call_failed = report.failed


@pytest.fixture
def make_daemon(request, stub_agent):
    """Factory: make_daemon(agent=None, user=None) lays out a root (not
    started); with a user, the root is that user's and the daemon runs as it."""
    if not os.access(BERTHD_BIN, os.X_OK):
        pytest.fail(f"no daemon binary at {BERTHD_BIN}")
    made = []

    def make(agent=None, user=None):
        d = Daemon(tempfile.mkdtemp(prefix="berthd-e2e-"), agent or stub_agent, user)
        made.append(d)
        return d

    yield make
    faults = []
    for d in made:
        fault = d.check_still_serving()
        if fault:
            faults.append(fault)
        if fault or getattr(request.node, "call_failed", False):
            # Shown under the failing test's captured output.
            print(f"--- activity log of {d.root}\n{d.log_text()}")
            try:
                print("--- daemon output\n" + (d.base / "daemon.out").read_text())
            except OSError:
                pass
        d.stop()
    if faults:
        pytest.fail("; ".join(faults))


@pytest.fixture
def daemon(make_daemon):
    """A started daemon with the stub agent and the default configuration."""
    d = make_daemon()
    d.start()
    return d


@pytest.fixture
def real_agent():
    if not os.access(AGENT_BIN, os.X_OK):
        pytest.skip(f"no delivery agent at {AGENT_BIN}")
    return AGENT_BIN


@pytest.fixture(scope="session")
def accounts():
    """Names of user_accounts.COUNT accounts of the system's user database:
    the run's own (named in the file BERTHD_TEST_ACCOUNTS) when CTest made
    them, else made for this session and removed after it. Needs root."""
    shared = os.environ.get("BERTHD_TEST_ACCOUNTS")
    if shared:
        names = Path(shared).read_text().split() if os.path.exists(shared) else []
        if not names:
            pytest.skip(user_accounts.unavailable() or f"no accounts in {shared}")
        yield names
        return
    why = user_accounts.unavailable()
    if why:
        pytest.skip(why)
    names = user_accounts.make()
    try:
        yield names
    finally:
        user_accounts.remove(names)


@pytest.fixture(scope="session")
def ordinary_user(request):
    """The user a development root is run as: one of the test accounts when
    the tests run as root, else None (this process's own user)."""
    if os.geteuid() != 0:
        return None
    return request.getfixturevalue("accounts")[0]

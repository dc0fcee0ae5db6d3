"""The checkout that the pages are checked against, read once per suite."""

import pytest

from doc_check import Checkout


@pytest.fixture(scope="session")
def checkout():
    found = Checkout()
    if found.files is None:
        pytest.skip("needs a git checkout: the pages are checked against its tracked files")
    return found


@pytest.fixture(scope="session")
def pages(checkout):
    """Every Markdown page of the checkout, by path: its text."""
    found = {path: checkout.text(path) for path in sorted(checkout.files) if path.endswith(".md")}
    assert "README.md" in found and "docs/slurm.md" in found
    return found

"""Which host names are one host: case, a trailing dot and a domain never
tell two machines apart, unless two qualified names share a short name."""

# ctest: no jobs (runs beside other tests)

import pytest

from vellastron_report import identity


@pytest.mark.parametrize("name, other, same", [
    ("node07", "NODE07", True),
    ("node07", "node07.", True),
    ("node07", "node07.cluster.example.org", True),
    ("NODE07.cluster.example.org.", "node07", True),
    ("node07.a.example.org", "node07.b.example.org", False),
    ("node07", "node70", False),
    ("node07", "node07-ib", False),
    # An address is one name: its dots are no domain.
    ("10.0.0.7", "10.0.0.7", True),
    ("10.0.0.7", "10.0.0.8", False),
    ("10.0.0.7", "10", False),
])
def test_names_are_one_host_by_case_dot_and_domain(name, other, same):
    assert identity.same_host(name, other) is same
    assert identity.same_host(other, name) is same


def test_the_spelling_reported_most_often_names_the_host():
    # Oldest first: node07 three times, then its qualified name once.
    found = identity.identify([("node07", 3), ("node07.cluster.example.org", 1), ("n1.", 1),
                               ("n1", 1), ("N2", 1)])
    assert found.host("node07.cluster.example.org") == "node07"
    assert found.aliases("node07") == ["node07.cluster.example.org"]
    # A tie goes to the newest spelling.
    assert found.host("n1.") == found.host("n1") == "n1"
    assert found.host("N2") == "N2"
    assert found.host("never-seen") == "never-seen"
    assert found.notes() == []


def test_qualified_names_that_share_a_short_name_stay_apart_and_say_so():
    found = identity.identify([("node07.a.example.org", 1), ("node07.b.example.org", 1),
                               ("node07", 1), ("NODE07.a.example.org", 1)])
    assert found.host("node07.a.example.org") == found.host("NODE07.a.example.org")
    assert found.host("node07.b.example.org") == "node07.b.example.org"
    # The short name could be either: it stays a host of its own.
    assert found.host("node07") == "node07"
    assert found.notes() == [
        "node07.a.example.org and node07.b.example.org share the name node07: kept apart"]
    assert not identity.same_host("node07", "node07.a.example.org", found)

"""Every relative link of every Markdown page of the checkout leads to a
tracked file or folder, and every anchor to a heading of the page it
names, as a viewer makes the headings' anchors."""

# ctest: no jobs

import functools

import pytest

import markdown_pages
from doc_check import broken_links


def test_every_relative_link_and_anchor_resolves(checkout, pages):
    @functools.lru_cache(maxsize=None)
    def anchors_of(path):
        return markdown_pages.heading_anchors(pages.get(path) or checkout.text(path))

    broken = []
    for page, text in pages.items():
        broken += broken_links(checkout, page, text, anchors_of)
    assert broken == []


ANCHORED = """# Vellastron

## The `--json` output
## Rocky, RHEL, Alma, Fedora: the RPMs
## Notes
## Notes
```sh
# not a heading
```
"""


@pytest.mark.parametrize("link, fault", [
    ("[a](docs/slurm.md)", None),
    ("[a](docs/slurm.md#batch-scripts)", None),
    ("[a](docs/slurm.md#batch-script)", "no heading for #batch-script in docs/slurm.md"),
    ("[a](docs/slurms.md)", "no such file: docs/slurms.md"),
    ("![a](docs/report-chart.png)", None),
    ("[a](bench/finalize_hang/)", None),
    ("[a](build/openmpi/)", "no such file: build/openmpi/"),
    ("[a](../README.md)", "no such file: ../README.md"),
    ("[a](#the---json-output)", None),
    ("[a](#rocky-rhel-alma-fedora-the-rpms)", None),
    ("[a](#notes-1)", None),
    ("[a](#notes-2)", "no heading for #notes-2 in README.md"),
    ("[a](#not-a-heading)", "no heading for #not-a-heading in README.md"),
    ("[a](https://example.org/missing)", None),
    ("`[a](docs/slurms.md)`", None),
])
def test_the_check_finds_a_broken_link_and_passes_a_sound_one(checkout, link, fault):
    text = ANCHORED + "\nSee " + link + ".\n"
    found = broken_links(checkout, "README.md", text, lambda path: (
        markdown_pages.heading_anchors(text) if path == "README.md"
        else markdown_pages.heading_anchors(checkout.text(path))))
    assert found == ([] if fault is None else ["README.md:11: " + fault])

"""The project's Markdown as a reader's viewer shows it: the headings' anchors,
the links, the code spans and the commands of the fenced examples. Shared
by the tests of the checkout's pages and of the installed ones."""

import re

FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```[ \t]*$", re.S | re.M)
CODE_SPAN = re.compile(r"(`+)(.+?)(?<!`)\1(?!`)", re.S)
LINK = re.compile(r"\]\(([^)#\s]*)(?:#([^)\s]*))?\)")
HEADING = re.compile(r"^(#{1,6})[ \t]+(.+?)[ \t#]*$", re.M)


def without_fences(text):
    """The text with every fenced block left out, line numbers kept."""
    return FENCE.sub(lambda block: "\n" * block.group(0).count("\n"), text)


def prose(text):
    """The text outside fenced blocks and code spans: what links and
    headings are read from."""
    return CODE_SPAN.sub(lambda span: " " * len(span.group(0)),
                         without_fences(text))


def heading_anchors(text):
    """The anchors a viewer gives the page's headings: their text without
    markup, lower case, punctuation dropped, blanks as hyphens, and -1, -2,
    ... after a repeated one."""
    anchors, seen = set(), {}
    for heading in HEADING.finditer(without_fences(text)):
        words = re.sub(r"\[([^]]*)\]\([^)]*\)", r"\1", heading.group(2)).replace("`", "")
        anchor = re.sub(r"[^\w\- ]", "", words.lower()).replace(" ", "-")
        count = seen.get(anchor, 0)
        seen[anchor] = count + 1
        anchors.add(anchor if count == 0 else "%s-%d" % (anchor, count))
    return anchors


def links(text):
    """Every link and image of the prose: (target, anchor, line); an empty
    target is the page itself, an absent anchor empty."""
    body = prose(text)
    return [(link.group(1), link.group(2) or "", body.count("\n", 0, link.start()) + 1)
            for link in LINK.finditer(body)]


def code_spans(text):
    """The code spans outside fenced blocks: (text, line)."""
    body = without_fences(text)
    return [(" ".join(span.group(2).split()), body.count("\n", 0, span.start()) + 1)
            for span in CODE_SPAN.finditer(body)]


def fence_commands(text):
    """The command lines of the fenced examples, with their line: every
    line of a shell block (sh), continuation lines joined; in a block of
    no language (a session), the lines after a "$ " prompt."""
    commands = []
    for block in FENCE.finditer(text):
        language = block.group(1).strip()
        first = text.count("\n", 0, block.start()) + 2
        logical, start = "", None
        for number, line in enumerate(block.group(2).splitlines(), first):
            if language == "":
                if not (line.startswith("$ ") or logical):
                    continue
                line = line[2:] if line.startswith("$ ") else line
            elif language not in ("sh", "bash"):
                break
            start = number if start is None else start
            if line.endswith("\\"):
                logical += line[:-1] + " "
                continue
            commands.append((logical + line, start))
            logical, start = "", None
    return commands

"""The records that the commands work on: a run of vellastron-memory as its
report gives it, with the root's baseline and the workers' figures of each
cluster phase."""

import datetime
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional


@dataclass(frozen=True)
class PhaseKind:
    key: str            # name in JSON and CSV
    name: str           # name for people
    title: str          # title line in the report
    unit: str           # word after "Millions" on the rate lines
    has_mb: bool        # whether the phase gives megabytes per second


PHASES = (
    PhaseKind("allocation_power", "allocation power", "Power of Memory Allocation.",
              "Allocations", False),
    PhaseKind("low_speed", "low speed", "Low speeds:", "Executions", True),
    PhaseKind("high_speed", "high speed", "High speeds:", "Executions", True),
)


@dataclass
class Measurement:
    """The root's own figures for one kernel."""
    seconds: float
    millions: float
    mb: Optional[float] = None


@dataclass
class Worker:
    rank: int
    host: str
    seconds: float
    millions: float
    mb: Optional[float] = None


@dataclass
class Summary:
    """A phase's closing figures, as the report prints them."""
    total_millions: float
    total_mb: Optional[float]
    improvement: float
    average_millions: float
    average_mb: Optional[float]


@dataclass
class Phase:
    kind: PhaseKind
    workers: List[Worker]
    summary: Summary


@dataclass
class Run:
    path: str
    source: str                       # "results file" or "console log"
    host: Optional[str]               # the root's processor name, from the file name
    started: Optional[datetime.datetime]  # local time of the root, from the file name
    processes: int
    baseline: Dict[str, Measurement]  # by phase key
    phases: List[Phase] = field(default_factory=list)
    context: Optional[Dict[str, Any]] = None    # its context record (context.Record), if any

"""python3 -m vellastron_report: the command itself. The vellastron-report
script finds the package and runs this module too."""

import sys

from vellastron_report.cli import main

if __name__ == "__main__":
    sys.exit(main())

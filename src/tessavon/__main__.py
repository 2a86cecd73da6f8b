"""`python -m tessavon ...`: the same as the `tessavon` command."""

import sys

from tessavon.cli import main

if __name__ == "__main__":
    sys.exit(main())

"""Write the reference documents generated from the field tables.

    python -m tessavon.docs [DIRECTORY]     # default: docs

writes DIRECTORY/inputs.md, outputs.md and indicators.md.
"""
import os
import sys
from typing import Optional, Sequence

from tessavon._reference import documents


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    directory = args[0] if args else "docs"
    os.makedirs(directory, exist_ok=True)
    for name, text in documents().items():
        with open(os.path.join(directory, name), "w", encoding="utf-8") as out:
            out.write(text)
        print(os.path.join(directory, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())

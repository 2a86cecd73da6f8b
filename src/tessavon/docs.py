"""Write the reference documents and the record stubs generated from the field tables.

    python -m tessavon.docs [DIRECTORY]     # default: docs

writes DIRECTORY/inputs.md, outputs.md and indicators.md, the cohort table of
DIRECTORY/natural_history.md (measured now), and rewrites the classes of the records of
arrays and numbers in the package's `_core.pyi` from their tables.
"""

import os
import sys
from typing import Optional, Sequence

from tessavon._reference import documents, stubs


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Write the documents into the directory `argv[0]` (default docs) and refresh the
    stubs; 0 when done."""
    args = list(sys.argv[1:] if argv is None else argv)
    directory = args[0] if args else "docs"
    os.makedirs(directory, exist_ok=True)
    for name, text in documents().items():
        with open(os.path.join(directory, name), "w", encoding="utf-8") as out:
            out.write(text)
        print(os.path.join(directory, name))
    page = os.path.join(directory, "natural_history.md")
    if os.path.exists(page):
        from tessavon.natural_history import refresh_document

        with open(page, encoding="utf-8") as f:
            text = f.read()
        fresh_page = refresh_document(text)
        if fresh_page != text:
            with open(page, "w", encoding="utf-8") as out:
                out.write(fresh_page)
            print(page)
    # Beside the module's real file: in a development build the package links to the sources.
    stub = os.path.join(os.path.dirname(os.path.realpath(__file__)), "_core.pyi")
    with open(stub, encoding="utf-8") as f:
        current = f.read()
    fresh = stubs(current)
    if fresh != current:
        with open(stub, "w", encoding="utf-8") as out:
            out.write(fresh)
        print(stub)
    return 0


if __name__ == "__main__":
    sys.exit(main())

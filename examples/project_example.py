"""Project the built-in example country from 1970 to 2030 and summarise its epidemic.

The same as `tessavon project`, written out with the package's functions:

    python examples/project_example.py                  # table and out/example_country.png
    python examples/project_example.py --output fig.png
    python examples/project_example.py --no-plot        # table only; matplotlib not needed
"""

import argparse
import os

import tessavon
from tessavon.cli import format_table


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--output",
        default=os.path.join("out", "example_country.png"),
        help="where to write the figure (default: %(default)s)",
    )
    parser.add_argument("--no-plot", action="store_true", help="print the table only")
    args = parser.parse_args(argv)

    inputs = tessavon.example_inputs()  # labelled inputs, 1970-2030
    results = tessavon.project(inputs)  # labelled results, every year
    table = tessavon.indicators(results)  # a DataFrame indexed by year
    print(format_table(table))
    peak = table["prevalence_15_49"].idxmax()
    print(f"\nPeak prevalence 15-49: {100 * table.loc[peak, 'prevalence_15_49']:.1f} % in {peak}")
    if not args.no_plot:
        tessavon.plot_indicators(table, args.output)
        print(f"Figure written to {args.output}")


if __name__ == "__main__":
    main()

"""Project the built-in example country from 1970 to 2030 and summarise its epidemic.

Run from the repository root:

    python examples/project_example.py                  # table and out/example_country.png
    python examples/project_example.py --output fig.png
    python examples/project_example.py --no-plot        # table only; matplotlib not needed
"""
import argparse
import os
import sys

import numpy as np

import tessavon
from tessavon import example as example_country

YEARS = example_country.YEARS


def project(pars=None):
    """Runs the whole projection, saving every year."""
    pars = example_country.build_parameters() if pars is None else pars
    return tessavon.run_model_cpp(pars, len(YEARS), list(range(len(YEARS))))


def summarise(out):
    """Yearly totals from the saved states (the last axis of every array is the year)."""
    pop = out["p_total_pop"]
    hiv = out["p_hiv_pop"]
    adults = slice(15, 50)
    hiv_negative_15_49 = (pop[adults] - hiv[adults]).sum(axis=(0, 1))
    infections_15_49 = out["p_infections"][adults].sum(axis=(0, 1))
    # Infections of the year over the HIV-negative adults at its start.
    incidence = np.full(len(YEARS), np.nan)
    incidence[1:] = infections_15_49[1:] / hiv_negative_15_49[:-1]
    adults_on_art = out["h_art_adult"].sum(axis=(0, 1, 2, 3))
    adults_with_hiv = out["h_hiv_adult"].sum(axis=(0, 1, 2)) + adults_on_art
    return {
        "population": pop.sum(axis=(0, 1)),
        "plhiv": hiv.sum(axis=(0, 1)),
        "prevalence_15_49": hiv[adults].sum(axis=(0, 1)) / pop[adults].sum(axis=(0, 1)),
        "incidence_15_49": incidence,
        "new_infections": out["p_infections"].sum(axis=(0, 1)),
        "child_infections": out["p_infections"][:5].sum(axis=(0, 1)),
        "hiv_deaths": out["p_hiv_deaths"].sum(axis=(0, 1)),
        "adults_on_art": adults_on_art,
        "adult_art_coverage": np.divide(adults_on_art, adults_with_hiv,
                                        out=np.zeros(len(YEARS)), where=adults_with_hiv > 0),
        "children_on_art": (out["hc1_art_pop"].sum(axis=(0, 1, 2, 3))
                            + out["hc2_art_pop"].sum(axis=(0, 1, 2, 3))),
        "hiv_births": out["hiv_births"],
    }


COLUMNS = [  # (heading, summary key, format)
    ("Year", None, "{:>4d}"),
    ("Population", "population", "{:>12,.0f}"),
    ("PLHIV", "plhiv", "{:>10,.0f}"),
    ("Prev 15-49 %", "prevalence_15_49", "{:>12.2f}"),
    ("New infections", "new_infections", "{:>14,.0f}"),
    ("HIV deaths", "hiv_deaths", "{:>10,.0f}"),
    ("Adults on ART", "adults_on_art", "{:>13,.0f}"),
    ("Children on ART", "children_on_art", "{:>15,.0f}"),
    ("Births to WLHIV", "hiv_births", "{:>15,.0f}"),
]


def format_table(summary, every=5):
    """The summary every `every` years and in the last year, one line per year."""
    rows = [i for i in range(len(YEARS)) if i % every == 0 or i == len(YEARS) - 1]
    widths = [len(fmt.format(0)) for _, _, fmt in COLUMNS]
    lines = ["  ".join(h.rjust(max(w, len(h))) for (h, _, _), w in zip(COLUMNS, widths))]
    for i in rows:
        cells = []
        for (heading, key, fmt), w in zip(COLUMNS, widths):
            if key is None:
                value = int(YEARS[i])
            elif key == "prevalence_15_49":
                value = 100 * summary[key][i]
            else:
                value = summary[key][i]
            cells.append(fmt.format(value).rjust(max(w, len(heading))))
        lines.append("  ".join(cells))
    return "\n".join(lines)


def plot(summary, path):
    """Prevalence, incidence and treatment over time, written as a PNG."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(15, 4.5), constrained_layout=True)

    ax = axes[0]
    ax.plot(YEARS, 100 * summary["prevalence_15_49"], color="tab:red")
    ax.set_title("HIV prevalence, ages 15-49")
    ax.set_ylabel("%")

    ax = axes[1]
    ax.plot(YEARS, 100 * summary["incidence_15_49"], color="tab:orange",
            label="adults 15-49 (per 100 HIV-negative)")
    ax.set_ylabel("infections per 100 person-years")
    ax.set_title("HIV incidence")
    twin = ax.twinx()
    twin.plot(YEARS, summary["child_infections"] / 1e3, color="tab:purple", linestyle="--",
              label="children 0-4 (thousands)")
    twin.set_ylabel("new infections of children, thousands")
    # Headroom for the legend above both curves.
    ax.set_ylim(0, 1.3 * np.nanmax(100 * summary["incidence_15_49"]))
    twin.set_ylim(0, 1.3 * summary["child_infections"].max() / 1e3)
    handles = ax.get_legend_handles_labels()[0] + twin.get_legend_handles_labels()[0]
    ax.legend(handles, [h.get_label() for h in handles], loc="upper left", fontsize=8)

    ax = axes[2]
    ax.plot(YEARS, summary["adults_on_art"] / 1e3, color="tab:blue", label="adults on ART")
    ax.plot(YEARS, summary["children_on_art"] / 1e3, color="tab:green",
            label="children on ART")
    ax.set_ylabel("thousands")
    ax.set_title("Treatment")
    twin = ax.twinx()
    twin.plot(YEARS, 100 * summary["adult_art_coverage"], color="tab:gray", linestyle=":",
              label="adult coverage (%)")
    twin.set_ylabel("% of adults living with HIV on ART")
    twin.set_ylim(0, 100)
    handles = ax.get_legend_handles_labels()[0] + twin.get_legend_handles_labels()[0]
    ax.legend(handles, [h.get_label() for h in handles], loc="upper left", fontsize=8)

    axes[0].set_ylim(bottom=0)
    axes[2].set_ylim(bottom=0)
    for ax in axes:
        ax.set_xlim(YEARS[0], YEARS[-1])
        ax.grid(alpha=0.3)

    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join("out", "example_country.png"),
                        help="where to write the figure (default: %(default)s)")
    parser.add_argument("--no-plot", action="store_true", help="print the table only")
    args = parser.parse_args(argv)

    summary = summarise(project())
    print(format_table(summary))
    peak = int(np.argmax(summary["prevalence_15_49"]))
    print(f"\nPeak prevalence 15-49: {100 * summary['prevalence_15_49'][peak]:.1f} % "
          f"in {YEARS[peak]}")
    if not args.no_plot:
        plot(summary, args.output)
        print(f"Figure written to {args.output}")


if __name__ == "__main__":
    main()

"""Projects parameter variants of the example country across worker processes with Dask.

Each variant scales the adult incidence of the example country. The Parameters records are
built here and pickled to the workers (records pickle by value), which run the projection;
only the results come back.

    python examples/dask_example.py [--workers 2]
"""

import argparse

import numpy as np
from dask.distributed import Client, LocalCluster

import tessavon
from tessavon import example as example_country

SCALES = (0.6, 0.8, 1.0, 1.2)


def variant(scale):
    inputs = example_country.build_inputs()
    inputs["total_rate"] = np.asfortranarray(inputs["total_rate"] * scale)
    return example_country.example_parameters(inputs)


def prevalence_15_49(out):
    ages = slice(15, 50)
    return out["p_hiv_pop"][ages].sum(axis=(0, 1)) / out["p_total_pop"][ages].sum(axis=(0, 1))


def project_variants(scales=SCALES, n_workers=2):
    """Runs every variant on a local cluster and returns their results in order."""
    proj_years = example_country.N_YEARS
    steps = list(range(proj_years))
    params = [variant(scale) for scale in scales]
    with (
        LocalCluster(
            n_workers=n_workers, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        Client(cluster) as client,
    ):
        futures = client.map(
            tessavon.run_model_cpp,
            params,
            [proj_years] * len(params),
            [steps] * len(params),
            pure=False,
        )
        return client.gather(futures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    results = project_variants(n_workers=args.workers)
    print("incidence scale  peak prevalence 15-49  peak year")
    for scale, out in zip(SCALES, results):
        prevalence = prevalence_15_49(out)
        peak = int(np.argmax(prevalence))
        print(f"{scale:15.1f}  {100 * prevalence[peak]:20.1f} %  {example_country.YEARS[peak]}")


if __name__ == "__main__":
    main()

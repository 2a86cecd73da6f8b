"""docs/validation.md is what the test suite measures today."""

import re

from validation_page import PAGE, page

# A number as the page shows it: signs, thousands separators, decimals, exponents.
NUMBER = re.compile(r"[-+]?\d[\d,]*(?:\.\d+)?(?:e[-+]?\d+)?")


def _unit(text):
    """One unit in the last digit shown of a number."""
    mantissa, _, exponent = text.partition("e")
    decimals = len(mantissa.partition(".")[2])
    return 10.0 ** (-decimals + (int(exponent) if exponent else 0))


def test_the_validation_page_is_fresh():
    with open(PAGE, encoding="utf-8") as f:
        written = f.read()
    made = page()
    assert NUMBER.split(made) == NUMBER.split(written), (
        "docs/validation.md is stale: run python tests/validation_page.py"
    )
    for new, old in zip(NUMBER.findall(made), NUMBER.findall(written)):
        a, b = float(new.replace(",", "")), float(old.replace(",", ""))
        # one unit of the last digit, or a little more where threads and platforms differ
        assert abs(a - b) <= max(1.01 * _unit(old), 2e-3 * abs(b)), (new, old)

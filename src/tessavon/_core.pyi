"""Type stubs for the tessavon extension module.

Array arguments are views onto the caller's arrays (float64 or int32, Fortran order,
writeable), except those marked as copied, which take anything numpy converts safely.
Properties return read-only arrays over the same memory. Constructors take their arguments
positionally only, except those of BaseModelState and ChildModelState, which also take them
by keyword. Every class describes its constructor arguments in `fields`: one
(name, kind, dtype, dims, shape) per argument, in order, with None in shape along the year.
The records of arrays and numbers of the parameters say in `reads` how the stages read each
field: one (name, years, rows, year_offset, unread_tail) per field, in the same order.
"""
from typing import ClassVar, Iterable, Optional, Sequence

import numpy
from numpy.typing import ArrayLike, NDArray

_F64 = NDArray[numpy.float64]

__version__: str
_I32 = NDArray[numpy.int32]
_Field = tuple[str, str, str, tuple[str, ...], tuple[Optional[int], ...]]
_Read = tuple[str, str, Optional[tuple[int, ...]], int, int]


class Demography:
    fields: ClassVar[tuple[_Field, ...]]
    reads: ClassVar[tuple[_Read, ...]]
    def __init__(
        self,
        base_pop: _F64,
        survival_probability: _F64,
        net_migration: _F64,
        age_specific_fertility_rate: _F64,
        births_sex_prop: _F64,
        /,
    ) -> None: ...
    @property
    def base_pop(self) -> _F64: ...
    @property
    def survival_probability(self) -> _F64: ...
    @property
    def net_migration(self) -> _F64: ...
    @property
    def age_specific_fertility_rate(self) -> _F64: ...
    @property
    def births_sex_prop(self) -> _F64: ...

class Incidence:
    fields: ClassVar[tuple[_Field, ...]]
    reads: ClassVar[tuple[_Read, ...]]
    def __init__(
        self,
        total_rate: _F64,
        relative_risk_age: _F64,
        relative_risk_sex: _F64,
        transmission_rate: _F64,
        relative_infectiousness_art: float,
        /,
    ) -> None: ...
    @property
    def total_rate(self) -> _F64: ...
    @property
    def relative_risk_age(self) -> _F64: ...
    @property
    def relative_risk_sex(self) -> _F64: ...
    @property
    def transmission_rate(self) -> _F64: ...
    @property
    def relative_infectiousness_art(self) -> float: ...

class NaturalHistory:
    fields: ClassVar[tuple[_Field, ...]]
    reads: ClassVar[tuple[_Read, ...]]
    def __init__(
        self,
        cd4_mortality: _F64,
        cd4_progression: _F64,
        cd4_initial_distribution: _F64,
        scale_cd4_mortality: int,
        /,
    ) -> None: ...
    @property
    def cd4_mortality(self) -> _F64: ...
    @property
    def cd4_progression(self) -> _F64: ...
    @property
    def cd4_initial_distribution(self) -> _F64: ...
    @property
    def scale_cd4_mortality(self) -> int: ...

class Art:
    fields: ClassVar[tuple[_Field, ...]]
    reads: ClassVar[tuple[_Read, ...]]
    def __init__(
        self,
        idx_hm_elig: ArrayLike,  # copied
        mortality: _F64,
        mortaility_time_rate_ratio: _F64,
        dropout: _F64,
        adults_on_art: _F64,
        adults_on_art_is_percent: _I32,
        h_art_stage_dur: ArrayLike,  # copied
        initiation_mortality_weight: float,
        /,
    ) -> None: ...
    @property
    def idx_hm_elig(self) -> _I32: ...
    @property
    def mortality(self) -> _F64: ...
    @property
    def mortaility_time_rate_ratio(self) -> _F64: ...
    @property
    def dropout(self) -> _F64: ...
    @property
    def adults_on_art(self) -> _F64: ...
    @property
    def adults_on_art_is_percent(self) -> _I32: ...
    @property
    def h_art_stage_dur(self) -> _F64: ...
    @property
    def initiation_mortality_weight(self) -> float: ...

class Children:
    fields: ClassVar[tuple[_Field, ...]]
    reads: ClassVar[tuple[_Read, ...]]
    def __init__(
        self,
        hc_nosocomial: _F64,
        hc1_cd4_dist: _F64,
        hc_cd4_transition: _F64,
        hc1_cd4_mort: _F64,
        hc2_cd4_mort: _F64,
        hc1_cd4_prog: _F64,
        hc2_cd4_prog: _F64,
        ctx_effect: float,
        ctx_val: _F64,
        hc_art_elig_age: _I32,
        hc_art_elig_cd4: ArrayLike,  # copied
        hc_art_mort_rr: _F64,
        hc1_art_mort: _F64,
        hc2_art_mort: _F64,
        hc_art_isperc: _I32,
        hc_art_val: _F64,
        hc_art_init_dist: _F64,
        adult_cd4_dist: _F64,
        fert_mult_by_age: _F64,
        fert_mult_off_art: _F64,
        fert_mult_on_art: _F64,
        total_fertility_rate: _F64,
        local_adj_factor: float,
        PMTCT: _F64,
        vertical_transmission_rate: _F64,
        PMTCT_transmission_rate: _F64,
        PMTCT_dropout: _F64,
        PMTCT_input_is_percent: _I32,
        breastfeeding_duration_art: _F64,
        breastfeeding_duration_no_art: _F64,
        mat_hiv_births: _F64,
        mat_prev_input: _I32,
        prop_lt200: _F64,
        prop_gte350: _F64,
        incrate: _F64,
        ctx_val_is_percent: _I32,
        hc_art_is_age_spec: _I32,
        hc_age_coarse: _F64,
        /,
    ) -> None: ...
    @property
    def hc_nosocomial(self) -> _F64: ...
    @property
    def hc1_cd4_dist(self) -> _F64: ...
    @property
    def hc_cd4_transition(self) -> _F64: ...
    @property
    def hc1_cd4_mort(self) -> _F64: ...
    @property
    def hc2_cd4_mort(self) -> _F64: ...
    @property
    def hc1_cd4_prog(self) -> _F64: ...
    @property
    def hc2_cd4_prog(self) -> _F64: ...
    @property
    def ctx_effect(self) -> float: ...
    @property
    def ctx_val(self) -> _F64: ...
    @property
    def hc_art_elig_age(self) -> _I32: ...
    @property
    def hc_art_elig_cd4(self) -> _F64: ...
    @property
    def hc_art_mort_rr(self) -> _F64: ...
    @property
    def hc1_art_mort(self) -> _F64: ...
    @property
    def hc2_art_mort(self) -> _F64: ...
    @property
    def hc_art_isperc(self) -> _I32: ...
    @property
    def hc_art_val(self) -> _F64: ...
    @property
    def hc_art_init_dist(self) -> _F64: ...
    @property
    def adult_cd4_dist(self) -> _F64: ...
    @property
    def fert_mult_by_age(self) -> _F64: ...
    @property
    def fert_mult_off_art(self) -> _F64: ...
    @property
    def fert_mult_on_art(self) -> _F64: ...
    @property
    def total_fertility_rate(self) -> _F64: ...
    @property
    def local_adj_factor(self) -> float: ...
    @property
    def PMTCT(self) -> _F64: ...
    @property
    def vertical_transmission_rate(self) -> _F64: ...
    @property
    def PMTCT_transmission_rate(self) -> _F64: ...
    @property
    def PMTCT_dropout(self) -> _F64: ...
    @property
    def PMTCT_input_is_percent(self) -> _I32: ...
    @property
    def breastfeeding_duration_art(self) -> _F64: ...
    @property
    def breastfeeding_duration_no_art(self) -> _F64: ...
    @property
    def mat_hiv_births(self) -> _F64: ...
    @property
    def mat_prev_input(self) -> _I32: ...
    @property
    def prop_lt200(self) -> _F64: ...
    @property
    def prop_gte350(self) -> _F64: ...
    @property
    def incrate(self) -> _F64: ...
    @property
    def ctx_val_is_percent(self) -> _I32: ...
    @property
    def hc_art_is_age_spec(self) -> _I32: ...
    @property
    def hc_age_coarse(self) -> _F64: ...

class Options:
    fields: ClassVar[tuple[_Field, ...]]
    reads: ClassVar[tuple[_Read, ...]]
    def __init__(self, hts_per_year: int, ts_art_start: int, hAG_15plus: int, /) -> None: ...
    @property
    def hts_per_year(self) -> int: ...
    @property
    def dt(self) -> float: ...
    @property
    def p_idx_fertility_first(self) -> int: ...
    @property
    def p_fertility_age_groups(self) -> int: ...
    @property
    def p_idx_hiv_first_adult(self) -> int: ...
    @property
    def adult_incidence_first_age_group(self) -> int: ...
    @property
    def pAG_INCIDPOP(self) -> int: ...
    @property
    def ts_art_start(self) -> int: ...
    @property
    def hAG_15plus(self) -> int: ...
    @property
    def hIDX_15PLUS(self) -> int: ...

class BaseModelParameters:
    fields: ClassVar[tuple[_Field, ...]]
    def __init__(
        self,
        options: Options,
        demography: Demography,
        incidence: Incidence,
        natural_history: NaturalHistory,
        art: Art,
        /,
    ) -> None: ...
    @property
    def options(self) -> Options: ...
    @property
    def demography(self) -> Demography: ...
    @property
    def incidence(self) -> Incidence: ...
    @property
    def natural_history(self) -> NaturalHistory: ...
    @property
    def art(self) -> Art: ...

class ChildModelParameters:
    fields: ClassVar[tuple[_Field, ...]]
    def __init__(self, children: Children, /) -> None: ...
    @property
    def children(self) -> Children: ...

class Parameters:
    fields: ClassVar[tuple[_Field, ...]]
    def __init__(
        self,
        base: BaseModelParameters,
        children: ChildModelParameters,
        /,
    ) -> None: ...
    @property
    def base(self) -> BaseModelParameters: ...
    @property
    def children(self) -> ChildModelParameters: ...
    def __getstate__(self) -> tuple[BaseModelParameters, ChildModelParameters]: ...
    def __setstate__(self, state: tuple[BaseModelParameters, ChildModelParameters], /) -> None: ...

class BaseModelState:
    fields: ClassVar[tuple[_Field, ...]]
    def __init__(
        self,
        p_total_pop: _F64,
        births: _F64,
        p_total_pop_natural_deaths: _F64,
        p_hiv_pop: _F64,
        p_hiv_pop_natural_deaths: _F64,
        h_hiv_adult: _F64,
        h_art_adult: _F64,
        h_hiv_deaths_no_art: _F64,
        p_infections: _F64,
        h_hiv_deaths_art: _F64,
        h_art_initiation: _F64,
        p_hiv_deaths: _F64,
    ) -> None: ...
    @property
    def p_total_pop(self) -> _F64: ...
    @property
    def births(self) -> _F64: ...
    @property
    def p_total_pop_natural_deaths(self) -> _F64: ...
    @property
    def p_hiv_pop(self) -> _F64: ...
    @property
    def p_hiv_pop_natural_deaths(self) -> _F64: ...
    @property
    def h_hiv_adult(self) -> _F64: ...
    @property
    def h_art_adult(self) -> _F64: ...
    @property
    def h_hiv_deaths_no_art(self) -> _F64: ...
    @property
    def p_infections(self) -> _F64: ...
    @property
    def h_hiv_deaths_art(self) -> _F64: ...
    @property
    def h_art_initiation(self) -> _F64: ...
    @property
    def p_hiv_deaths(self) -> _F64: ...

class ChildModelState:
    fields: ClassVar[tuple[_Field, ...]]
    def __init__(
        self,
        hc1_hiv_pop: _F64,
        hc2_hiv_pop: _F64,
        hc1_art_pop: _F64,
        hc2_art_pop: _F64,
        hc1_noart_aids_deaths: _F64,
        hc2_noart_aids_deaths: _F64,
        hc1_art_aids_deaths: _F64,
        hc2_art_aids_deaths: _F64,
        hiv_births: _F64,
        hc_art_total: _F64,
        hc_art_init: _F64,
        hc_art_need_init: _F64,
        ctx_need: _F64,
        ctx_mean: _F64,
    ) -> None: ...
    @property
    def hc1_hiv_pop(self) -> _F64: ...
    @property
    def hc2_hiv_pop(self) -> _F64: ...
    @property
    def hc1_art_pop(self) -> _F64: ...
    @property
    def hc2_art_pop(self) -> _F64: ...
    @property
    def hc1_noart_aids_deaths(self) -> _F64: ...
    @property
    def hc2_noart_aids_deaths(self) -> _F64: ...
    @property
    def hc1_art_aids_deaths(self) -> _F64: ...
    @property
    def hc2_art_aids_deaths(self) -> _F64: ...
    @property
    def hiv_births(self) -> _F64: ...
    @property
    def hc_art_total(self) -> _F64: ...
    @property
    def hc_art_init(self) -> _F64: ...
    @property
    def hc_art_need_init(self) -> _F64: ...
    @property
    def ctx_need(self) -> _F64: ...
    @property
    def ctx_mean(self) -> _F64: ...

class State:
    fields: ClassVar[tuple[_Field, ...]]
    def __init__(self, base: BaseModelState, children: ChildModelState, /) -> None: ...
    @property
    def base(self) -> BaseModelState: ...
    @property
    def children(self) -> ChildModelState: ...

def project_single_year_cpp(
    time_step: int, pars: Parameters, state_curr: State, state_next: State
) -> None:
    """Project a single year of the model"""

def set_initial_state_cpp(state: State, pars: Parameters) -> None:
    """Set initial state from the parameters"""

def run_model_cpp(
    params: Parameters,
    proj_years: int,
    save_steps: Sequence[int],
    *,
    fields: Optional[Sequence[str]] = None,
) -> dict[str, _F64]:
    """Run a simulation model over a specified number of time steps

    `fields` (keyword): the state fields to return, in any order (default: all 26); the
    dictionary holds them in the order of the state's fields. The others are never
    allocated. An unknown name raises ValueError."""

def run_model_batch_cpp(
    params_list: Iterable[Parameters],
    proj_years: int,
    save_steps: Sequence[int],
    n_threads: int,
    *,
    fields: Optional[Sequence[str]] = None,
) -> list[dict[str, _F64]]:
    """Run the model for every Parameters of a list on worker threads and return the list of
    what run_model_cpp returns for each (n_threads 0: one thread per core). The interpreter
    lock is released while the projections run: until the call returns, do not write into
    the arrays that the records view. A signal (Ctrl-C) stops the batch: the runs in hand
    are finished, no other starts, and the signal's exception (KeyboardInterrupt) is
    raised."""

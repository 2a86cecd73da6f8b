/*
 * Groups the model's inputs into nested records that the projection code reads through one
 * Parameters object, as in pars.base.demography.base_pop. The leaf records are built first, then
 * the two groups, then Parameters, since each constructor takes the finished records below it.
 * View arrays stay in caller memory, which must outlive every copy of the records, while owned
 * arrays and scalars are copied in. Reordering rows changes the constructor's argument order, and
 * renaming one also changes the name that fields() reports. A // comment inside a table would
 * swallow its remaining rows, because continued lines are joined before comments are removed.
 */
#pragma once

#include "tessavon/dimensions.hpp"
#include "tessavon/fields.hpp"

// The parameter records. Each table lists the fields in constructor order (see fields.hpp);
// the axes give the index order, first index first.

#define TESSAVON_OPTIONS_FIELDS(X, C)             \
  X(hts_per_year, scalar, (), int)                \
  C(dt, real_type, 1.0 / hts_per_year)            \
  C(p_idx_fertility_first, int, 15)               \
  C(p_fertility_age_groups, int, n_fertility_age) \
  C(p_idx_hiv_first_adult, int, 15)               \
  C(adult_incidence_first_age_group, int, 15)     \
  C(pAG_INCIDPOP, int, 35)                        \
  X(ts_art_start, scalar, (), int)                \
  X(hAG_15plus, scalar, (), int)                  \
  C(hIDX_15PLUS, int, 0)

// Ages index base_pop directly, but survival_probability has 82 rows: row 0 is births, rows 1 to
// 80 are those ages and row 81 is the open group. Row 0 of the fertility rates is age 15, so age
// 20 is row 5.
#define TESSAVON_DEMOGRAPHY_FIELDS(X, C)                                \
  X(base_pop, view, (Age, Sex), real_type)                              \
  X(survival_probability, view, (SurvivalAge, Sex, Year), real_type)    \
  X(net_migration, view, (Age, Sex, Year), real_type)                   \
  X(age_specific_fertility_rate, view, (FertilityAge, Year), real_type) \
  X(births_sex_prop, view, (Sex, Year), real_type)

#define TESSAVON_INCIDENCE_FIELDS(X, C)                      \
  X(total_rate, view, (Year), real_type)                     \
  X(relative_risk_age, view, (HivAge, Sex, Year), real_type) \
  X(relative_risk_sex, view, (Year), real_type)              \
  X(transmission_rate, view, (Year), real_type)              \
  X(relative_infectiousness_art, scalar, (), real_type)

// No Year axis, so the same values serve the whole run. Cd4 comes first because storage is
// column-major: the seven stages of one age group and sex lie side by side.
#define TESSAVON_NATURAL_HISTORY_FIELDS(X, C)                      \
  X(cd4_mortality, view, (Cd4, HivAge, Sex), real_type)            \
  X(cd4_progression, view, (Cd4, HivAge, Sex), real_type)          \
  X(cd4_initial_distribution, view, (Cd4, HivAge, Sex), real_type) \
  X(scale_cd4_mortality, scalar, (), int)

// The two owned arrays are copied at construction, so later changes to the caller's arrays do not
// reach them, whereas changes to the views do.
#define TESSAVON_ART_FIELDS(X, C)                                \
  X(idx_hm_elig, owned, (Year), int)                             \
  X(mortality, view, (ArtDur, Cd4, HivAge, Sex), real_type)      \
  X(mortaility_time_rate_ratio, view, (ArtDur, Year), real_type) \
  X(dropout, view, (Year), real_type)                            \
  X(adults_on_art, view, (Sex, Year), real_type)                 \
  X(adults_on_art_is_percent, view, (Sex, Year), int)            \
  X(h_art_stage_dur, owned, (ArtDur), real_type)                 \
  X(initiation_mortality_weight, scalar, (), real_type)

#define TESSAVON_CHILDREN_FIELDS(X, C)                                     \
  X(hc_nosocomial, view, (Year), real_type)                                \
  X(hc1_cd4_dist, view, (Hc1Cd4), real_type)                               \
  X(hc_cd4_transition, view, (Hc2Cd4, Hc1Cd4), real_type)                  \
  X(hc1_cd4_mort, view, (Hc1Cd4, Transmission, Hc1Age), real_type)         \
  X(hc2_cd4_mort, view, (Hc2Cd4, Transmission, Hc2Age), real_type)         \
  X(hc1_cd4_prog, view, (Hc1Cd4), real_type)                               \
  X(hc2_cd4_prog, view, (Hc2Cd4), real_type)                               \
  X(ctx_effect, scalar, (), real_type)                                     \
  X(ctx_val, view, (Year), real_type)                                      \
  X(hc_art_elig_age, view, (Year), int)                                    \
  X(hc_art_elig_cd4, owned, (ChildAge, Year), real_type)                   \
  X(hc_art_mort_rr, view, (ArtDur, ChildAge, Year), real_type)             \
  X(hc1_art_mort, view, (Hc1Cd4, ArtDur, Hc1Age), real_type)               \
  X(hc2_art_mort, view, (Hc2Cd4, ArtDur, Hc2Age), real_type)               \
  X(hc_art_isperc, view, (Year), int)                                      \
  X(hc_art_val, view, (AgeGroup, Year), real_type)                         \
  X(hc_art_init_dist, view, (ChildAge, Year), real_type)                   \
  X(adult_cd4_dist, view, (Cd4, Hc2Cd4), real_type)                        \
  X(fert_mult_by_age, view, (FertilityAge), real_type)                     \
  X(fert_mult_off_art, view, (Cd4), real_type)                             \
  X(fert_mult_on_art, view, (FertilityAge), real_type)                     \
  X(total_fertility_rate, view, (Year), real_type)                         \
  X(local_adj_factor, scalar, (), real_type)                               \
  X(PMTCT, view, (Regimen, Year), real_type)                               \
  X(vertical_transmission_rate, view, (VtRow, Timing), real_type)          \
  X(PMTCT_transmission_rate, view, (PmtctRow, Regimen, Timing), real_type) \
  X(PMTCT_dropout, view, (DropoutRow, Year), real_type)                    \
  X(PMTCT_input_is_percent, view, (Year), int)                             \
  X(breastfeeding_duration_art, view, (BfInterval, Year), real_type)       \
  X(breastfeeding_duration_no_art, view, (BfInterval, Year), real_type)    \
  X(mat_hiv_births, view, (Year), real_type)                               \
  X(mat_prev_input, view, (Year), int)                                     \
  X(prop_lt200, view, (Year), real_type)                                   \
  X(prop_gte350, view, (Year), real_type)                                  \
  X(incrate, view, (Year), real_type)                                      \
  X(ctx_val_is_percent, view, (Year), int)                                 \
  X(hc_art_is_age_spec, view, (Year), int)                                 \
  X(hc_age_coarse, view, (ChildAge), real_type)

#define TESSAVON_BASE_MODEL_PARAMETERS_FIELDS(X, C)         \
  X(options, record, (), Options<real_type>)                \
  X(demography, record, (), Demography<real_type>)          \
  X(incidence, record, (), Incidence<real_type>)            \
  X(natural_history, record, (), NaturalHistory<real_type>) \
  X(art, record, (), Art<real_type>)

#define TESSAVON_CHILD_MODEL_PARAMETERS_FIELDS(X, C) X(children, record, (), Children<real_type>)

// The comma inside the template arguments splits the type into two macro arguments; the row macros
// take the type as their variadic tail, which joins it again.
#define TESSAVON_PARAMETERS_FIELDS(X, C)              \
  X(base, record, (), BaseModelParameters<real_type>) \
  X(children, record, (), ChildModelParameters<ModelVariant, real_type>)

namespace tessavon {

// Run options and index constants; built from three integers, the rest set here.
template <typename real_type>
struct Options {
  // In the initialiser of dt, hts_per_year names the constructor's parameter; 10 steps a year give
  // a dt of 0.1, and zero gives no finite step.
  TESSAVON_RECORD(Options, TESSAVON_OPTIONS_FIELDS)
};

// Copy construction shares the viewed arrays, but assigning one record to another writes the
// elements through into the caller's memory.
template <typename real_type>
struct Demography {
  TESSAVON_RECORD(Demography, TESSAVON_DEMOGRAPHY_FIELDS)
};

template <typename real_type>
struct Incidence {
  TESSAVON_RECORD(Incidence, TESSAVON_INCIDENCE_FIELDS)
};

template <typename real_type>
struct NaturalHistory {
  TESSAVON_RECORD(NaturalHistory, TESSAVON_NATURAL_HISTORY_FIELDS)
};

template <typename real_type>
struct Art {
  TESSAVON_RECORD(Art, TESSAVON_ART_FIELDS)
};

template <typename real_type>
struct Children {
  TESSAVON_RECORD(Children, TESSAVON_CHILDREN_FIELDS)
};

template <typename real_type>
struct BaseModelParameters {
  TESSAVON_RECORD(BaseModelParameters, TESSAVON_BASE_MODEL_PARAMETERS_FIELDS)
};

// No row depends on ModelVariant; it only keeps the types of different variants apart.
template <typename ModelVariant, typename real_type>
struct ChildModelParameters {
  TESSAVON_RECORD(ChildModelParameters, TESSAVON_CHILD_MODEL_PARAMETERS_FIELDS)
};

template <typename ModelVariant, typename real_type>
struct Parameters {
  // Holds no arrays directly, so n_array_fields is 0 here; for_each_leaf_field descends into base
  // first, then children.
  TESSAVON_RECORD(Parameters, TESSAVON_PARAMETERS_FIELDS)
};

}  // namespace tessavon

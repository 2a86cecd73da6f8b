/*
 * Builds complete in-memory model inputs for tests, with Eigen tensors owning the numbers and
 * non-owning maps handed to the model. A test constructs ParameterStorage, overwrites the entries
 * it cares about and then calls params(), which wraps the arrays with view() and assembles the
 * base and child records. The storage has to outlive each record made from it, because the maps
 * point straight into its arrays. near_tol() supplies the margin for checks against hand-worked
 * results.
 */
#pragma once

// Storage for a complete parameter set and for states, so single stages can be run on
// small hand-made inputs. Every array starts at zero, apart from a few neutral defaults.
#include <memory>

#include "tessavon/tessavon.hpp"

namespace tessavon_test {

using namespace tessavon;

using Pars = Parameters<ChildModel, double>;
using StateView = State<ChildModel, double, false>;
using Workspace = StepWorkspace<ChildModel, double>;
using Owned = OwnedState<ChildModel, double>;

// Only the rank is fixed at compile time; extents are set at run time because the yearly arrays
// depend on n_years.
template <int rank>
using T = Eigen::Tensor<double, rank>;
template <int rank>
using I = Eigen::Tensor<int, rank>;

// Maps the tensor's own buffer without copying, taking scalar type and rank from the argument so
// that double and int arrays share one helper. The non-const reference rejects temporaries, whose
// buffer would be gone before the map was used. Resizing a tensor afterwards can leave an earlier
// map pointing at a freed buffer.
template <typename Tensor>
TensorMapX<typename Tensor::Scalar, Tensor::NumIndices> view(Tensor &x) {
  return TensorMapX<typename Tensor::Scalar, Tensor::NumIndices>(x.data(), x.dimensions());
}

// The tensor type is given explicitly and the extents are deduced; their number must equal the
// rank. Eigen leaves the elements of a newly sized numeric tensor unset, so setZero() is what
// gives untouched inputs a defined value.
template <typename Tensor, typename... Dims>
Tensor zeros(Dims... dims) {
  Tensor x(dims...);
  x.setZero();
  return x;
}

// Arrays with fixed extents are sized by their member initialisers. Those with a year dimension
// start empty and get their size in the constructor.
struct ParameterStorage {
  int n_years;
  int hts_per_year = 1;
  // Far beyond the last year index of a default set, so treatment does not start unless a test
  // lowers it.
  int ts_art_start = 1000;
  // Also becomes the second extent of h_art_eligible in the adult workspace.
  int hAG_15plus = n_hiv_age;

  // Demography
  T<2> base_pop = zeros<T<2>>(n_age, n_sex);
  T<3> survival_probability;
  T<3> net_migration;
  T<2> age_specific_fertility_rate;
  T<2> births_sex_prop;
  // Incidence
  T<1> total_rate;
  T<3> relative_risk_age;
  T<1> relative_risk_sex;
  // NaturalHistory
  T<3> cd4_mortality = zeros<T<3>>(n_cd4, n_hiv_age, n_sex);
  T<3> cd4_progression = zeros<T<3>>(n_cd4, n_hiv_age, n_sex);
  T<3> cd4_initial_distribution = zeros<T<3>>(n_cd4, n_hiv_age, n_sex);
  int scale_cd4_mortality = 0;
  // Art
  I<1> idx_hm_elig;
  T<4> art_mortality = zeros<T<4>>(n_art_dur, n_cd4, n_hiv_age, n_sex);
  // Multiplies art_mortality by duration stage and year: a rate of 0.05 with a ratio of 2 takes 20
  // of 200 people in a year run as one sub-step.
  T<2> mortaility_time_rate_ratio;
  T<1> dropout;
  T<2> adults_on_art;
  // Set per sex and year: 0 reads adults_on_art as a number of people and 1 as a coverage, so a
  // series can switch between them.
  I<2> adults_on_art_is_percent;
  T<1> h_art_stage_dur = zeros<T<1>>(n_art_dur);
  double initiation_mortality_weight = 0.5;
  // Children
  T<1> hc_nosocomial;
  T<1> hc1_cd4_dist = zeros<T<1>>(n_hc1_cd4);
  T<2> hc_cd4_transition = zeros<T<2>>(n_hc2_cd4, n_hc1_cd4);
  T<3> hc1_cd4_mort = zeros<T<3>>(n_hc1_cd4, n_transmission, n_hc1_age);
  T<3> hc2_cd4_mort = zeros<T<3>>(n_hc2_cd4, n_transmission, n_hc2_age);
  T<1> hc1_cd4_prog = zeros<T<1>>(n_hc1_cd4);
  T<1> hc2_cd4_prog = zeros<T<1>>(n_hc2_cd4);
  double ctx_effect = 0;
  T<1> ctx_val;
  I<1> hc_art_elig_age;
  T<2> hc_art_elig_cd4;
  T<3> hc_art_mort_rr;
  T<3> hc1_art_mort = zeros<T<3>>(n_hc1_cd4, n_art_dur, n_hc1_age);
  T<3> hc2_art_mort = zeros<T<3>>(n_hc2_cd4, n_art_dur, n_hc2_age);
  I<1> hc_art_isperc;
  T<2> hc_art_val;
  T<2> hc_art_init_dist;
  T<2> adult_cd4_dist = zeros<T<2>>(n_cd4, n_hc2_cd4);
  T<1> fert_mult_by_age = zeros<T<1>>(35);
  T<1> fert_mult_off_art = zeros<T<1>>(n_cd4);
  T<1> fert_mult_on_art = zeros<T<1>>(35);
  T<1> total_fertility_rate;
  double local_adj_factor = 1;
  T<2> PMTCT;
  T<2> vertical_transmission_rate = zeros<T<2>>(8, 2);
  T<3> PMTCT_transmission_rate = zeros<T<3>>(8, 7, 2);
  T<2> PMTCT_dropout;
  I<1> PMTCT_input_is_percent;
  T<2> breastfeeding_duration_art;
  T<2> breastfeeding_duration_no_art;
  T<1> mat_hiv_births;
  I<1> mat_prev_input;
  T<1> prop_lt200;
  T<1> prop_gte350;
  T<1> incrate;
  I<1> ctx_val_is_percent;
  I<1> hc_art_is_age_spec;
  T<1> hc_age_coarse = zeros<T<1>>(n_child_age);

  // Zero inputs for n_years years, with survival 1, equal sex shares at birth, relative
  // risks 1 and nobody eligible for ART (threshold 7).
  explicit ParameterStorage(int n_years = 4) : n_years(n_years) {
    // The last extent of each yearly array is the number of years, so the default of 4 allows year
    // indices 0 to 3.
    const int y = n_years;
    survival_probability = zeros<T<3>>(n_age + 1, n_sex, y);
    survival_probability.setConstant(1.0);
    net_migration = zeros<T<3>>(n_age, n_sex, y);
    age_specific_fertility_rate = zeros<T<2>>(35, y);
    births_sex_prop = zeros<T<2>>(n_sex, y);
    births_sex_prop.setConstant(0.5);
    total_rate = zeros<T<1>>(y);
    relative_risk_age = zeros<T<3>>(66, n_sex, y);
    relative_risk_age.setConstant(1.0);
    relative_risk_sex = zeros<T<1>>(y);
    relative_risk_sex.setConstant(1.0);
    idx_hm_elig = zeros<I<1>>(y);
    // A threshold is a zero-based stage index, and stages from it upwards are eligible. With
    // stages 0 to 6, the value 7 selects none.
    idx_hm_elig.setConstant(7);
    mortaility_time_rate_ratio = zeros<T<2>>(n_art_dur, y);
    mortaility_time_rate_ratio.setConstant(1.0);
    dropout = zeros<T<1>>(y);
    adults_on_art = zeros<T<2>>(n_sex, y);
    adults_on_art_is_percent = zeros<I<2>>(n_sex, y);
    // Durations divide the flow between treatment stages, so they cannot stay at zero: 100 people
    // with a duration of 2 send 50 on per year.
    h_art_stage_dur.setConstant(0.5);
    hc_nosocomial = zeros<T<1>>(y);
    ctx_val = zeros<T<1>>(y);
    hc_art_elig_age = zeros<I<1>>(y);
    hc_art_elig_cd4 = zeros<T<2>>(n_child_age, y);
    hc_art_mort_rr = zeros<T<3>>(n_art_dur, n_child_age, y);
    hc_art_mort_rr.setConstant(1.0);
    hc_art_isperc = zeros<I<1>>(y);
    hc_art_val = zeros<T<2>>(4, y);
    hc_art_init_dist = zeros<T<2>>(n_child_age, y);
    total_fertility_rate = zeros<T<1>>(y);
    PMTCT = zeros<T<2>>(7, y);
    PMTCT_dropout = zeros<T<2>>(6, y);
    PMTCT_input_is_percent = zeros<I<1>>(y);
    breastfeeding_duration_art = zeros<T<2>>(18, y);
    breastfeeding_duration_no_art = zeros<T<2>>(18, y);
    mat_hiv_births = zeros<T<1>>(y);
    mat_prev_input = zeros<I<1>>(y);
    prop_lt200 = zeros<T<1>>(y);
    prop_gte350 = zeros<T<1>>(y);
    incrate = zeros<T<1>>(y);
    ctx_val_is_percent = zeros<I<1>>(y);
    hc_art_is_age_spec = zeros<I<1>>(y);
  }

  // A record over this storage. Views see later writes; owned arrays and scalars are copied
  // now, so build a new record after changing them.
  std::unique_ptr<Pars> params() {
    Options<double> options(hts_per_year, ts_art_start, hAG_15plus);
    Demography<double> demography(view(base_pop), view(survival_probability), view(net_migration),
                                  view(age_specific_fertility_rate), view(births_sex_prop));
    Incidence<double> incidence(view(total_rate), view(relative_risk_age), view(relative_risk_sex));
    NaturalHistory<double> natural_history(view(cd4_mortality), view(cd4_progression),
                                           view(cd4_initial_distribution), scale_cd4_mortality);
    // idx_hm_elig and h_art_stage_dur go in without view(), so they are the arrays of this group
    // that the record does not share with the storage.
    Art<double> art(idx_hm_elig, view(art_mortality), view(mortaility_time_rate_ratio),
                    view(dropout), view(adults_on_art), view(adults_on_art_is_percent),
                    h_art_stage_dur, initiation_mortality_weight);
    // Arguments are matched by position alone and many views have the same type, so swapping two
    // of equal rank, such as hc1_cd4_prog and hc2_cd4_prog, would still compile. hc_art_elig_cd4
    // is the one array passed here without a view.
    Children<double> children(
        view(hc_nosocomial), view(hc1_cd4_dist), view(hc_cd4_transition), view(hc1_cd4_mort),
        view(hc2_cd4_mort), view(hc1_cd4_prog), view(hc2_cd4_prog), ctx_effect, view(ctx_val),
        view(hc_art_elig_age), hc_art_elig_cd4, view(hc_art_mort_rr), view(hc1_art_mort),
        view(hc2_art_mort), view(hc_art_isperc), view(hc_art_val), view(hc_art_init_dist),
        view(adult_cd4_dist), view(fert_mult_by_age), view(fert_mult_off_art),
        view(fert_mult_on_art), view(total_fertility_rate), local_adj_factor, view(PMTCT),
        view(vertical_transmission_rate), view(PMTCT_transmission_rate), view(PMTCT_dropout),
        view(PMTCT_input_is_percent), view(breastfeeding_duration_art),
        view(breastfeeding_duration_no_art), view(mat_hiv_births), view(mat_prev_input),
        view(prop_lt200), view(prop_gte350), view(incrate), view(ctx_val_is_percent),
        view(hc_art_is_age_spec), view(hc_age_coarse));
    return std::make_unique<Pars>(
        BaseModelParameters<double>(options, demography, incidence, natural_history, art),
        ChildModelParameters<ChildModel, double>(children));
  }
};

}  // namespace tessavon_test

namespace tessavon_test {

// Absolute tolerance for comparing a result with a value worked out by hand: `rel` relative
// to the larger of |expected| and 1. Use as EXPECT_NEAR(actual, expected, near_tol(expected)).
inline double near_tol(double expected, double rel = 1e-12) {
  // An expected 0 gives 1e-12, 491.5 gives 4.915e-10 and -50 gives 5e-11. The floor of 1 keeps the
  // tolerance from shrinking to nothing around zero.
  return rel * (expected < -1 ? -expected : expected > 1 ? expected : 1.0);
}

}  // namespace tessavon_test

#pragma once

#include <unsupported/Eigen/CXX11/Tensor>

#include "tessavon/dimensions.hpp"

namespace tessavon {

// A non-owning, column-major view of caller memory with run-time extents.
template <typename T, int rank>
using TensorMapX = Eigen::TensorMap<Eigen::Tensor<T, rank>>;

// An owned, column-major array with run-time extents.
template <typename T, int rank>
using TensorX = Eigen::Tensor<T, rank>;

template <typename real_type>
struct Options {
  int hts_per_year;
  real_type dt;
  int p_idx_fertility_first;
  int p_fertility_age_groups;
  int p_idx_hiv_first_adult;
  int adult_incidence_first_age_group;
  int pAG_INCIDPOP;
  int ts_art_start;
  int hAG_15plus;
  int hIDX_15PLUS;

  Options(int hts_per_year, int ts_art_start, int hAG_15plus)
      : hts_per_year(hts_per_year),
        dt(1.0 / hts_per_year),
        p_idx_fertility_first(15),
        p_fertility_age_groups(35),
        p_idx_hiv_first_adult(15),
        adult_incidence_first_age_group(15),
        pAG_INCIDPOP(35),
        ts_art_start(ts_art_start),
        hAG_15plus(hAG_15plus),
        hIDX_15PLUS(0) {}
};

template <typename real_type>
struct Demography {
  TensorMapX<real_type, 2> base_pop;
  TensorMapX<real_type, 3> survival_probability;
  TensorMapX<real_type, 3> net_migration;
  TensorMapX<real_type, 2> age_specific_fertility_rate;
  TensorMapX<real_type, 2> births_sex_prop;

  Demography(const TensorMapX<real_type, 2> &base_pop,
             const TensorMapX<real_type, 3> &survival_probability,
             const TensorMapX<real_type, 3> &net_migration,
             const TensorMapX<real_type, 2> &age_specific_fertility_rate,
             const TensorMapX<real_type, 2> &births_sex_prop)
      : base_pop(base_pop),
        survival_probability(survival_probability),
        net_migration(net_migration),
        age_specific_fertility_rate(age_specific_fertility_rate),
        births_sex_prop(births_sex_prop) {}
};

template <typename real_type>
struct Incidence {
  TensorMapX<real_type, 1> total_rate;
  TensorMapX<real_type, 3> relative_risk_age;
  TensorMapX<real_type, 1> relative_risk_sex;

  Incidence(const TensorMapX<real_type, 1> &total_rate,
            const TensorMapX<real_type, 3> &relative_risk_age,
            const TensorMapX<real_type, 1> &relative_risk_sex)
      : total_rate(total_rate),
        relative_risk_age(relative_risk_age),
        relative_risk_sex(relative_risk_sex) {}
};

template <typename real_type>
struct NaturalHistory {
  TensorMapX<real_type, 3> cd4_mortality;
  TensorMapX<real_type, 3> cd4_progression;
  TensorMapX<real_type, 3> cd4_initial_distribution;
  int scale_cd4_mortality;

  NaturalHistory(const TensorMapX<real_type, 3> &cd4_mortality,
                 const TensorMapX<real_type, 3> &cd4_progression,
                 const TensorMapX<real_type, 3> &cd4_initial_distribution,
                 int scale_cd4_mortality)
      : cd4_mortality(cd4_mortality),
        cd4_progression(cd4_progression),
        cd4_initial_distribution(cd4_initial_distribution),
        scale_cd4_mortality(scale_cd4_mortality) {}
};

template <typename real_type>
struct Art {
  TensorX<int, 1> idx_hm_elig;
  TensorMapX<real_type, 4> mortality;
  TensorMapX<real_type, 2> mortaility_time_rate_ratio;
  TensorMapX<real_type, 1> dropout;
  TensorMapX<real_type, 2> adults_on_art;
  TensorMapX<int, 2> adults_on_art_is_percent;
  TensorX<real_type, 1> h_art_stage_dur;
  real_type initiation_mortality_weight;

  Art(const TensorX<int, 1> &idx_hm_elig,
      const TensorMapX<real_type, 4> &mortality,
      const TensorMapX<real_type, 2> &mortaility_time_rate_ratio,
      const TensorMapX<real_type, 1> &dropout,
      const TensorMapX<real_type, 2> &adults_on_art,
      const TensorMapX<int, 2> &adults_on_art_is_percent,
      const TensorX<real_type, 1> &h_art_stage_dur,
      real_type initiation_mortality_weight)
      : idx_hm_elig(idx_hm_elig),
        mortality(mortality),
        mortaility_time_rate_ratio(mortaility_time_rate_ratio),
        dropout(dropout),
        adults_on_art(adults_on_art),
        adults_on_art_is_percent(adults_on_art_is_percent),
        h_art_stage_dur(h_art_stage_dur),
        initiation_mortality_weight(initiation_mortality_weight) {}
};

template <typename real_type>
struct Children {
  TensorMapX<real_type, 1> hc_nosocomial;
  TensorMapX<real_type, 1> hc1_cd4_dist;
  TensorMapX<real_type, 2> hc_cd4_transition;
  TensorMapX<real_type, 3> hc1_cd4_mort;
  TensorMapX<real_type, 3> hc2_cd4_mort;
  TensorMapX<real_type, 1> hc1_cd4_prog;
  TensorMapX<real_type, 1> hc2_cd4_prog;
  real_type ctx_effect;
  TensorMapX<real_type, 1> ctx_val;
  TensorMapX<int, 1> hc_art_elig_age;
  TensorX<real_type, 2> hc_art_elig_cd4;
  TensorMapX<real_type, 3> hc_art_mort_rr;
  TensorMapX<real_type, 3> hc1_art_mort;
  TensorMapX<real_type, 3> hc2_art_mort;
  TensorMapX<int, 1> hc_art_isperc;
  TensorMapX<real_type, 2> hc_art_val;
  TensorMapX<real_type, 2> hc_art_init_dist;
  TensorMapX<real_type, 2> adult_cd4_dist;
  TensorMapX<real_type, 1> fert_mult_by_age;
  TensorMapX<real_type, 1> fert_mult_off_art;
  TensorMapX<real_type, 1> fert_mult_on_art;
  TensorMapX<real_type, 1> total_fertility_rate;
  real_type local_adj_factor;
  TensorMapX<real_type, 2> PMTCT;
  TensorMapX<real_type, 2> vertical_transmission_rate;
  TensorMapX<real_type, 3> PMTCT_transmission_rate;
  TensorMapX<real_type, 2> PMTCT_dropout;
  TensorMapX<int, 1> PMTCT_input_is_percent;
  TensorMapX<real_type, 2> breastfeeding_duration_art;
  TensorMapX<real_type, 2> breastfeeding_duration_no_art;
  TensorMapX<real_type, 1> mat_hiv_births;
  TensorMapX<int, 1> mat_prev_input;
  TensorMapX<real_type, 1> prop_lt200;
  TensorMapX<real_type, 1> prop_gte350;
  TensorMapX<real_type, 1> incrate;
  TensorMapX<int, 1> ctx_val_is_percent;
  TensorMapX<int, 1> hc_art_is_age_spec;
  TensorMapX<real_type, 1> hc_age_coarse;

  Children(const TensorMapX<real_type, 1> &hc_nosocomial,
           const TensorMapX<real_type, 1> &hc1_cd4_dist,
           const TensorMapX<real_type, 2> &hc_cd4_transition,
           const TensorMapX<real_type, 3> &hc1_cd4_mort,
           const TensorMapX<real_type, 3> &hc2_cd4_mort,
           const TensorMapX<real_type, 1> &hc1_cd4_prog,
           const TensorMapX<real_type, 1> &hc2_cd4_prog,
           real_type ctx_effect,
           const TensorMapX<real_type, 1> &ctx_val,
           const TensorMapX<int, 1> &hc_art_elig_age,
           const TensorX<real_type, 2> &hc_art_elig_cd4,
           const TensorMapX<real_type, 3> &hc_art_mort_rr,
           const TensorMapX<real_type, 3> &hc1_art_mort,
           const TensorMapX<real_type, 3> &hc2_art_mort,
           const TensorMapX<int, 1> &hc_art_isperc,
           const TensorMapX<real_type, 2> &hc_art_val,
           const TensorMapX<real_type, 2> &hc_art_init_dist,
           const TensorMapX<real_type, 2> &adult_cd4_dist,
           const TensorMapX<real_type, 1> &fert_mult_by_age,
           const TensorMapX<real_type, 1> &fert_mult_off_art,
           const TensorMapX<real_type, 1> &fert_mult_on_art,
           const TensorMapX<real_type, 1> &total_fertility_rate,
           real_type local_adj_factor,
           const TensorMapX<real_type, 2> &PMTCT,
           const TensorMapX<real_type, 2> &vertical_transmission_rate,
           const TensorMapX<real_type, 3> &PMTCT_transmission_rate,
           const TensorMapX<real_type, 2> &PMTCT_dropout,
           const TensorMapX<int, 1> &PMTCT_input_is_percent,
           const TensorMapX<real_type, 2> &breastfeeding_duration_art,
           const TensorMapX<real_type, 2> &breastfeeding_duration_no_art,
           const TensorMapX<real_type, 1> &mat_hiv_births,
           const TensorMapX<int, 1> &mat_prev_input,
           const TensorMapX<real_type, 1> &prop_lt200,
           const TensorMapX<real_type, 1> &prop_gte350,
           const TensorMapX<real_type, 1> &incrate,
           const TensorMapX<int, 1> &ctx_val_is_percent,
           const TensorMapX<int, 1> &hc_art_is_age_spec,
           const TensorMapX<real_type, 1> &hc_age_coarse)
      : hc_nosocomial(hc_nosocomial),
        hc1_cd4_dist(hc1_cd4_dist),
        hc_cd4_transition(hc_cd4_transition),
        hc1_cd4_mort(hc1_cd4_mort),
        hc2_cd4_mort(hc2_cd4_mort),
        hc1_cd4_prog(hc1_cd4_prog),
        hc2_cd4_prog(hc2_cd4_prog),
        ctx_effect(ctx_effect),
        ctx_val(ctx_val),
        hc_art_elig_age(hc_art_elig_age),
        hc_art_elig_cd4(hc_art_elig_cd4),
        hc_art_mort_rr(hc_art_mort_rr),
        hc1_art_mort(hc1_art_mort),
        hc2_art_mort(hc2_art_mort),
        hc_art_isperc(hc_art_isperc),
        hc_art_val(hc_art_val),
        hc_art_init_dist(hc_art_init_dist),
        adult_cd4_dist(adult_cd4_dist),
        fert_mult_by_age(fert_mult_by_age),
        fert_mult_off_art(fert_mult_off_art),
        fert_mult_on_art(fert_mult_on_art),
        total_fertility_rate(total_fertility_rate),
        local_adj_factor(local_adj_factor),
        PMTCT(PMTCT),
        vertical_transmission_rate(vertical_transmission_rate),
        PMTCT_transmission_rate(PMTCT_transmission_rate),
        PMTCT_dropout(PMTCT_dropout),
        PMTCT_input_is_percent(PMTCT_input_is_percent),
        breastfeeding_duration_art(breastfeeding_duration_art),
        breastfeeding_duration_no_art(breastfeeding_duration_no_art),
        mat_hiv_births(mat_hiv_births),
        mat_prev_input(mat_prev_input),
        prop_lt200(prop_lt200),
        prop_gte350(prop_gte350),
        incrate(incrate),
        ctx_val_is_percent(ctx_val_is_percent),
        hc_art_is_age_spec(hc_art_is_age_spec),
        hc_age_coarse(hc_age_coarse) {}
};

template <typename real_type>
struct BaseModelParameters {
  Options<real_type> options;
  Demography<real_type> demography;
  Incidence<real_type> incidence;
  NaturalHistory<real_type> natural_history;
  Art<real_type> art;

  BaseModelParameters(Options<real_type> options, Demography<real_type> demography,
                      Incidence<real_type> incidence,
                      NaturalHistory<real_type> natural_history, Art<real_type> art)
      : options(std::move(options)),
        demography(std::move(demography)),
        incidence(std::move(incidence)),
        natural_history(std::move(natural_history)),
        art(std::move(art)) {}
};

template <typename ModelVariant, typename real_type>
struct ChildModelParameters {
  Children<real_type> children;

  explicit ChildModelParameters(Children<real_type> children)
      : children(std::move(children)) {}
};

template <typename ModelVariant, typename real_type>
struct Parameters {
  BaseModelParameters<real_type> base;
  ChildModelParameters<ModelVariant, real_type> children;

  Parameters(BaseModelParameters<real_type> base,
             ChildModelParameters<ModelVariant, real_type> children)
      : base(std::move(base)), children(std::move(children)) {}
};

}  // namespace tessavon

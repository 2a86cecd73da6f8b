#pragma once

// Checks made at the entry points before any stage runs. The stages index without checks,
// so everything they would read or write outside an array is refused here, with a message
// naming the field. Costs O(arrays + years); values themselves (negative, NaN) pass.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tessavon/dimensions.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"

namespace tessavon {

namespace detail {

template <typename Dims>
std::string format_shape(const Dims &dims, int rank) {
  std::ostringstream out;
  out << '(';
  for (int i = 0; i < rank; ++i) out << (i ? ", " : "") << dims[i];
  out << (rank == 1 ? ",)" : ")");
  return out.str();
}

// Compares an array's extents with the least the stages need, for one purpose (`action`).
class ExtentCheck {
 public:
  explicit ExtentCheck(std::string action) : action_(std::move(action)) {}

  template <typename Array>
  void operator()(const char *name, const Array &x,
                  const std::array<Eigen::Index, Array::NumIndices> &need) const {
    constexpr int rank = Array::NumIndices;
    for (int i = 0; i < rank; ++i) {
      if (x.dimension(i) < need[i]) {
        std::array<Eigen::Index, rank> have;
        for (int j = 0; j < rank; ++j) have[j] = x.dimension(j);
        throw std::invalid_argument(std::string(name) + " has shape " +
                                    format_shape(have, rank) + "; " + action_ +
                                    " needs at least " + format_shape(need, rank));
      }
    }
  }

 private:
  std::string action_;
};

[[noreturn]] inline void refuse(const std::string &message) {
  throw std::invalid_argument(message);
}

}  // namespace detail

// set_initial_state reads the 81 ages and 2 sexes of the base population.
template <typename ModelVariant, typename real_type>
void check_initial_state_inputs(const Parameters<ModelVariant, real_type> &pars) {
  detail::ExtentCheck check("setting the initial state");
  check("Demography.base_pop", pars.base.demography.base_pop, {n_age, n_sex});
}

// Everything the stages read when projecting the years first_year to last_year.
template <typename ModelVariant, typename real_type>
void check_projection_inputs(const Parameters<ModelVariant, real_type> &pars, int first_year,
                             int last_year) {
  using detail::refuse;
  if (first_year < 1) {
    refuse("time_step is " + std::to_string(first_year) +
           "; a projected year must be at least 1 (year 0 is the initial state)");
  }
  if (last_year < first_year) return;

  const auto &o = pars.base.options;
  const auto &dem = pars.base.demography;
  const auto &inc = pars.base.incidence;
  const auto &nh = pars.base.natural_history;
  const auto &art = pars.base.art;
  const auto &ch = pars.children.children;
  const Eigen::Index Y = Eigen::Index(last_year) + 1;  // year extent needed by year-t reads
  const bool adult_art = last_year >= o.ts_art_start;
  const bool child_art = last_year > o.ts_art_start;
  const int first_adult_art = std::max(first_year, o.ts_art_start);

  // The ART target interpolates from year t - 2 in sub-steps that end before mid-year.
  if (adult_art && o.hts_per_year >= 3 && first_adult_art < 2) {
    refuse("Options.ts_art_start is " + std::to_string(o.ts_art_start) + "; treatment in year " +
           std::to_string(first_adult_art) + " reads Art.adults_on_art at year " +
           std::to_string(first_adult_art - 2) +
           ", so with this many sub-steps treatment can start at year 2 at the earliest");
  }
  if (o.hAG_15plus < n_hiv_age - o.hIDX_15PLUS) {
    refuse("Options.hAG_15plus is " + std::to_string(o.hAG_15plus) + "; it must be at least " +
           std::to_string(n_hiv_age - o.hIDX_15PLUS) + " (66 - hIDX_15PLUS)");
  }

  detail::ExtentCheck check("projecting year " + std::to_string(last_year));
  const Eigen::Index fert = o.p_fertility_age_groups;
  const Eigen::Index art_Y = adult_art ? Y : 0;
  const Eigen::Index child_art_Y = child_art ? Y : 0;

  check("Demography.survival_probability", dem.survival_probability, {n_age + 1, n_sex, Y});
  check("Demography.net_migration", dem.net_migration, {n_age, n_sex, Y});
  check("Demography.age_specific_fertility_rate", dem.age_specific_fertility_rate, {fert, Y});
  check("Demography.births_sex_prop", dem.births_sex_prop, {n_sex, Y});

  check("Incidence.total_rate", inc.total_rate, {Y});
  check("Incidence.relative_risk_age", inc.relative_risk_age,
        {n_age - o.adult_incidence_first_age_group, n_sex, Y});
  check("Incidence.relative_risk_sex", inc.relative_risk_sex, {Y});

  check("NaturalHistory.cd4_mortality", nh.cd4_mortality, {n_cd4, n_hiv_age, n_sex});
  check("NaturalHistory.cd4_progression", nh.cd4_progression, {n_cd4, n_hiv_age, n_sex});
  check("NaturalHistory.cd4_initial_distribution", nh.cd4_initial_distribution,
        {n_cd4, n_hiv_age, n_sex});

  check("Art.idx_hm_elig", art.idx_hm_elig, {Y});
  check("Art.mortality", art.mortality, {n_art_dur, n_cd4, n_hiv_age, n_sex});
  check("Art.mortaility_time_rate_ratio", art.mortaility_time_rate_ratio, {n_art_dur, art_Y});
  check("Art.dropout", art.dropout, {art_Y});
  check("Art.adults_on_art", art.adults_on_art, {n_sex, art_Y});
  check("Art.adults_on_art_is_percent", art.adults_on_art_is_percent, {n_sex, art_Y});
  check("Art.h_art_stage_dur", art.h_art_stage_dur, {adult_art ? 2 : 0});

  check("Children.hc_nosocomial", ch.hc_nosocomial, {child_art_Y});
  check("Children.hc1_cd4_dist", ch.hc1_cd4_dist, {n_hc1_cd4});
  check("Children.hc_cd4_transition", ch.hc_cd4_transition, {n_hc2_cd4, n_hc1_cd4});
  check("Children.hc1_cd4_mort", ch.hc1_cd4_mort, {n_hc1_cd4, n_transmission, n_hc1_age});
  check("Children.hc2_cd4_mort", ch.hc2_cd4_mort, {n_hc2_cd4, n_transmission, n_hc2_age});
  check("Children.hc1_cd4_prog", ch.hc1_cd4_prog, {n_hc1_cd4 - 1});
  check("Children.hc2_cd4_prog", ch.hc2_cd4_prog, {n_hc2_cd4 - 1});
  check("Children.ctx_val", ch.ctx_val, {Y - 1});  // read at t - 1
  check("Children.hc_art_elig_age", ch.hc_art_elig_age, {Y});
  check("Children.hc_art_elig_cd4", ch.hc_art_elig_cd4, {n_child_age, Y});
  check("Children.hc_art_mort_rr", ch.hc_art_mort_rr, {n_art_dur, n_child_age, child_art_Y});
  check("Children.hc1_art_mort", ch.hc1_art_mort, {n_hc1_cd4, n_art_dur, n_hc1_age});
  check("Children.hc2_art_mort", ch.hc2_art_mort, {n_hc2_cd4, n_art_dur, n_hc2_age});
  check("Children.hc_art_isperc", ch.hc_art_isperc, {child_art_Y});
  check("Children.hc_art_val", ch.hc_art_val, {4, child_art_Y});
  check("Children.hc_art_init_dist", ch.hc_art_init_dist, {n_child_age, child_art_Y});
  check("Children.adult_cd4_dist", ch.adult_cd4_dist, {n_cd4, n_hc2_cd4});
  check("Children.fert_mult_by_age", ch.fert_mult_by_age, {fert});
  check("Children.fert_mult_off_art", ch.fert_mult_off_art, {n_cd4});
  check("Children.fert_mult_on_art", ch.fert_mult_on_art, {fert});
  check("Children.total_fertility_rate", ch.total_fertility_rate, {Y});
  check("Children.PMTCT", ch.PMTCT, {7, Y});
  check("Children.vertical_transmission_rate", ch.vertical_transmission_rate, {8, 2});
  check("Children.PMTCT_transmission_rate", ch.PMTCT_transmission_rate, {5, 7, 2});
  check("Children.PMTCT_dropout", ch.PMTCT_dropout, {6, Y});
  check("Children.PMTCT_input_is_percent", ch.PMTCT_input_is_percent, {Y});
  check("Children.breastfeeding_duration_art", ch.breastfeeding_duration_art, {18, Y});
  check("Children.breastfeeding_duration_no_art", ch.breastfeeding_duration_no_art, {18, Y});
  check("Children.mat_hiv_births", ch.mat_hiv_births, {Y});
  check("Children.mat_prev_input", ch.mat_prev_input, {Y});
  check("Children.prop_lt200", ch.prop_lt200, {Y});
  check("Children.prop_gte350", ch.prop_gte350, {Y});
  check("Children.ctx_val_is_percent", ch.ctx_val_is_percent, {Y});
  check("Children.hc_art_is_age_spec", ch.hc_art_is_age_spec, {child_art_Y});
  check("Children.hc_age_coarse", ch.hc_age_coarse, {child_art ? n_child_age : 0});

  // Values used as indices, at the years projected.
  for (int t = first_year; t <= last_year; ++t) {
    if (art.idx_hm_elig(t) < 0) {
      refuse("Art.idx_hm_elig[" + std::to_string(t) + "] is " +
             std::to_string(art.idx_hm_elig(t)) + "; it must be at least 0");
    }
    const int e = ch.hc_art_elig_age(t);
    if (e < 0 || e > o.p_idx_fertility_first) {
      refuse("Children.hc_art_elig_age[" + std::to_string(t) + "] is " + std::to_string(e) +
             "; it must lie within 0 to " + std::to_string(o.p_idx_fertility_first));
    }
  }
  if (child_art) {
    for (int a = 0; a < n_child_age; ++a) {
      const real_type g = ch.hc_age_coarse(a);
      if (!(std::isfinite(g) && g > -1 && g < 4)) {
        std::ostringstream value;
        value << g;
        refuse("Children.hc_age_coarse[" + std::to_string(a) + "] is " + value.str() +
               "; its whole part must lie within 0 to 3");
      }
    }
  }
  if (adult_art) {
    for (int hu = 0; hu < 2; ++hu) {
      if (art.h_art_stage_dur(hu) == 0) {
        refuse("Art.h_art_stage_dur[" + std::to_string(hu) +
               "] is 0; the durations of treatment stages 0 and 1 must be nonzero");
      }
    }
  }
}

// The single-year projection reads state_curr while it writes state_next.
template <typename ModelVariant, typename real_type>
void check_distinct_states(const State<ModelVariant, real_type, false> &state_curr,
                           const State<ModelVariant, real_type, false> &state_next) {
  for_each_state_field(state_curr, [&](const char *curr_name, const auto &c) {
    const auto c_begin = reinterpret_cast<std::uintptr_t>(c.data());
    const auto c_end = reinterpret_cast<std::uintptr_t>(c.data() + c.size());
    for_each_state_field(state_next, [&](const char *next_name, const auto &n) {
      const auto n_begin = reinterpret_cast<std::uintptr_t>(n.data());
      const auto n_end = reinterpret_cast<std::uintptr_t>(n.data() + n.size());
      if (c_begin < n_end && n_begin < c_end) {
        detail::refuse(std::string("state_curr.") + curr_name + " and state_next." +
                       next_name + " share memory; the two states must view distinct arrays");
      }
    });
  });
}

}  // namespace tessavon

#pragma once

// Checks made at the entry points before any stage runs. The stages index without checks,
// so everything they would read or write outside an array is refused here, with a message
// naming the field. So are values that would go unnoticed: non-finite numbers the stages
// read (several branches read a NaN as no treatment), flags other than 0 and 1, and states
// that share memory with each other or with the parameters. Only what the years of the call
// read is checked: one projected year checks its own slices, not every year of an array.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tessavon/dimensions.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"

namespace tessavon {

// More sub-steps than this per year would hold the interpreter for minutes per call.
constexpr int max_hts_per_year = 1000;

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
        throw std::invalid_argument(std::string(name) + " has shape " + format_shape(have, rank) +
                                    "; " + action_ + " needs at least " + format_shape(need, rank));
      }
    }
  }

 private:
  std::string action_;
};

[[noreturn]] inline void refuse(const std::string &message) {
  throw std::invalid_argument(message);
}

template <typename Index, std::size_t R>
std::string format_index(const std::array<Index, R> &i) {
  std::string out = "[";
  for (std::size_t k = 0; k < R; ++k) out += (k ? ", " : "") + std::to_string(i[k]);
  return out + "]";
}

// Branch-free scans that the compiler vectorises: an exponent of all ones (inf, NaN) plus
// 2^52 carries into the sign bit; a flag other than 0 or 1 leaves a bit above the lowest.
inline bool any_non_finite(const double *p, Eigen::Index n) {
  constexpr std::uint64_t exponent = 0x7ff0000000000000ull;
  std::uint64_t acc = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, p + i, sizeof bits);
    acc |= (bits & exponent) + (std::uint64_t(1) << 52);
  }
  return (acc >> 63) != 0;
}

inline bool any_non_flag(const int *p, Eigen::Index n) {
  unsigned acc = 0;
  for (Eigen::Index i = 0; i < n; ++i) acc |= static_cast<unsigned>(p[i]) & ~1u;
  return acc != 0;
}

inline bool bad_value(double x) { return !std::isfinite(x); }
inline bool bad_value(int x) { return x != 0 && x != 1; }
inline std::string format_value(double x) {
  std::ostringstream out;
  out << x;
  return out.str();
}
inline std::string format_value(int x) { return std::to_string(x); }

// Refuses the first value of x in the block lo <= index < hi that is not finite (doubles)
// or not a flag 0 / 1 (ints), naming the field and the index. The first dimension is the
// contiguous one, scanned in runs.
template <typename Array, std::size_t R = std::size_t(Array::NumIndices)>
void check_block(const char *name, const Array &x, const std::array<Eigen::Index, R> &lo,
                 const std::array<Eigen::Index, R> &hi) {
  using Scalar = std::remove_const_t<typename Array::Scalar>;
  for (std::size_t k = 0; k < R; ++k)
    if (hi[k] <= lo[k]) return;
  // Leading dimensions the block covers whole are scanned in one run with the next one.
  std::size_t whole = 0;
  Eigen::Index run = 1;
  while (whole + 1 < R && lo[whole] == 0 && hi[whole] == x.dimension(whole)) {
    run *= x.dimension(whole);
    ++whole;
  }
  run *= hi[whole] - lo[whole];
  std::array<Eigen::Index, R> i = lo;
  for (;;) {
    Eigen::Index offset = 0;
    for (std::size_t k = R; k-- > 0;) offset = offset * x.dimension(k) + i[k];
    const Scalar *p = x.data() + offset;
    bool bad;
    if constexpr (std::is_same<Scalar, int>::value) {
      bad = any_non_flag(p, run);
    } else {
      bad = any_non_finite(p, run);
    }
    if (bad) {
      for (Eigen::Index j = 0; j < run; ++j) {
        if (bad_value(p[j])) {
          // Back from the offset within the run to the index.
          Eigen::Index rest = j;
          for (std::size_t k = 0; k <= whole; ++k) {
            const Eigen::Index extent = k < whole ? x.dimension(k) : hi[k] - lo[k];
            i[k] = (k < whole ? 0 : lo[k]) + rest % extent;
            rest /= extent;
          }
          refuse(std::string(name) + format_index(i) + " is " + format_value(p[j]) +
                 (std::is_same<Scalar, int>::value ? "; a flag must be 0 or 1"
                                                   : "; it must be a finite number"));
        }
      }
    }
    std::size_t k = whole + 1;
    for (; k < R; ++k) {
      if (++i[k] < hi[k]) break;
      i[k] = lo[k];
    }
    if (k >= R) return;
  }
}

inline void check_scalar(const char *name, double x) {
  if (!std::isfinite(x))
    refuse(std::string(name) + " is " + format_value(x) + "; it must be a finite number");
}

// A memory range of a state field or a parameter array, for the overlap checks.
struct Extent {
  std::uintptr_t begin, end;
  int owner;           // index of the state, or -1 for the parameters
  int order;           // position among the fields of its owner
  const char *record;  // the parameter record, or nullptr for a state field
  const char *name;
};

}  // namespace detail

// Calls f(record, name, array) for every array of the parameters, views and owned alike.
template <typename ModelVariant, typename real_type, typename F>
void for_each_parameter_array(const Parameters<ModelVariant, real_type> &pars, F &&f) {
  auto arrays_of = [&f](const auto &record) {
    using Record = std::decay_t<decltype(record)>;
    for_each_field(record, [&f](const auto &field, const auto &value) {
      constexpr Kind kind = std::decay_t<decltype(field)>::kind;
      if constexpr (kind == Kind::view || kind == Kind::owned) {
        f(Record::record_name, field.name, value);
      }
    });
  };
  arrays_of(pars.base.demography);
  arrays_of(pars.base.incidence);
  arrays_of(pars.base.natural_history);
  arrays_of(pars.base.art);
  arrays_of(pars.children.children);
}

// Options the entry points refuse whatever the years: they size the workspace or the work.
template <typename real_type>
void check_options(const Options<real_type> &o) {
  using detail::refuse;
  if (o.hts_per_year > max_hts_per_year) {
    refuse("Options.hts_per_year is " + std::to_string(o.hts_per_year) + "; it must be at most " +
           std::to_string(max_hts_per_year));
  }
  if (o.hAG_15plus < n_hiv_age - o.hIDX_15PLUS) {
    refuse("Options.hAG_15plus is " + std::to_string(o.hAG_15plus) + "; it must be at least " +
           std::to_string(n_hiv_age - o.hIDX_15PLUS) + " (66 - hIDX_15PLUS)");
  }
  if (o.hAG_15plus > n_hiv_age - o.hIDX_15PLUS) {
    refuse("Options.hAG_15plus is " + std::to_string(o.hAG_15plus) + "; it must be at most " +
           std::to_string(n_hiv_age - o.hIDX_15PLUS) + " (66 - hIDX_15PLUS)");
  }
}

// The values the years first_year to last_year read, whose extents are already checked:
// flags first, since they decide which other entries are read.
template <typename ModelVariant, typename real_type>
void check_projection_values(const Parameters<ModelVariant, real_type> &pars, int first_year,
                             int last_year) {
  using detail::check_block;
  using detail::check_scalar;
  using I = Eigen::Index;
  const auto &o = pars.base.options;
  const auto &dem = pars.base.demography;
  const auto &inc = pars.base.incidence;
  const auto &nh = pars.base.natural_history;
  const auto &art = pars.base.art;
  const auto &ch = pars.children.children;
  const I t0 = first_year, t1 = I(last_year) + 1;  // years [t0, t1)
  const I fert = o.p_fertility_age_groups;
  const I adult0 = std::max<I>(t0, o.ts_art_start);         // adult treatment years [adult0, t1)
  const I child0 = std::max<I>(t0, I(o.ts_art_start) + 1);  // child treatment years
  const bool adult_art = adult0 < t1;
  const bool child_art = child0 < t1;

  // Flags, and the treatment target that the flags qualify.
  check_block("Children.PMTCT_input_is_percent", ch.PMTCT_input_is_percent, {t0}, {t1});
  check_block("Children.mat_prev_input", ch.mat_prev_input, {t0}, {t1});
  check_block("Children.ctx_val_is_percent", ch.ctx_val_is_percent, {t0}, {t1});
  if (adult_art) {
    // The target of a sub-step ending before mid-year interpolates from year t - 2.
    const I back = o.hts_per_year >= 3 ? 2 : 1;
    check_block("Art.adults_on_art_is_percent", art.adults_on_art_is_percent,
                {0, std::max<I>(0, adult0 - back)}, {n_sex, t1});
    check_block("Art.adults_on_art", art.adults_on_art, {0, std::max<I>(0, adult0 - back)},
                {n_sex, t1});
  }
  if (child_art) {
    check_block("Children.hc_art_isperc", ch.hc_art_isperc, {child0 - 1}, {t1});
    check_block("Children.hc_art_is_age_spec", ch.hc_art_is_age_spec, {child0 - 1}, {t1});
  }

  // Read every year.
  check_block("Demography.survival_probability", dem.survival_probability, {0, 0, t0},
              {n_age + 1, n_sex, t1});
  check_block("Demography.net_migration", dem.net_migration, {0, 0, t0}, {n_age, n_sex, t1});
  check_block("Demography.age_specific_fertility_rate", dem.age_specific_fertility_rate, {0, t0},
              {fert, t1});
  check_block("Demography.births_sex_prop", dem.births_sex_prop, {0, t0}, {n_sex, t1});
  check_block("Incidence.total_rate", inc.total_rate, {t0}, {t1});
  check_block("Incidence.relative_risk_age", inc.relative_risk_age, {0, 0, t0},
              {n_age - o.adult_incidence_first_age_group, n_sex, t1});
  check_block("Incidence.relative_risk_sex", inc.relative_risk_sex, {t0}, {t1});
  check_block("NaturalHistory.cd4_mortality", nh.cd4_mortality, {0, 0, 0},
              {n_cd4, n_hiv_age, n_sex});
  check_block("NaturalHistory.cd4_progression", nh.cd4_progression, {0, 0, 0},
              {n_cd4 - 1, n_hiv_age, n_sex});
  check_block("NaturalHistory.cd4_initial_distribution", nh.cd4_initial_distribution, {0, 0, 0},
              {n_cd4, n_hiv_age, n_sex});
  check_block("Children.hc1_cd4_dist", ch.hc1_cd4_dist, {0}, {n_hc1_cd4});
  check_block("Children.hc_cd4_transition", ch.hc_cd4_transition, {0, 0}, {n_hc2_cd4, n_hc1_cd4});
  check_block("Children.hc1_cd4_mort", ch.hc1_cd4_mort, {0, 0, 0},
              {n_hc1_cd4, n_transmission, n_hc1_age});
  check_block("Children.hc2_cd4_mort", ch.hc2_cd4_mort, {0, 0, 0},
              {n_hc2_cd4, n_transmission, n_hc2_age});
  check_block("Children.hc1_cd4_prog", ch.hc1_cd4_prog, {0}, {n_hc1_cd4 - 1});
  check_block("Children.hc2_cd4_prog", ch.hc2_cd4_prog, {0}, {n_hc2_cd4 - 1});
  check_scalar("Children.ctx_effect", ch.ctx_effect);
  check_block("Children.ctx_val", ch.ctx_val, {t0 - 1}, {t1 - 1});
  check_block("Children.adult_cd4_dist", ch.adult_cd4_dist, {0, 0}, {n_cd4, n_hc2_cd4});
  check_block("Children.PMTCT", ch.PMTCT, {0, t0}, {7, t1});
  for (I row : {0, 2, 4, 7}) {
    check_block("Children.vertical_transmission_rate", ch.vertical_transmission_rate, {row, 0},
                {row + 1, 2});
  }
  for (I row : {0, 4}) {
    check_block("Children.PMTCT_transmission_rate", ch.PMTCT_transmission_rate, {row, 0, 0},
                {row + 1, 7, 2});
  }
  check_block("Children.PMTCT_dropout", ch.PMTCT_dropout, {0, t0}, {2, t1});
  check_block("Children.PMTCT_dropout", ch.PMTCT_dropout, {4, t0}, {6, t1});
  check_block("Children.breastfeeding_duration_art", ch.breastfeeding_duration_art, {0, t0},
              {18, t1});
  check_block("Children.breastfeeding_duration_no_art", ch.breastfeeding_duration_no_art, {0, t0},
              {18, t1});

  // Births to women living with HIV are computed, or taken from the input, year by year.
  bool births_computed = false;
  for (I t = t0; t < t1; ++t) {
    // Children at or above the eligibility age are compared with their threshold.
    check_block("Children.hc_art_elig_cd4", ch.hc_art_elig_cd4, {I(ch.hc_art_elig_age(t)), t},
                {o.p_idx_fertility_first, t + 1});
    if (ch.mat_prev_input(t)) {
      check_block("Children.mat_hiv_births", ch.mat_hiv_births, {t}, {t + 1});
      check_block("Children.prop_lt200", ch.prop_lt200, {t}, {t + 1});
      check_block("Children.prop_gte350", ch.prop_gte350, {t}, {t + 1});
    } else {
      check_block("Children.total_fertility_rate", ch.total_fertility_rate, {t}, {t + 1});
      births_computed = true;
    }
  }
  if (births_computed) {
    check_block("Children.fert_mult_by_age", ch.fert_mult_by_age, {0}, {fert});
    check_block("Children.fert_mult_off_art", ch.fert_mult_off_art, {0}, {n_cd4});
    check_block("Children.fert_mult_on_art", ch.fert_mult_on_art, {0}, {fert});
    check_scalar("Children.local_adj_factor", ch.local_adj_factor);
  }

  if (adult_art) {
    check_block("Art.mortality", art.mortality, {0, 0, 0, 0}, {n_art_dur, n_cd4, n_hiv_age, n_sex});
    check_block("Art.mortaility_time_rate_ratio", art.mortaility_time_rate_ratio, {0, adult0},
                {n_art_dur, t1});
    check_block("Art.dropout", art.dropout, {adult0}, {t1});
    check_block("Art.h_art_stage_dur", art.h_art_stage_dur, {0}, {2});
    check_scalar("Art.initiation_mortality_weight", art.initiation_mortality_weight);
  }

  if (child_art) {
    check_block("Children.hc_nosocomial", ch.hc_nosocomial, {child0}, {t1});
    for (I dur : {0, 2}) {
      check_block("Children.hc_art_mort_rr", ch.hc_art_mort_rr, {dur, 0, child0},
                  {dur + 1, n_child_age, t1});
    }
    check_block("Children.hc1_art_mort", ch.hc1_art_mort, {0, 0, 0},
                {n_hc1_cd4, n_art_dur, n_hc1_age});
    check_block("Children.hc2_art_mort", ch.hc2_art_mort, {0, 0, 0},
                {n_hc2_cd4, n_art_dur, n_hc2_age});
    check_block("Children.hc_art_init_dist", ch.hc_art_init_dist, {0, child0}, {n_child_age, t1});
    check_block("Children.hc_art_val", ch.hc_art_val, {0, child0}, {4, t1});
    // Last year's target, in the rows the form of this year and last year selects.
    const I prev = child0 - 1;
    const bool by_group_prev = ch.hc_art_is_age_spec(prev) != 0;
    const bool share_prev = ch.hc_art_isperc(prev) != 0;
    const bool by_group_now = ch.hc_art_is_age_spec(child0) != 0;
    if (by_group_prev && (by_group_now || !share_prev)) {
      check_block("Children.hc_art_val", ch.hc_art_val, {1, prev}, {4, prev + 1});
    } else {
      check_block("Children.hc_art_val", ch.hc_art_val, {0, prev}, {1, prev + 1});
    }
  }
}

// set_initial_state reads the 81 ages and 2 sexes of the base population.
template <typename ModelVariant, typename real_type>
void check_initial_state_inputs(const Parameters<ModelVariant, real_type> &pars) {
  detail::ExtentCheck check("setting the initial state");
  check("Demography.base_pop", pars.base.demography.base_pop, {n_age, n_sex});
  detail::check_block("Demography.base_pop", pars.base.demography.base_pop, {0, 0}, {n_age, n_sex});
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
  check_options(pars.base.options);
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
      refuse("Art.idx_hm_elig[" + std::to_string(t) + "] is " + std::to_string(art.idx_hm_elig(t)) +
             "; it must be at least 0");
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
  check_projection_values(pars, first_year, last_year);
}

namespace detail {

// Refuses two extents that share memory where one of them is a state field: the stages read
// the parameters and state_curr while they write state_next, and several stages add into
// one field what they read from another. Parameters may share memory with each other.
template <typename ModelVariant, typename real_type, std::size_t N>
void check_memory(const Parameters<ModelVariant, real_type> &pars,
                  const std::array<const State<ModelVariant, real_type, false> *, N> &states,
                  const std::array<const char *, N> &labels) {
  constexpr std::size_t n_parameter_arrays =
      n_array_fields<Demography<real_type>> + n_array_fields<Incidence<real_type>> +
      n_array_fields<NaturalHistory<real_type>> + n_array_fields<Art<real_type>> +
      n_array_fields<Children<real_type>>;
  std::array<Extent, n_state_fields<ModelVariant, real_type> * N + n_parameter_arrays> extents;
  std::size_t n = 0;
  int order = 0;
  auto add = [&](int owner, const char *record, const char *name, const auto &x) {
    if (x.size() == 0) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(x.data());
    extents[n++] = {
        begin, begin + sizeof(*x.data()) * std::size_t(x.size()), owner, order++, record, name};
  };
  for (std::size_t k = 0; k < N; ++k) {
    order = 0;
    for_each_state_field(*states[k],
                         [&](const char *name, const auto &x) { add(int(k), nullptr, name, x); });
  }
  for_each_parameter_array(
      pars, [&](const char *record, const char *name, const auto &x) { add(-1, record, name, x); });
  std::sort(extents.begin(), extents.begin() + n,
            [](const Extent &a, const Extent &b) { return a.begin < b.begin; });

  // Sorted by start, an extent overlaps an earlier one exactly when the furthest end so far
  // lies past its start: track that end among state fields and among parameters.
  const Extent *state_end = nullptr;
  const Extent *param_end = nullptr;
  auto name_of = [&](const Extent &e) {
    return std::string(e.owner < 0 ? e.record : labels[e.owner]) + "." + e.name;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Extent &e = extents[i];
    const Extent *other = nullptr;
    if (state_end && state_end->end > e.begin) {
      other = state_end;
    } else if (e.owner >= 0 && param_end && param_end->end > e.begin) {
      other = param_end;
    }
    if (other) {
      // Name the state first, the earlier state and field first.
      const Extent *a = other, *b = &e;
      if (a->owner < 0 || (b->owner >= 0 && (b->owner < a->owner ||
                                             (b->owner == a->owner && b->order < a->order)))) {
        std::swap(a, b);
      }
      std::string why;
      if (b->owner < 0) {
        why = "a state must not view a parameter array";
      } else if (a->owner == b->owner) {
        why = "the fields of a state must view distinct arrays";
      } else {
        why = "the two states must view distinct arrays";
      }
      refuse(name_of(*a) + " and " + name_of(*b) + " share memory; " + why);
    }
    const Extent *&end = e.owner < 0 ? param_end : state_end;
    if (!end || e.end > end->end) end = &e;
  }
}

}  // namespace detail

// set_initial_state writes the state while it reads the parameters.
template <typename ModelVariant, typename real_type>
void check_state_memory(const Parameters<ModelVariant, real_type> &pars,
                        const State<ModelVariant, real_type, false> &state) {
  detail::check_memory<ModelVariant, real_type, 1>(pars, {&state}, {"state"});
}

// The single-year projection reads state_curr and the parameters while it writes state_next.
template <typename ModelVariant, typename real_type>
void check_state_memory(const Parameters<ModelVariant, real_type> &pars,
                        const State<ModelVariant, real_type, false> &state_curr,
                        const State<ModelVariant, real_type, false> &state_next) {
  detail::check_memory<ModelVariant, real_type, 2>(pars, {&state_curr, &state_next},
                                                   {"state_curr", "state_next"});
}

}  // namespace tessavon

#pragma once

// Checks made at the entry points before any stage runs. The stages index without checks,
// so everything they would read or write outside an array is refused here, with a message
// naming the field. So are values that would go unnoticed: non-finite numbers the stages
// read (several branches read a NaN as no treatment), flags other than 0 and 1, and states
// that share memory with each other or with the parameters. Only what the years of the call
// read is checked: one projected year checks its own slices, not every year of an array.
//
// What is checked follows from the records' field tables: a projected year t reads every
// parameter along the whole of its axes, at year t, and every int array is a flag, except
// where the table `reads` below says otherwise. A call needs of each array the extents of
// its axes and, on the year axis, every year it projects.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "tessavon/detail/array_checks.hpp"
#include "tessavon/dimensions.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"

namespace tessavon {

// More sub-steps than this per year would hold the interpreter for minutes per call.
constexpr int max_hts_per_year = 1000;

namespace detail {

// The years of a call in which the stages read a field.
enum class Years : unsigned char {
  every,            // every projected year t
  adult_art,        // from Options.ts_art_start on
  adult_target,     // those, and the years their ART target interpolates from: back to t - 2
                    // with three or more sub-steps a year, else to t - 1
  child_art,        // after Options.ts_art_start
  child_target,     // those, and the year before each
  births_computed,  // where Children.mat_prev_input is 0
  births_input,     // where it is not
  initial_state,    // none: set_initial_state reads it
  never,
};

// How the stages read a field that they do not read whole at every projected year t.
struct Read {
  const char *name;  // Record.field
  Years years = Years::every;
  int year_offset = 0;          // read at year t + year_offset in place of t
  int unread_tail = 0;          // entries at the end of the first axis neither read nor needed
  std::uint32_t rows = ~0u;     // of the first axis, the entries whose values are read
  bool by_code = false;         // which entries are read depends on values: checked by code
  bool only_when_read = false;  // not needed at all by a call without a year that reads it

  constexpr explicit Read(const char *field) : name(field) {}
  template <typename T>
  constexpr Read with(T Read::*member, T value) const {
    Read r = *this;
    r.*member = value;
    return r;
  }
  constexpr Read in(Years y) const { return with(&Read::years, y); }
  constexpr Read year_back() const { return with(&Read::year_offset, -1); }
  constexpr Read without_last() const { return with(&Read::unread_tail, 1); }
  constexpr Read checked_by_code() const { return with(&Read::by_code, true); }
  constexpr Read only_if_read() const { return with(&Read::only_when_read, true); }
  constexpr Read only_rows(std::initializer_list<int> list) const {
    std::uint32_t mask = 0;
    for (int row : list) mask |= std::uint32_t(1) << row;
    return with(&Read::rows, mask);
  }
};

// Every field read otherwise, in table order. What a call needs of an array differs from its
// table axes (the years apart) for five fields: h_art_stage_dur, hc1_cd4_prog and
// hc2_cd4_prog without their last entry, ctx_val a year short, incrate not at all.
inline constexpr Read reads[] = {
    Read("Demography.base_pop").in(Years::initial_state),
    // Needed whole, although the last stage does not progress.
    Read("NaturalHistory.cd4_progression").only_rows({0, 1, 2, 3, 4, 5}),
    Read("Art.idx_hm_elig").checked_by_code(),  // an index
    Read("Art.mortality").in(Years::adult_art),
    Read("Art.mortaility_time_rate_ratio").in(Years::adult_art),
    Read("Art.dropout").in(Years::adult_art),
    Read("Art.adults_on_art").in(Years::adult_target),
    Read("Art.adults_on_art_is_percent").in(Years::adult_target),
    // The mean durations of the stages that adults leave: not the last.
    Read("Art.h_art_stage_dur").in(Years::adult_art).without_last().only_if_read(),
    Read("Art.initiation_mortality_weight").in(Years::adult_art),
    Read("Children.hc_nosocomial").in(Years::child_art),
    Read("Children.hc1_cd4_prog").without_last(),  // the last category does not progress
    Read("Children.hc2_cd4_prog").without_last(),
    Read("Children.ctx_val").year_back(),                // last year's coverage
    Read("Children.hc_art_elig_age").checked_by_code(),  // an index
    Read("Children.hc_art_elig_cd4").checked_by_code(),  // from the year's eligibility age on
    Read("Children.hc_art_mort_rr").in(Years::child_art).only_rows({0, 2}),
    Read("Children.hc1_art_mort").in(Years::child_art),
    Read("Children.hc2_art_mort").in(Years::child_art),
    Read("Children.hc_art_isperc").in(Years::child_target),
    // Last year's rows as the forms of this year and last year select them.
    Read("Children.hc_art_val").in(Years::child_art).checked_by_code(),
    Read("Children.hc_art_init_dist").in(Years::child_art),
    Read("Children.fert_mult_by_age").in(Years::births_computed),
    Read("Children.fert_mult_off_art").in(Years::births_computed),
    Read("Children.fert_mult_on_art").in(Years::births_computed),
    Read("Children.total_fertility_rate").in(Years::births_computed),
    Read("Children.local_adj_factor").in(Years::births_computed),
    Read("Children.vertical_transmission_rate").only_rows({0, 2, 4, 7}),
    Read("Children.PMTCT_transmission_rate").only_rows({0, 4}),
    Read("Children.PMTCT_dropout").only_rows({0, 1, 4, 5}),
    Read("Children.mat_hiv_births").in(Years::births_input),
    Read("Children.prop_lt200").in(Years::births_input),
    Read("Children.prop_gte350").in(Years::births_input),
    Read("Children.incrate").in(Years::never),
    Read("Children.hc_art_is_age_spec").in(Years::child_target),
    // Its whole part is a coarse age group.
    Read("Children.hc_age_coarse").in(Years::child_art).checked_by_code().only_if_read(),
};

// Whether `name` is record.field.
constexpr bool names_field(const char *name, const char *record, const char *field) {
  while (*record && *name == *record) ++name, ++record;
  if (*record || *name++ != '.') return false;
  while (*field && *name == *field) ++name, ++field;
  return *name == *field;
}

// A parameter field, with how the stages read it, as compile-time constants.
template <typename At>
struct Checked : At {
  static constexpr Read read = [] {
    for (const Read &r : reads) {
      if (names_field(r.name, At::record_name, At::row.name)) return r;
    }
    return Read(nullptr);
  }();
  static constexpr bool is_flag = [] {
    if constexpr (At::is_array) {
      return std::is_same_v<typename At::type::Scalar, int> && !read.by_code;
    } else {
      return false;
    }
  }();
};

template <typename Record>
constexpr bool every_read_names_a_field() {
  for (const Read &r : reads) {
    bool found = false;
    for_each_leaf_field_type<Record>(
        [&](auto at) { found = found || names_field(r.name, at.record_name, at.row.name); });
    if (!found) return false;
  }
  return true;
}

template <typename At>
constexpr FieldName name_of(At) {
  return {At::record_name, At::row.name};
}

// A memory range of a state field or a parameter array, for the overlap checks.
struct Extent {
  std::uintptr_t begin, end;
  int owner;           // index of the state, or -1 for the parameters
  int order;           // position among the fields of its owner
  const char *record;  // the parameter record, or nullptr for a state field
  const char *name;
};

// The years of one call, and those among them that read the treatment inputs.
struct CallYears {
  Eigen::Index t0, t1;  // the projected years [t0, t1)
  Eigen::Index adult0;  // the adult treatment years [adult0, t1)
  Eigen::Index child0;  // the child treatment years [child0, t1)
  Eigen::Index back;    // years before t that the adult ART target reaches

  template <typename real_type>
  CallYears(const Options<real_type> &o, int first_year, int last_year)
      : t0(first_year),
        t1(Eigen::Index(last_year) + 1),
        adult0(std::max<Eigen::Index>(t0, o.ts_art_start)),
        child0(std::max<Eigen::Index>(t0, Eigen::Index(o.ts_art_start) + 1)),
        // A sub-step ending before mid-year interpolates the target from year t - 2.
        back(o.hts_per_year >= 3 ? 2 : 1) {}

  // The years [first, end) that read fields read in `years`.
  std::pair<Eigen::Index, Eigen::Index> range(Years years) const {
    if (years == Years::adult_art) return {adult0, t1};
    if (years == Years::adult_target) return {std::max<Eigen::Index>(0, adult0 - back), t1};
    if (years == Years::child_art) return {child0, t1};
    if (years == Years::child_target) return {child0 - 1, t1};
    return {t0, t1};
  }

  // Whether some year of the call reads fields read in `years`.
  bool read(Years years) const {
    if (years == Years::adult_art || years == Years::adult_target) return adult0 < t1;
    if (years == Years::child_art || years == Years::child_target) return child0 < t1;
    return years != Years::initial_state && years != Years::never;
  }
};

// The block lo <= index < hi of a field read as r that the years [first, end) read, and
// what a call reading the field (`read`) or not needs of its extents.
template <typename... A>
struct Block {
  static constexpr std::size_t rank = sizeof...(A);
  static constexpr std::array<bool, rank> is_year{std::is_same_v<A, Year>...};
  std::array<Eigen::Index, rank> lo{}, hi{Eigen::Index(A::extent)...};

  Block(Axes<A...>, const Read &r, Eigen::Index first, Eigen::Index end) {
    hi[0] -= r.unread_tail;
    for (std::size_t k = 0; k < rank; ++k) {
      if (is_year[k]) {
        lo[k] = first + r.year_offset;
        hi[k] = end + r.year_offset;
      }
    }
  }
  std::array<Eigen::Index, rank> needed(const Read &r, bool read) const {
    std::array<Eigen::Index, rank> need = hi;
    for (std::size_t k = 0; k < rank; ++k) {
      if (!read && (is_year[k] || r.only_when_read)) need[k] = 0;
    }
    return need;
  }
};
template <typename... A>
Block(Axes<A...>, const Read &, Eigen::Index, Eigen::Index) -> Block<A...>;

template <typename... A>
constexpr bool has_year_axis(Axes<A...>) {
  return (false || ... || std::is_same_v<A, Year>);
}

// Refuses a value of field At that the years [first, end) read and that is not finite, or
// not a flag.
template <typename At, typename X>
void check_values(const X &x, Eigen::Index first, Eigen::Index end) {
  constexpr Read r = At::read;
  if constexpr (At::kind == Kind::scalar) {
    // An int reads as zero or not: every value means something.
    if constexpr (std::is_floating_point_v<X>) check_scalar(name_of(At{}), x);
  } else if constexpr (r.rows == ~0u) {
    const Block b(typename At::axes{}, r, first, end);
    check_block(name_of(At{}), x, b.lo, b.hi);
  } else {
    Block b(typename At::axes{}, r, first, end);
    static_assert(!decltype(b)::is_year[0], "rows of an axis of years");
    // Each run of consecutive rows read is one block.
    for (Eigen::Index row = 0, rows_end = b.hi[0]; row < rows_end; ++row) {
      if (!((r.rows >> row) & 1u)) continue;
      b.lo[0] = row;
      while (row + 1 < rows_end && ((r.rows >> (row + 1)) & 1u)) ++row;
      b.hi[0] = row + 1;
      check_block(name_of(At{}), x, b.lo, b.hi);
    }
  }
}

// Which fields, among those read in some years, a pass checks: flags, the others, or all;
// those with an axis of years, those without, or all.
enum class Values { flags, others, all };
enum class Span { years, no_years, all };

// Refuses the values that the years [first, end) read of the fields that the pass selects
// among those read in `years`, in table order.
template <Years years, Values values, Span span = Span::all, typename Parameters>
void check_read(const Parameters &pars, Eigen::Index first, Eigen::Index end) {
  for_each_leaf_field(pars, [first, end](auto at, const auto &x) {
    using At = Checked<decltype(at)>;
    constexpr bool has_year = has_year_axis(typename At::axes{});
    if constexpr ((At::is_array || At::kind == Kind::scalar) && At::read.years == years &&
                  !At::read.by_code &&
                  (values == Values::all || (values == Values::flags) == At::is_flag) &&
                  (span == Span::all || (span == Span::years) == has_year)) {
      check_values<At>(x, first, end);
    }
  });
}

// The same over the years of the call that read fields read in `years`.
template <Years years, Values values, Span span = Span::all, typename Parameters>
void check_read(const Parameters &pars, const CallYears &c) {
  const auto [first, end] = c.range(years);
  check_read<years, values, span>(pars, first, end);
}

}  // namespace detail

static_assert(detail::every_read_names_a_field<Parameters<ChildModel, double>>(),
              "every row of detail::reads names a parameter field");

// Calls f(record, name, array) for every array of the parameters, views and owned alike.
template <typename ModelVariant, typename real_type, typename F>
void for_each_parameter_array(const Parameters<ModelVariant, real_type> &pars, F &&f) {
  for_each_leaf_field(pars, [&f](auto at, const auto &value) {
    if constexpr (decltype(at)::is_array) f(at.record_name, at.row.name, value);
  });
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
  using detail::check_read;
  using detail::Span;
  using detail::Values;
  using detail::Years;
  using I = Eigen::Index;
  const auto &ch = pars.children.children;
  const detail::CallYears c(pars.base.options, first_year, last_year);
  const bool adult_art = c.read(Years::adult_art);
  const bool child_art = c.read(Years::child_art);

  // Flags, then the treatment inputs read back before a treatment year, each flag before the
  // target it qualifies.
  check_read<Years::every, Values::flags>(pars, c);
  if (adult_art) {
    check_read<Years::adult_target, Values::flags>(pars, c);
    check_read<Years::adult_target, Values::others>(pars, c);
  }
  if (child_art) {
    check_read<Years::child_target, Values::flags>(pars, c);
    check_read<Years::child_target, Values::others>(pars, c);
  }

  check_read<Years::every, Values::others>(pars, c);

  // Births to women living with HIV are computed, or taken from the input, year by year.
  bool births_computed = false, births_input = false;
  for (I t = c.t0; t < c.t1; ++t) {
    // Children at or above the eligibility age are compared with their threshold.
    check_block({"Children", "hc_art_elig_cd4"}, ch.hc_art_elig_cd4, {I(ch.hc_art_elig_age(t)), t},
                {n_child_age, t + 1});
    if (ch.mat_prev_input(t)) {
      check_read<Years::births_input, Values::all, Span::years>(pars, t, t + 1);
      births_input = true;
    } else {
      check_read<Years::births_computed, Values::all, Span::years>(pars, t, t + 1);
      births_computed = true;
    }
  }
  if (births_computed) check_read<Years::births_computed, Values::all, Span::no_years>(pars, c);
  if (births_input) check_read<Years::births_input, Values::all, Span::no_years>(pars, c);

  if (adult_art) check_read<Years::adult_art, Values::all>(pars, c);

  if (child_art) {
    check_read<Years::child_art, Values::all>(pars, c);
    const detail::FieldName val{"Children", "hc_art_val"};
    check_block(val, ch.hc_art_val, {0, c.child0}, {n_age_group, c.t1});
    // Last year's target, in the rows the form of this year and last year selects.
    const I prev = c.child0 - 1;
    const bool by_group_prev = ch.hc_art_is_age_spec(prev) != 0;
    const bool share_prev = ch.hc_art_isperc(prev) != 0;
    const bool by_group_now = ch.hc_art_is_age_spec(c.child0) != 0;
    if (by_group_prev && (by_group_now || !share_prev)) {
      check_block(val, ch.hc_art_val, {1, prev}, {n_age_group, prev + 1});
    } else {
      check_block(val, ch.hc_art_val, {0, prev}, {1, prev + 1});
    }
  }
}

// set_initial_state reads the base population.
template <typename ModelVariant, typename real_type>
void check_initial_state_inputs(const Parameters<ModelVariant, real_type> &pars) {
  using detail::Checked;
  using detail::Years;
  detail::ExtentCheck check("setting the initial state");
  for_each_leaf_field(pars, [&check](auto at, const auto &x) {
    using At = Checked<decltype(at)>;
    if constexpr (At::is_array && At::read.years == Years::initial_state) {
      const detail::Block b(typename At::axes{}, At::read, 0, 1);
      check(detail::name_of(at), x, b.needed(At::read, true));
    }
  });
  for_each_leaf_field(pars, [](auto at, const auto &x) {
    using At = Checked<decltype(at)>;
    if constexpr (At::is_array && At::read.years == Years::initial_state) {
      detail::check_values<At>(x, 0, 1);
    }
  });
}

// Everything the stages read when projecting the years first_year to last_year.
template <typename ModelVariant, typename real_type>
void check_projection_inputs(const Parameters<ModelVariant, real_type> &pars, int first_year,
                             int last_year) {
  using detail::refuse;
  using detail::Years;
  if (first_year < 1) {
    refuse("time_step is " + std::to_string(first_year) +
           "; a projected year must be at least 1 (year 0 is the initial state)");
  }
  check_options(pars.base.options);
  if (last_year < first_year) return;

  const auto &o = pars.base.options;
  const auto &art = pars.base.art;
  const auto &ch = pars.children.children;
  const detail::CallYears c(o, first_year, last_year);
  const bool adult_art = c.read(Years::adult_art);
  const bool child_art = c.read(Years::child_art);
  const int first_adult_art = std::max(first_year, o.ts_art_start);

  // The ART target interpolates from year t - 2 in sub-steps that end before mid-year.
  if (adult_art && o.hts_per_year >= 3 && first_adult_art < 2) {
    refuse("Options.ts_art_start is " + std::to_string(o.ts_art_start) + "; treatment in year " +
           std::to_string(first_adult_art) + " reads Art.adults_on_art at year " +
           std::to_string(first_adult_art - 2) +
           ", so with this many sub-steps treatment can start at year 2 at the earliest");
  }

  detail::ExtentCheck check("projecting year " + std::to_string(last_year));
  for_each_leaf_field(pars, [&check, &c](auto at, const auto &x) {
    using At = detail::Checked<decltype(at)>;
    if constexpr (At::is_array && At::read.years != Years::initial_state &&
                  At::read.years != Years::never) {
      const detail::Block b(typename At::axes{}, At::read, c.t0, c.t1);
      check(detail::name_of(at), x, b.needed(At::read, c.read(At::read.years)));
    }
  });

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
      if (!(std::isfinite(g) && g > -1 && g < n_age_group)) {
        std::ostringstream value;
        value << g;
        refuse("Children.hc_age_coarse[" + std::to_string(a) + "] is " + value.str() +
               "; its whole part must lie within 0 to " + std::to_string(n_age_group - 1));
      }
    }
  }
  if (adult_art) {
    // Every stage but the last is left at the rate 1 / its duration.
    for (int hu = 0; hu < n_art_dur - 1; ++hu) {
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
  constexpr std::size_t n_parameter_arrays = [] {
    std::size_t n = 0;
    for_each_leaf_field_type<Parameters<ModelVariant, real_type>>(
        [&n](auto at) { n += decltype(at)::is_array; });
    return n;
  }();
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

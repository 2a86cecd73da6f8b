#pragma once

// Storage for a complete parameter set and for states, so single stages can be run on
// small hand-made inputs. Every field starts at its neutral value: zero, unless the table
// `neutral_values` says otherwise.
#include <memory>
#include <type_traits>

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

// The neutral value of each field whose neutral value is not zero: one sub-step a year, no
// treatment, survival 1, equal sex shares at birth, relative risks and multipliers 1, and
// nobody eligible for ART (threshold 7).
struct Neutral {
  const char *name;
  double value;
};
inline constexpr Neutral neutral_values[] = {
    {"hts_per_year", 1},
    {"ts_art_start", 1000},
    {"hAG_15plus", n_hiv_age},
    {"survival_probability", 1.0},
    {"births_sex_prop", 0.5},
    {"relative_risk_age", 1.0},
    {"relative_risk_sex", 1.0},
    {"idx_hm_elig", 7},
    {"mortaility_time_rate_ratio", 1.0},
    {"h_art_stage_dur", 0.5},
    {"initiation_mortality_weight", 0.5},
    {"hc_art_mort_rr", 1.0},
    {"local_adj_factor", 1},
};

constexpr bool same_name(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// The neutral value of field `name`: from the table, else zero.
constexpr double neutral(const char *name) {
  for (const Neutral &n : neutral_values) {
    if (same_name(n.name, name)) return n.value;
  }
  return 0.0;
}

// A parameter array of the fixture, sized from its axes (years: n_years), or a number; each
// entry `value`.
template <Kind kind, typename Axes, typename T>
struct Stored;
template <Kind kind, typename... A, typename T>
struct Stored<kind, Axes<A...>, T> {
  using type = Eigen::Tensor<T, sizeof...(A)>;
  static type make(int n_years, double value) {
    type x(Eigen::Index(std::is_same_v<A, Year> ? n_years : A::extent)...);
    x.setConstant(T(value));
    return x;
  }
};
template <typename T>
struct Stored<Kind::scalar, Axes<>, T> {
  using type = T;
  static T make(int, double value) { return T(value); }
};

// A record argument from the storage: views of arrays that the record views, the rest as is.
template <Kind kind, typename X>
decltype(auto) argument(X &x) {
  if constexpr (kind == Kind::view) {
    return view(x);
  } else {
    return (x);
  }
}

// One member per field of the parameter records, named after it, and the records built over
// them; every field table row becomes a member without being listed here.
#define TESSAVON_TEST_STORED_(name, kind, axes, ...)                                 \
  typename Stored<Kind::kind, Axes<TESSAVON_UNPAREN axes>, __VA_ARGS__>::type name = \
      Stored<Kind::kind, Axes<TESSAVON_UNPAREN axes>, __VA_ARGS__>::make(n_years, neutral(#name));
#define TESSAVON_TEST_ARGUMENT_(name, kind, axes, ...) , argument<Kind::kind>(name)
#define TESSAVON_TEST_NONE_(...)
#define TESSAVON_TEST_RECORD_(Record, TABLE) \
  Record<double>(TESSAVON_DROP_FIRST(TABLE(TESSAVON_TEST_ARGUMENT_, TESSAVON_TEST_NONE_)))

struct ParameterStorage {
  using real_type = double;
  int n_years;

  TESSAVON_OPTIONS_FIELDS(TESSAVON_TEST_STORED_, TESSAVON_TEST_NONE_)
  TESSAVON_DEMOGRAPHY_FIELDS(TESSAVON_TEST_STORED_, TESSAVON_TEST_NONE_)
  TESSAVON_INCIDENCE_FIELDS(TESSAVON_TEST_STORED_, TESSAVON_TEST_NONE_)
  TESSAVON_NATURAL_HISTORY_FIELDS(TESSAVON_TEST_STORED_, TESSAVON_TEST_NONE_)
  TESSAVON_ART_FIELDS(TESSAVON_TEST_STORED_, TESSAVON_TEST_NONE_)
  TESSAVON_CHILDREN_FIELDS(TESSAVON_TEST_STORED_, TESSAVON_TEST_NONE_)

  // The inputs for n_years years, each field at its neutral value (`neutral_values`).
  explicit ParameterStorage(int n_years = 4) : n_years(n_years) {}

  // A record over this storage. Views see later writes; owned arrays and scalars are copied
  // now, so build a new record after changing them.
  std::unique_ptr<Pars> params() {
    return std::make_unique<Pars>(
        BaseModelParameters<double>(
            TESSAVON_TEST_RECORD_(Options, TESSAVON_OPTIONS_FIELDS),
            TESSAVON_TEST_RECORD_(Demography, TESSAVON_DEMOGRAPHY_FIELDS),
            TESSAVON_TEST_RECORD_(Incidence, TESSAVON_INCIDENCE_FIELDS),
            TESSAVON_TEST_RECORD_(NaturalHistory, TESSAVON_NATURAL_HISTORY_FIELDS),
            TESSAVON_TEST_RECORD_(Art, TESSAVON_ART_FIELDS)),
        ChildModelParameters<ChildModel, double>(
            TESSAVON_TEST_RECORD_(Children, TESSAVON_CHILDREN_FIELDS)));
  }
};

#undef TESSAVON_TEST_STORED_
#undef TESSAVON_TEST_ARGUMENT_
#undef TESSAVON_TEST_NONE_
#undef TESSAVON_TEST_RECORD_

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

#pragma once

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

#include "tessavon/dimensions.hpp"
#include "tessavon/fields.hpp"

namespace tessavon {

// The state records: views with the fixed extents of their axes (see fields.hpp).

#define TESSAVON_BASE_MODEL_STATE_FIELDS(X, C)                      \
  X(p_total_pop, fixed, (Age, Sex), real_type)                      \
  X(births, fixed, (One), real_type)                                \
  X(p_total_pop_natural_deaths, fixed, (Age, Sex), real_type)       \
  X(p_hiv_pop, fixed, (Age, Sex), real_type)                        \
  X(p_hiv_pop_natural_deaths, fixed, (Age, Sex), real_type)         \
  X(h_hiv_adult, fixed, (Cd4, HivAge, Sex), real_type)              \
  X(h_art_adult, fixed, (ArtDur, Cd4, HivAge, Sex), real_type)      \
  X(h_hiv_deaths_no_art, fixed, (Cd4, HivAge, Sex), real_type)      \
  X(p_infections, fixed, (Age, Sex), real_type)                     \
  X(h_hiv_deaths_art, fixed, (ArtDur, Cd4, HivAge, Sex), real_type) \
  X(h_art_initiation, fixed, (Cd4, HivAge, Sex), real_type)         \
  X(p_hiv_deaths, fixed, (Age, Sex), real_type)

#define TESSAVON_CHILD_MODEL_STATE_FIELDS(X, C)                                   \
  X(hc1_hiv_pop, fixed, (Hc1Cd4, Transmission, Hc1Age, Sex), real_type)           \
  X(hc2_hiv_pop, fixed, (Hc2Cd4, Transmission, Hc2Age, Sex), real_type)           \
  X(hc1_art_pop, fixed, (ArtDur, Hc1Cd4, Hc1Age, Sex), real_type)                 \
  X(hc2_art_pop, fixed, (ArtDur, Hc2Cd4, Hc2Age, Sex), real_type)                 \
  X(hc1_noart_aids_deaths, fixed, (Hc1Cd4, Transmission, Hc1Age, Sex), real_type) \
  X(hc2_noart_aids_deaths, fixed, (Hc2Cd4, Transmission, Hc2Age, Sex), real_type) \
  X(hc1_art_aids_deaths, fixed, (ArtDur, Hc1Cd4, Hc1Age, Sex), real_type)         \
  X(hc2_art_aids_deaths, fixed, (ArtDur, Hc2Cd4, Hc2Age, Sex), real_type)         \
  X(hiv_births, fixed, (One), real_type)                                          \
  X(hc_art_total, fixed, (AgeGroup), real_type)                                   \
  X(hc_art_init, fixed, (AgeGroup), real_type)                                    \
  X(hc_art_need_init, fixed, (Hc1Cd4, Transmission, ChildAge, Sex), real_type)    \
  X(ctx_need, fixed, (One), real_type)                                            \
  X(ctx_mean, fixed, (One), real_type)

#define TESSAVON_STATE_FIELDS(X, C)                                   \
  X(base, record, (), BaseModelState<ModelVariant, real_type, false>) \
  X(children, record, (), ChildModelState<ModelVariant, real_type, false>)

template <typename ModelVariant, typename real_type, bool owned>
struct BaseModelState;

template <typename ModelVariant, typename real_type>
struct BaseModelState<ModelVariant, real_type, false> {
  TESSAVON_RECORD(BaseModelState, TESSAVON_BASE_MODEL_STATE_FIELDS)
};

template <typename ModelVariant, typename real_type, bool owned>
struct ChildModelState;

template <typename ModelVariant, typename real_type>
struct ChildModelState<ModelVariant, real_type, false> {
  TESSAVON_RECORD(ChildModelState, TESSAVON_CHILD_MODEL_STATE_FIELDS)
};

template <typename ModelVariant, typename real_type, bool owned>
struct State;

template <typename ModelVariant, typename real_type>
struct State<ModelVariant, real_type, false> {
  TESSAVON_RECORD(State, TESSAVON_STATE_FIELDS)
};

// Calls f(name, field) for every field of a state, base fields first, in declaration order.
template <typename StateT, typename F>
void for_each_state_field(StateT &&state, F &&f) {
  auto by_name = [&f](const auto &field, auto &value) { f(field.name, value); };
  for_each_field(state.base, by_name);
  for_each_field(state.children, by_name);
}

// The names of the state fields and the number of values of each, in declaration order.
#define TESSAVON_STATE_FIELD_NAME_(name, kind, axes, ...) #name,
#define TESSAVON_STATE_FIELD_SIZE_(name, kind, axes, ...) Axes<TESSAVON_UNPAREN axes>::size,
inline constexpr const char *state_field_names[] = {TESSAVON_BASE_MODEL_STATE_FIELDS(
    TESSAVON_STATE_FIELD_NAME_, ) TESSAVON_CHILD_MODEL_STATE_FIELDS(TESSAVON_STATE_FIELD_NAME_, )};
inline constexpr std::ptrdiff_t state_field_sizes[] = {TESSAVON_BASE_MODEL_STATE_FIELDS(
    TESSAVON_STATE_FIELD_SIZE_, ) TESSAVON_CHILD_MODEL_STATE_FIELDS(TESSAVON_STATE_FIELD_SIZE_, )};
#undef TESSAVON_STATE_FIELD_NAME_
#undef TESSAVON_STATE_FIELD_SIZE_

// The number of arrays in a state.
template <typename ModelVariant, typename real_type>
inline constexpr std::size_t n_state_fields =
    n_fields<BaseModelState<ModelVariant, real_type, false>> +
    n_fields<ChildModelState<ModelVariant, real_type, false>>;

namespace state_detail {
template <typename Record, std::size_t... I>
constexpr std::size_t size_of(std::index_sequence<I...>) {
  return (std::size_t(0) + ... +
          std::size_t(std::tuple_element_t<I, decltype(Record::fields())>::axes::size));
}
template <typename Record>
inline constexpr std::size_t size_of_record =
    size_of<Record>(std::make_index_sequence<n_fields<Record>>{});

// A record whose fields, in table order, get their memory from take(n). A braced list fixes
// the order in which take is called.
template <typename Record, typename Take, std::size_t... I>
Record view_from(Take &take, std::index_sequence<I...>) {
  constexpr auto fields = Record::fields();
  return Record{[&take](auto field) {
    using Map = typename decltype(field)::type;
    return Map(take(std::size_t(Map::Dimensions::total_size)), typename Map::Dimensions());
  }(std::get<I>(fields))...};
}
template <typename Record, typename Take>
Record view_from(Take &take) {
  return view_from<Record>(take, std::make_index_sequence<n_fields<Record>>{});
}
}  // namespace state_detail

// The number of doubles in a state.
template <typename ModelVariant, typename real_type>
inline constexpr std::size_t state_size =
    state_detail::size_of_record<BaseModelState<ModelVariant, real_type, false>> +
    state_detail::size_of_record<ChildModelState<ModelVariant, real_type, false>>;

// Sets every array of a state to zero.
template <typename ModelVariant, typename real_type>
void clear_state(State<ModelVariant, real_type, false> &state) {
  for_each_state_field(state, [](const char *, auto &field) {
    std::fill_n(field.data(), field.size(), real_type(0));
  });
}

// A state view whose fields, in declaration order, get their memory from take(n), which
// returns the address of n values for the next field.
template <typename ModelVariant, typename real_type, typename Take>
State<ModelVariant, real_type, false> make_state_view(Take &&take) {
  using Base = BaseModelState<ModelVariant, real_type, false>;
  using Child = ChildModelState<ModelVariant, real_type, false>;
  // Separate statements fix the order: base fields first.
  Base base = state_detail::view_from<Base>(take);
  Child children = state_detail::view_from<Child>(take);
  return State<ModelVariant, real_type, false>(base, children);
}

// A state whose arrays live in one buffer of its own; `view` is the record the stages use.
template <typename ModelVariant, typename real_type>
class OwnedState {
 public:
  using view_type = State<ModelVariant, real_type, false>;

  OwnedState() : buffer_(size, real_type(0)), view_(make_view(buffer_.data())) {}
  OwnedState(const OwnedState &) = delete;
  OwnedState &operator=(const OwnedState &) = delete;

  view_type &view() { return view_; }
  const view_type &view() const { return view_; }
  void clear() { std::fill(buffer_.begin(), buffer_.end(), real_type(0)); }

  static constexpr std::size_t size = state_size<ModelVariant, real_type>;

 private:
  // Consecutive blocks of the buffer, one per field in declaration order.
  static view_type make_view(real_type *p) {
    return make_state_view<ModelVariant, real_type>([&p](std::size_t n) {
      real_type *block = p;
      p += n;
      return block;
    });
  }

  std::vector<real_type> buffer_;
  view_type view_;
};

}  // namespace tessavon

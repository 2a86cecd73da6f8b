#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <unsupported/Eigen/CXX11/Tensor>

#include "tessavon/dimensions.hpp"

namespace tessavon {

// A non-owning view of caller memory with compile-time extents.
template <typename T, std::ptrdiff_t... dims>
using FixedMap = Eigen::TensorMap<Eigen::TensorFixedSize<T, Eigen::Sizes<dims...>>>;

// The fixed-extent views of the state fields, named by shape.
template <typename real_type>
struct StateArrays {
  using One = FixedMap<real_type, 1>;
  using Four = FixedMap<real_type, 4>;
  using AgeSex = FixedMap<real_type, n_age, n_sex>;
  using Hiv = FixedMap<real_type, n_cd4, n_hiv_age, n_sex>;
  using ArtAdult = FixedMap<real_type, n_art_dur, n_cd4, n_hiv_age, n_sex>;
  using Hc1 = FixedMap<real_type, n_hc1_cd4, n_transmission, n_hc1_age, n_sex>;
  using Hc2 = FixedMap<real_type, n_hc2_cd4, n_transmission, n_hc2_age, n_sex>;
  using Hc1Art = FixedMap<real_type, n_art_dur, n_hc1_cd4, n_hc1_age, n_sex>;
  using Hc2Art = FixedMap<real_type, n_art_dur, n_hc2_cd4, n_hc2_age, n_sex>;
  using Need = FixedMap<real_type, n_hc1_cd4, n_transmission, n_child_age, n_sex>;
};

template <typename ModelVariant, typename real_type, bool owned>
struct BaseModelState;

template <typename ModelVariant, typename real_type>
struct BaseModelState<ModelVariant, real_type, false> {
  FixedMap<real_type, n_age, n_sex> p_total_pop;
  FixedMap<real_type, 1> births;
  FixedMap<real_type, n_age, n_sex> p_total_pop_natural_deaths;
  FixedMap<real_type, n_age, n_sex> p_hiv_pop;
  FixedMap<real_type, n_age, n_sex> p_hiv_pop_natural_deaths;
  FixedMap<real_type, n_cd4, n_hiv_age, n_sex> h_hiv_adult;
  FixedMap<real_type, n_art_dur, n_cd4, n_hiv_age, n_sex> h_art_adult;
  FixedMap<real_type, n_cd4, n_hiv_age, n_sex> h_hiv_deaths_no_art;
  FixedMap<real_type, n_age, n_sex> p_infections;
  FixedMap<real_type, n_art_dur, n_cd4, n_hiv_age, n_sex> h_hiv_deaths_art;
  FixedMap<real_type, n_cd4, n_hiv_age, n_sex> h_art_initiation;
  FixedMap<real_type, n_age, n_sex> p_hiv_deaths;

  BaseModelState(const FixedMap<real_type, n_age, n_sex> &p_total_pop,
                 const FixedMap<real_type, 1> &births,
                 const FixedMap<real_type, n_age, n_sex> &p_total_pop_natural_deaths,
                 const FixedMap<real_type, n_age, n_sex> &p_hiv_pop,
                 const FixedMap<real_type, n_age, n_sex> &p_hiv_pop_natural_deaths,
                 const FixedMap<real_type, n_cd4, n_hiv_age, n_sex> &h_hiv_adult,
                 const FixedMap<real_type, n_art_dur, n_cd4, n_hiv_age, n_sex> &h_art_adult,
                 const FixedMap<real_type, n_cd4, n_hiv_age, n_sex> &h_hiv_deaths_no_art,
                 const FixedMap<real_type, n_age, n_sex> &p_infections,
                 const FixedMap<real_type, n_art_dur, n_cd4, n_hiv_age, n_sex> &h_hiv_deaths_art,
                 const FixedMap<real_type, n_cd4, n_hiv_age, n_sex> &h_art_initiation,
                 const FixedMap<real_type, n_age, n_sex> &p_hiv_deaths)
      : p_total_pop(p_total_pop),
        births(births),
        p_total_pop_natural_deaths(p_total_pop_natural_deaths),
        p_hiv_pop(p_hiv_pop),
        p_hiv_pop_natural_deaths(p_hiv_pop_natural_deaths),
        h_hiv_adult(h_hiv_adult),
        h_art_adult(h_art_adult),
        h_hiv_deaths_no_art(h_hiv_deaths_no_art),
        p_infections(p_infections),
        h_hiv_deaths_art(h_hiv_deaths_art),
        h_art_initiation(h_art_initiation),
        p_hiv_deaths(p_hiv_deaths) {}
};

template <typename ModelVariant, typename real_type, bool owned>
struct ChildModelState;

template <typename ModelVariant, typename real_type>
struct ChildModelState<ModelVariant, real_type, false> {
  FixedMap<real_type, n_hc1_cd4, n_transmission, n_hc1_age, n_sex> hc1_hiv_pop;
  FixedMap<real_type, n_hc2_cd4, n_transmission, n_hc2_age, n_sex> hc2_hiv_pop;
  FixedMap<real_type, n_art_dur, n_hc1_cd4, n_hc1_age, n_sex> hc1_art_pop;
  FixedMap<real_type, n_art_dur, n_hc2_cd4, n_hc2_age, n_sex> hc2_art_pop;
  FixedMap<real_type, n_hc1_cd4, n_transmission, n_hc1_age, n_sex> hc1_noart_aids_deaths;
  FixedMap<real_type, n_hc2_cd4, n_transmission, n_hc2_age, n_sex> hc2_noart_aids_deaths;
  FixedMap<real_type, n_art_dur, n_hc1_cd4, n_hc1_age, n_sex> hc1_art_aids_deaths;
  FixedMap<real_type, n_art_dur, n_hc2_cd4, n_hc2_age, n_sex> hc2_art_aids_deaths;
  FixedMap<real_type, 1> hiv_births;
  FixedMap<real_type, 4> hc_art_total;
  FixedMap<real_type, 4> hc_art_init;
  FixedMap<real_type, n_hc1_cd4, n_transmission, n_child_age, n_sex> hc_art_need_init;
  FixedMap<real_type, 1> ctx_need;
  FixedMap<real_type, 1> ctx_mean;

  ChildModelState(
      const FixedMap<real_type, n_hc1_cd4, n_transmission, n_hc1_age, n_sex> &hc1_hiv_pop,
      const FixedMap<real_type, n_hc2_cd4, n_transmission, n_hc2_age, n_sex> &hc2_hiv_pop,
      const FixedMap<real_type, n_art_dur, n_hc1_cd4, n_hc1_age, n_sex> &hc1_art_pop,
      const FixedMap<real_type, n_art_dur, n_hc2_cd4, n_hc2_age, n_sex> &hc2_art_pop,
      const FixedMap<real_type, n_hc1_cd4, n_transmission, n_hc1_age, n_sex> &hc1_noart_aids_deaths,
      const FixedMap<real_type, n_hc2_cd4, n_transmission, n_hc2_age, n_sex> &hc2_noart_aids_deaths,
      const FixedMap<real_type, n_art_dur, n_hc1_cd4, n_hc1_age, n_sex> &hc1_art_aids_deaths,
      const FixedMap<real_type, n_art_dur, n_hc2_cd4, n_hc2_age, n_sex> &hc2_art_aids_deaths,
      const FixedMap<real_type, 1> &hiv_births,
      const FixedMap<real_type, 4> &hc_art_total,
      const FixedMap<real_type, 4> &hc_art_init,
      const FixedMap<real_type, n_hc1_cd4, n_transmission, n_child_age, n_sex> &hc_art_need_init,
      const FixedMap<real_type, 1> &ctx_need,
      const FixedMap<real_type, 1> &ctx_mean)
      : hc1_hiv_pop(hc1_hiv_pop),
        hc2_hiv_pop(hc2_hiv_pop),
        hc1_art_pop(hc1_art_pop),
        hc2_art_pop(hc2_art_pop),
        hc1_noart_aids_deaths(hc1_noart_aids_deaths),
        hc2_noart_aids_deaths(hc2_noart_aids_deaths),
        hc1_art_aids_deaths(hc1_art_aids_deaths),
        hc2_art_aids_deaths(hc2_art_aids_deaths),
        hiv_births(hiv_births),
        hc_art_total(hc_art_total),
        hc_art_init(hc_art_init),
        hc_art_need_init(hc_art_need_init),
        ctx_need(ctx_need),
        ctx_mean(ctx_mean) {}
};

template <typename ModelVariant, typename real_type, bool owned>
struct State;

template <typename ModelVariant, typename real_type>
struct State<ModelVariant, real_type, false> {
  BaseModelState<ModelVariant, real_type, false> base;
  ChildModelState<ModelVariant, real_type, false> children;

  State(BaseModelState<ModelVariant, real_type, false> base,
        ChildModelState<ModelVariant, real_type, false> children)
      : base(base), children(children) {}
};

// Calls f(name, field) for every field of a state, base fields first, in declaration order.
template <typename StateT, typename F>
void for_each_state_field(StateT &&state, F &&f) {
  auto &b = state.base;
  f("p_total_pop", b.p_total_pop);
  f("births", b.births);
  f("p_total_pop_natural_deaths", b.p_total_pop_natural_deaths);
  f("p_hiv_pop", b.p_hiv_pop);
  f("p_hiv_pop_natural_deaths", b.p_hiv_pop_natural_deaths);
  f("h_hiv_adult", b.h_hiv_adult);
  f("h_art_adult", b.h_art_adult);
  f("h_hiv_deaths_no_art", b.h_hiv_deaths_no_art);
  f("p_infections", b.p_infections);
  f("h_hiv_deaths_art", b.h_hiv_deaths_art);
  f("h_art_initiation", b.h_art_initiation);
  f("p_hiv_deaths", b.p_hiv_deaths);
  auto &c = state.children;
  f("hc1_hiv_pop", c.hc1_hiv_pop);
  f("hc2_hiv_pop", c.hc2_hiv_pop);
  f("hc1_art_pop", c.hc1_art_pop);
  f("hc2_art_pop", c.hc2_art_pop);
  f("hc1_noart_aids_deaths", c.hc1_noart_aids_deaths);
  f("hc2_noart_aids_deaths", c.hc2_noart_aids_deaths);
  f("hc1_art_aids_deaths", c.hc1_art_aids_deaths);
  f("hc2_art_aids_deaths", c.hc2_art_aids_deaths);
  f("hiv_births", c.hiv_births);
  f("hc_art_total", c.hc_art_total);
  f("hc_art_init", c.hc_art_init);
  f("hc_art_need_init", c.hc_art_need_init);
  f("ctx_need", c.ctx_need);
  f("ctx_mean", c.ctx_mean);
}

// Sets every array of a state to zero.
template <typename ModelVariant, typename real_type>
void clear_state(State<ModelVariant, real_type, false> &state) {
  for_each_state_field(state, [](const char *, auto &field) {
    std::fill_n(field.data(), field.size(), real_type(0));
  });
}

namespace state_detail {
template <typename Map>
struct Tag {
  using type = Map;
};
}  // namespace state_detail

// A state view whose fields, in declaration order, get their memory from take(n), which
// returns the address of n values for the next field.
template <typename ModelVariant, typename real_type, typename Take>
State<ModelVariant, real_type, false> make_state_view(Take &&take) {
  using state_detail::Tag;
  auto at = [&take](auto tag) {
    using Map = typename decltype(tag)::type;
    return Map(take(std::size_t(Map::Dimensions::total_size)), typename Map::Dimensions());
  };
  using S = StateArrays<real_type>;
  using One = typename S::One;
  using Four = typename S::Four;
  using AgeSex = typename S::AgeSex;
  using Hiv = typename S::Hiv;
  using ArtA = typename S::ArtAdult;
  using Hc1 = typename S::Hc1;
  using Hc2 = typename S::Hc2;
  using Hc1Art = typename S::Hc1Art;
  using Hc2Art = typename S::Hc2Art;
  using Need = typename S::Need;
  // Separate statements fix the order in which take is called.
  auto b0 = at(Tag<AgeSex>{});
  auto b1 = at(Tag<One>{});
  auto b2 = at(Tag<AgeSex>{});
  auto b3 = at(Tag<AgeSex>{});
  auto b4 = at(Tag<AgeSex>{});
  auto b5 = at(Tag<Hiv>{});
  auto b6 = at(Tag<ArtA>{});
  auto b7 = at(Tag<Hiv>{});
  auto b8 = at(Tag<AgeSex>{});
  auto b9 = at(Tag<ArtA>{});
  auto b10 = at(Tag<Hiv>{});
  auto b11 = at(Tag<AgeSex>{});
  auto c0 = at(Tag<Hc1>{});
  auto c1 = at(Tag<Hc2>{});
  auto c2 = at(Tag<Hc1Art>{});
  auto c3 = at(Tag<Hc2Art>{});
  auto c4 = at(Tag<Hc1>{});
  auto c5 = at(Tag<Hc2>{});
  auto c6 = at(Tag<Hc1Art>{});
  auto c7 = at(Tag<Hc2Art>{});
  auto c8 = at(Tag<One>{});
  auto c9 = at(Tag<Four>{});
  auto c10 = at(Tag<Four>{});
  auto c11 = at(Tag<Need>{});
  auto c12 = at(Tag<One>{});
  auto c13 = at(Tag<One>{});
  return State<ModelVariant, real_type, false>(
      BaseModelState<ModelVariant, real_type, false>(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9,
                                                     b10, b11),
      ChildModelState<ModelVariant, real_type, false>(c0, c1, c2, c3, c4, c5, c6, c7, c8, c9,
                                                      c10, c11, c12, c13));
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

  static constexpr std::size_t size = 12800;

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

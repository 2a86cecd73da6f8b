#pragma once

#include <unsupported/Eigen/CXX11/Tensor>

#include "tessavon/dimensions.hpp"
#include "tessavon/parameters.hpp"

namespace tessavon {

// Scratch arrays with compile-time extents, stored inline.
template <typename T, std::ptrdiff_t... dims>
using FixedTensor = Eigen::TensorFixedSize<T, Eigen::Sizes<dims...>>;

// Values shared by the adult stages within one projected year.
template <typename real_type>
struct AdultWorkspace {
  FixedTensor<real_type, n_age, n_sex> migration_rate;
  FixedTensor<real_type, n_age, n_sex> p_hiv_net_migrants;
  FixedTensor<real_type, n_hiv_age, n_sex> h_hiv_pop_aged;
  FixedTensor<real_type, n_hiv_age, n_sex> h_age_up_share;
  FixedTensor<real_type, n_age> p_susceptible;
  FixedTensor<real_type, n_age, n_sex> p_new_infections;
  FixedTensor<real_type, n_sex> incidence_rate_by_sex;
  FixedTensor<real_type, n_sex> incidence_pop_by_sex;
  FixedTensor<real_type, n_hiv_age, n_sex> h_hiv_deaths_substep;
  FixedTensor<real_type, n_cd4, n_hiv_age, n_sex> h_hiv_change;
  FixedTensor<real_type, n_art_dur, n_cd4, n_hiv_age, n_sex> h_art_change;
  // On-ART mortality times its multiplier for the year, in the eligible stages.
  FixedTensor<real_type, n_art_dur, n_cd4, n_hiv_age, n_sex> h_art_death_rate;
  // [hm, ha - hIDX_15PLUS, s]; its second extent comes from Options.hAG_15plus.
  TensorX<real_type, 3> h_art_eligible;
  FixedTensor<real_type, n_hiv_age> h_hiv_pop_by_group;
  int art_elig_stage;
  int art_elig_stage_input;
  // Kept between sexes and sub-steps: the target of the latest computation of the year.
  real_type art_target_number;

  explicit AdultWorkspace(int hAG_15plus) : h_art_eligible(n_cd4, hAG_15plus, n_sex) { reset(); }

  void reset() {
    migration_rate.setZero();
    p_hiv_net_migrants.setZero();
    h_hiv_pop_aged.setZero();
    h_age_up_share.setZero();
    p_susceptible.setZero();
    p_new_infections.setZero();
    incidence_rate_by_sex.setZero();
    incidence_pop_by_sex.setZero();
    h_hiv_deaths_substep.setZero();
    h_hiv_change.setZero();
    h_art_change.setZero();
    h_art_death_rate.setZero();
    h_art_eligible.setZero();
    h_hiv_pop_by_group.setZero();
    art_elig_stage = 0;
    art_elig_stage_input = 0;
    art_target_number = 0;
  }
};

// Values shared by the child stages within one projected year.
template <typename real_type>
struct ChildWorkspace {
  FixedTensor<real_type, n_hc1_cd4, n_sex> hc2_entrants_hiv;
  FixedTensor<real_type, n_art_dur, n_hc1_cd4, n_sex> hc2_entrants_art;
  FixedTensor<real_type, n_hc1_cd4, n_transmission, n_child_age, n_sex> hc_after_hiv_deaths;
  FixedTensor<real_type, n_hc1_cd4, n_transmission, n_child_age, n_sex> hc_change;
  FixedTensor<real_type, n_hc1_cd4, n_transmission, n_child_age, n_sex> hc_eligible;

  // Child treatment targets by coarse age group (0 all children, 1 to 3 by group).
  FixedTensor<real_type, n_age_group> art_deaths_by_group;
  FixedTensor<real_type, n_age_group> need_by_group;
  FixedTensor<real_type, n_age_group> on_art_by_group;
  FixedTensor<real_type, n_age_group> art_base_by_group;
  FixedTensor<real_type, n_age_group> art_target_prev;
  FixedTensor<real_type, n_age_group> art_target_curr;
  FixedTensor<real_type, n_age_group> init_weight_sum;
  FixedTensor<real_type, n_age_group> init_ratio;

  ChildWorkspace() { reset(); }

  void reset() {
    hc2_entrants_hiv.setZero();
    hc2_entrants_art.setZero();
    hc_after_hiv_deaths.setZero();
    hc_change.setZero();
    hc_eligible.setZero();
    art_deaths_by_group.setZero();
    need_by_group.setZero();
    on_art_by_group.setZero();
    art_base_by_group.setZero();
    art_target_prev.setZero();
    art_target_curr.setZero();
    init_weight_sum.setZero();
    init_ratio.setZero();
  }
};

// The scratch record of one projected year; created once per projection, reset every year.
template <typename ModelVariant, typename real_type>
struct StepWorkspace {
  AdultWorkspace<real_type> adult;
  ChildWorkspace<real_type> child;

  explicit StepWorkspace(const Options<real_type> &options) : adult(options.hAG_15plus) {}

  void reset() {
    adult.reset();
    child.reset();
  }
};

}  // namespace tessavon

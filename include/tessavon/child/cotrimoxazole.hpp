#pragma once

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Cotrimoxazole need and the resulting mortality multiplier of children not on treatment.
// Need: every infant born to a woman living with HIV (1.5 per birth), half of the untreated
// children aged 1, all untreated at 2 to 4, and the eligible untreated from 5 on. Coverage
// is last year's value; whether it is a share is this year's flag. Coverage is capped at 1.
template <typename ModelVariant, typename real_type>
void compute_cotrimoxazole(int t, const Parameters<ModelVariant, real_type> &pars,
                           const State<ModelVariant, real_type, false> & /*state_curr*/,
                           State<ModelVariant, real_type, false> &state_next,
                           StepWorkspace<ModelVariant, real_type> &ws) {
  const auto &c = pars.children.children;
  const auto &hc1 = state_next.children.hc1_hiv_pop;
  const auto &eligible = ws.child.hc_eligible;
  auto &need = state_next.children.ctx_need(0);
  auto &mean = state_next.children.ctx_mean(0);

  need = 1.5 * state_next.children.hiv_births(0);
  for (int s = 0; s < n_sex; ++s) {
    for (int cat = 0; cat < n_transmission; ++cat)
      for (int hm = 0; hm < n_hc1_cd4; ++hm) need += 0.5 * hc1(hm, cat, 1, s);
    for (int a = 2; a < n_hc1_age; ++a)
      for (int cat = 0; cat < n_transmission; ++cat)
        for (int hm = 0; hm < n_hc1_cd4; ++hm) need += hc1(hm, cat, a, s);
    for (int a = n_hc1_age; a < n_child_age; ++a)
      for (int cat = 0; cat < n_transmission; ++cat)
        for (int hm = 0; hm < n_hc2_cd4; ++hm) need += eligible(hm, cat, a, s);
  }

  real_type v;
  if (c.ctx_val_is_percent(t)) {
    v = c.ctx_val(t - 1);
  } else if (need > 0) {
    v = c.ctx_val(t - 1) / need;
  } else {
    // Nobody to cover: no effect on mortality.
    mean = 1;
    return;
  }
  // A coverage above the need covers every child in need, no more: uncapped, the mortality
  // multiplier would turn negative.
  if (v > 1) v = 1;
  mean = (1 - c.ctx_effect) * v + (1 - v);
}

}  // namespace tessavon

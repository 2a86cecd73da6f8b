#pragma once

#include "tessavon/parameters.hpp"
#include "tessavon/state.hpp"
#include "tessavon/workspace.hpp"

namespace tessavon {

// Survival, ageing and net migration of children living with HIV: adds last year's
// children, one year older, into state_next. Each survivor term gains its migrants at the
// rate the demographic stage left for the age reached, as p_hiv_pop does, so that the child
// arrays keep counting the same children as p_hiv_pop. Age 0 is left to the new infections;
// age 14 leaves for the adults.
template <typename ModelVariant, typename real_type>
void age_children(int t, const Parameters<ModelVariant, real_type> &pars,
                  const State<ModelVariant, real_type, false> &state_curr,
                  State<ModelVariant, real_type, false> &state_next,
                  StepWorkspace<ModelVariant, real_type> &ws) {
  const auto &sx = pars.base.demography.survival_probability;
  const auto &trans = pars.children.children.hc_cd4_transition;
  const auto &rate = ws.adult.migration_rate;
  const auto &cur = state_curr.children;
  auto &nxt = state_next.children;
  // m + v with m = v * rate: bit for bit v itself when the rate is 0.
  auto arrive = [](real_type &cell, real_type v, real_type r) {
    const real_type m = v * r;
    cell += m + v;
  };

  for (int s = 0; s < n_sex; ++s) {
    // Under 5.
    for (int a = 1; a < n_hc1_age; ++a) {
      const real_type r = rate(a, s);
      for (int cat = 0; cat < n_transmission; ++cat)
        for (int hm = 0; hm < n_hc1_cd4; ++hm)
          arrive(nxt.hc1_hiv_pop(hm, cat, a, s), sx(a, s, t) * cur.hc1_hiv_pop(hm, cat, a - 1, s),
                 r);
      for (int hm = 0; hm < n_hc1_cd4; ++hm)
        for (int dur = 0; dur < n_art_dur; ++dur)
          arrive(nxt.hc1_art_pop(dur, hm, a, s), sx(a, s, t) * cur.hc1_art_pop(dur, hm, a - 1, s),
                 r);
    }

    // Age 4 to 5, onto the CD4 scale of older children.
    const real_type r5 = rate(n_hc1_age, s);
    const real_type sx5 = sx(n_hc1_age, s, t);
    for (int cat = 0; cat < n_transmission; ++cat)
      for (int hm1 = 0; hm1 < n_hc1_cd4; ++hm1)
        for (int hm2 = 0; hm2 < n_hc2_cd4; ++hm2)
          arrive(nxt.hc2_hiv_pop(hm2, cat, 0, s),
                 cur.hc1_hiv_pop(hm1, cat, n_hc1_age - 1, s) * sx5 * trans(hm2, hm1), r5);
    for (int hm1 = 0; hm1 < n_hc1_cd4; ++hm1)
      for (int hm2 = 0; hm2 < n_hc2_cd4; ++hm2)
        for (int dur = 0; dur < n_art_dur; ++dur)
          arrive(nxt.hc2_art_pop(dur, hm2, 0, s),
                 cur.hc1_art_pop(dur, hm1, n_hc1_age - 1, s) * sx5 * trans(hm2, hm1), r5);

    // 5 to 14.
    for (int a = n_hc1_age + 1; a < n_child_age; ++a) {
      const real_type r = rate(a, s);
      for (int cat = 0; cat < n_transmission; ++cat)
        for (int hm = 0; hm < n_hc2_cd4; ++hm)
          arrive(nxt.hc2_hiv_pop(hm, cat, hc2_index(a), s),
                 sx(a, s, t) * cur.hc2_hiv_pop(hm, cat, hc2_index(a - 1), s), r);
      for (int hm = 0; hm < n_hc2_cd4; ++hm)
        for (int dur = 0; dur < n_art_dur; ++dur)
          arrive(nxt.hc2_art_pop(dur, hm, hc2_index(a), s),
                 sx(a, s, t) * cur.hc2_art_pop(dur, hm, hc2_index(a - 1), s), r);
    }
  }
}

// Progression and HIV mortality of children not on treatment over the whole year, with the
// mortality scaled by ctx_mean. Progression acts on the mean of the population before and
// after the year's mortality; all changes are applied at once at the end.
template <typename ModelVariant, typename real_type>
void run_child_progression_and_mortality(
    int /*t*/, const Parameters<ModelVariant, real_type> &pars,
    const State<ModelVariant, real_type, false> & /*state_curr*/,
    State<ModelVariant, real_type, false> &state_next, StepWorkspace<ModelVariant, real_type> &ws) {
  const auto &c = pars.children.children;
  const real_type ctx = state_next.children.ctx_mean(0);
  auto &hc1 = state_next.children.hc1_hiv_pop;
  auto &hc2 = state_next.children.hc2_hiv_pop;
  auto &after = ws.child.hc_after_hiv_deaths;
  auto &change = ws.child.hc_change;
  change.setZero();

  for (int s = 0; s < n_sex; ++s)
    for (int cat = 0; cat < n_transmission; ++cat) {
      for (int a = 0; a < n_hc1_age; ++a)
        for (int hm = 0; hm < n_hc1_cd4; ++hm) {
          const real_type pop = hc1(hm, cat, a, s);
          after(hm, cat, a, s) = pop - ctx * pop * c.hc1_cd4_mort(hm, cat, a);
        }
      for (int a = n_hc1_age; a < n_child_age; ++a)
        for (int hm = 0; hm < n_hc2_cd4; ++hm) {
          const real_type pop = hc2(hm, cat, hc2_index(a), s);
          after(hm, cat, a, s) = pop - ctx * pop * c.hc2_cd4_mort(hm, cat, hc2_index(a));
        }
    }

  for (int s = 0; s < n_sex; ++s) {
    for (int hm = 0; hm < n_hc1_cd4 - 1; ++hm)
      for (int a = 0; a < n_hc1_age; ++a)
        for (int cat = 0; cat < n_transmission; ++cat) {
          const real_type prog = c.hc1_cd4_prog(hm);
          const real_type flow = (hc1(hm, cat, a, s) * prog + prog * after(hm, cat, a, s)) * 0.5;
          change(hm, cat, a, s) -= flow;
          change(hm + 1, cat, a, s) += flow;
        }
    for (int hm = 0; hm < n_hc2_cd4 - 1; ++hm)
      for (int a = n_hc1_age; a < n_child_age; ++a)
        for (int cat = 0; cat < n_transmission; ++cat) {
          const real_type prog = c.hc2_cd4_prog(hm);
          const real_type flow =
              (hc2(hm, cat, hc2_index(a), s) * prog + prog * after(hm, cat, a, s)) * 0.5;
          change(hm, cat, a, s) -= flow;
          change(hm + 1, cat, a, s) += flow;
        }
  }

  auto &deaths1 = state_next.children.hc1_noart_aids_deaths;
  auto &deaths2 = state_next.children.hc2_noart_aids_deaths;
  for (int s = 0; s < n_sex; ++s)
    for (int cat = 0; cat < n_transmission; ++cat) {
      for (int a = 0; a < n_hc1_age; ++a)
        for (int hm = 0; hm < n_hc1_cd4; ++hm) {
          const real_type d = ctx * hc1(hm, cat, a, s) * c.hc1_cd4_mort(hm, cat, a);
          change(hm, cat, a, s) -= d;
          deaths1(hm, cat, a, s) += d;
        }
      for (int a = n_hc1_age; a < n_child_age; ++a)
        for (int hm = 0; hm < n_hc2_cd4; ++hm) {
          const real_type d =
              ctx * hc2(hm, cat, hc2_index(a), s) * c.hc2_cd4_mort(hm, cat, hc2_index(a));
          change(hm, cat, a, s) -= d;
          deaths2(hm, cat, hc2_index(a), s) += d;
        }
    }

  for (int s = 0; s < n_sex; ++s)
    for (int cat = 0; cat < n_transmission; ++cat) {
      for (int a = 0; a < n_hc1_age; ++a)
        for (int hm = 0; hm < n_hc1_cd4; ++hm) hc1(hm, cat, a, s) += change(hm, cat, a, s);
      for (int a = n_hc1_age; a < n_child_age; ++a)
        for (int hm = 0; hm < n_hc2_cd4; ++hm)
          hc2(hm, cat, hc2_index(a), s) += change(hm, cat, a, s);
    }
}

// The year's HIV deaths of children, untreated (summed over the transmission categories
// first) and on treatment, into the all-ages deaths. The child arrays have already lost
// them; the same amounts leave p_hiv_pop and p_total_pop, as adults' deaths do, so that the
// dead neither survive into next year nor age into the adults at 15.
template <typename ModelVariant, typename real_type>
void add_child_hiv_deaths(int /*t*/, const Parameters<ModelVariant, real_type> & /*pars*/,
                          const State<ModelVariant, real_type, false> & /*state_curr*/,
                          State<ModelVariant, real_type, false> &state_next,
                          StepWorkspace<ModelVariant, real_type> & /*ws*/) {
  const auto &ch = state_next.children;
  auto &deaths = state_next.base.p_hiv_deaths;
  auto &hiv = state_next.base.p_hiv_pop;
  auto &total = state_next.base.p_total_pop;
  auto remove = [&](int a, int s, real_type d) {
    deaths(a, s) += d;
    hiv(a, s) -= d;
    total(a, s) -= d;
  };

  for (int hm = 0; hm < n_hc1_cd4; ++hm)
    for (int s = 0; s < n_sex; ++s)
      for (int a = 0; a < n_hc1_age; ++a) {
        real_type untreated = 0;
        for (int cat = 0; cat < n_transmission; ++cat)
          untreated += ch.hc1_noart_aids_deaths(hm, cat, a, s);
        remove(a, s, untreated);
        for (int dur = 0; dur < n_art_dur; ++dur)
          remove(a, s, ch.hc1_art_aids_deaths(dur, hm, a, s));
      }
  for (int hm = 0; hm < n_hc2_cd4; ++hm)
    for (int s = 0; s < n_sex; ++s)
      for (int a = n_hc1_age; a < n_child_age; ++a) {
        real_type untreated = 0;
        for (int cat = 0; cat < n_transmission; ++cat)
          untreated += ch.hc2_noart_aids_deaths(hm, cat, hc2_index(a), s);
        remove(a, s, untreated);
        for (int dur = 0; dur < n_art_dur; ++dur)
          remove(a, s, ch.hc2_art_aids_deaths(dur, hm, hc2_index(a), s));
      }
}

}  // namespace tessavon

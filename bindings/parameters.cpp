// The parameter records. Views keep the caller's arrays alive; composites keep their parts.
#include "bindings.hpp"

namespace tessavon_bindings {

namespace {

template <typename T, int rank>
using View = tessavon::TensorMapX<T, rank>;
template <typename T, int rank>
using Owned = tessavon::TensorX<T, rank>;
using D = real_type;

}  // namespace

void register_parameters(py::module_ &m) {
  py::class_<Demography> demography(m, "Demography");
  def_init_keeping(demography,
                   py::init<View<D, 2>, View<D, 3>, View<D, 3>, View<D, 2>, View<D, 2>>(),
                   std::index_sequence<2, 3, 4, 5, 6>{});
  demography.def_readonly("base_pop", &Demography::base_pop)
      .def_readonly("survival_probability", &Demography::survival_probability)
      .def_readonly("net_migration", &Demography::net_migration)
      .def_readonly("age_specific_fertility_rate", &Demography::age_specific_fertility_rate)
      .def_readonly("births_sex_prop", &Demography::births_sex_prop);
  def_pickle<View<D, 2>, View<D, 3>, View<D, 3>, View<D, 2>, View<D, 2>>(
      demography, std::array{"base_pop", "survival_probability", "net_migration",
                             "age_specific_fertility_rate", "births_sex_prop"});

  py::class_<Incidence> incidence(m, "Incidence");
  def_init_keeping(incidence, py::init<View<D, 1>, View<D, 3>, View<D, 1>>(),
                   std::index_sequence<2, 3, 4>{});
  incidence.def_readonly("total_rate", &Incidence::total_rate)
      .def_readonly("relative_risk_age", &Incidence::relative_risk_age)
      .def_readonly("relative_risk_sex", &Incidence::relative_risk_sex);
  def_pickle<View<D, 1>, View<D, 3>, View<D, 1>>(
      incidence, std::array{"total_rate", "relative_risk_age", "relative_risk_sex"});

  py::class_<NaturalHistory> natural_history(m, "NaturalHistory");
  def_init_keeping(natural_history, py::init<View<D, 3>, View<D, 3>, View<D, 3>, int>(),
                   std::index_sequence<2, 3, 4>{});
  natural_history.def_readonly("cd4_mortality", &NaturalHistory::cd4_mortality)
      .def_readonly("cd4_progression", &NaturalHistory::cd4_progression)
      .def_readonly("cd4_initial_distribution", &NaturalHistory::cd4_initial_distribution)
      .def_readonly("scale_cd4_mortality", &NaturalHistory::scale_cd4_mortality);
  def_pickle<View<D, 3>, View<D, 3>, View<D, 3>, int>(
      natural_history, std::array{"cd4_mortality", "cd4_progression", "cd4_initial_distribution",
                                  "scale_cd4_mortality"});

  py::class_<Art> art(m, "Art");
  def_init_keeping(art,
                   py::init<Owned<int, 1>, View<D, 4>, View<D, 2>, View<D, 1>, View<D, 2>,
                            View<int, 2>, Owned<D, 1>, D>(),
                   std::index_sequence<3, 4, 5, 6, 7>{});
  art.def_readonly("idx_hm_elig", &Art::idx_hm_elig)
      .def_readonly("mortality", &Art::mortality)
      .def_readonly("mortaility_time_rate_ratio", &Art::mortaility_time_rate_ratio)
      .def_readonly("dropout", &Art::dropout)
      .def_readonly("adults_on_art", &Art::adults_on_art)
      .def_readonly("adults_on_art_is_percent", &Art::adults_on_art_is_percent)
      .def_readonly("h_art_stage_dur", &Art::h_art_stage_dur)
      .def_readonly("initiation_mortality_weight", &Art::initiation_mortality_weight);
  def_pickle<Owned<int, 1>, View<D, 4>, View<D, 2>, View<D, 1>, View<D, 2>, View<int, 2>,
             Owned<D, 1>, D>(
      art, std::array{"idx_hm_elig", "mortality", "mortaility_time_rate_ratio", "dropout",
                      "adults_on_art", "adults_on_art_is_percent", "h_art_stage_dur",
                      "initiation_mortality_weight"});

  py::class_<Children> children(m, "Children");
  // Every argument but ctx_effect (9), hc_art_elig_cd4 (12) and local_adj_factor (24) is a view.
  def_init_keeping(
      children,
      py::init<View<D, 1>, View<D, 1>, View<D, 2>, View<D, 3>, View<D, 3>, View<D, 1>,
               View<D, 1>, D, View<D, 1>, View<int, 1>, Owned<D, 2>, View<D, 3>, View<D, 3>,
               View<D, 3>, View<int, 1>, View<D, 2>, View<D, 2>, View<D, 2>, View<D, 1>,
               View<D, 1>, View<D, 1>, View<D, 1>, D, View<D, 2>, View<D, 2>, View<D, 3>,
               View<D, 2>, View<int, 1>, View<D, 2>, View<D, 2>, View<D, 1>, View<int, 1>,
               View<D, 1>, View<D, 1>, View<D, 1>, View<int, 1>, View<int, 1>, View<D, 1>>(),
      std::index_sequence<2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                          23, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39>{});
  children.def_readonly("hc_nosocomial", &Children::hc_nosocomial)
      .def_readonly("hc1_cd4_dist", &Children::hc1_cd4_dist)
      .def_readonly("hc_cd4_transition", &Children::hc_cd4_transition)
      .def_readonly("hc1_cd4_mort", &Children::hc1_cd4_mort)
      .def_readonly("hc2_cd4_mort", &Children::hc2_cd4_mort)
      .def_readonly("hc1_cd4_prog", &Children::hc1_cd4_prog)
      .def_readonly("hc2_cd4_prog", &Children::hc2_cd4_prog)
      .def_readonly("ctx_effect", &Children::ctx_effect)
      .def_readonly("ctx_val", &Children::ctx_val)
      .def_readonly("hc_art_elig_age", &Children::hc_art_elig_age)
      .def_readonly("hc_art_elig_cd4", &Children::hc_art_elig_cd4)
      .def_readonly("hc_art_mort_rr", &Children::hc_art_mort_rr)
      .def_readonly("hc1_art_mort", &Children::hc1_art_mort)
      .def_readonly("hc2_art_mort", &Children::hc2_art_mort)
      .def_readonly("hc_art_isperc", &Children::hc_art_isperc)
      .def_readonly("hc_art_val", &Children::hc_art_val)
      .def_readonly("hc_art_init_dist", &Children::hc_art_init_dist)
      .def_readonly("adult_cd4_dist", &Children::adult_cd4_dist)
      .def_readonly("fert_mult_by_age", &Children::fert_mult_by_age)
      .def_readonly("fert_mult_off_art", &Children::fert_mult_off_art)
      .def_readonly("fert_mult_on_art", &Children::fert_mult_on_art)
      .def_readonly("total_fertility_rate", &Children::total_fertility_rate)
      .def_readonly("local_adj_factor", &Children::local_adj_factor)
      .def_readonly("PMTCT", &Children::PMTCT)
      .def_readonly("vertical_transmission_rate", &Children::vertical_transmission_rate)
      .def_readonly("PMTCT_transmission_rate", &Children::PMTCT_transmission_rate)
      .def_readonly("PMTCT_dropout", &Children::PMTCT_dropout)
      .def_readonly("PMTCT_input_is_percent", &Children::PMTCT_input_is_percent)
      .def_readonly("breastfeeding_duration_art", &Children::breastfeeding_duration_art)
      .def_readonly("breastfeeding_duration_no_art", &Children::breastfeeding_duration_no_art)
      .def_readonly("mat_hiv_births", &Children::mat_hiv_births)
      .def_readonly("mat_prev_input", &Children::mat_prev_input)
      .def_readonly("prop_lt200", &Children::prop_lt200)
      .def_readonly("prop_gte350", &Children::prop_gte350)
      .def_readonly("incrate", &Children::incrate)
      .def_readonly("ctx_val_is_percent", &Children::ctx_val_is_percent)
      .def_readonly("hc_art_is_age_spec", &Children::hc_art_is_age_spec)
      .def_readonly("hc_age_coarse", &Children::hc_age_coarse);
  def_pickle<View<D, 1>, View<D, 1>, View<D, 2>, View<D, 3>, View<D, 3>, View<D, 1>, View<D, 1>,
             D, View<D, 1>, View<int, 1>, Owned<D, 2>, View<D, 3>, View<D, 3>, View<D, 3>,
             View<int, 1>, View<D, 2>, View<D, 2>, View<D, 2>, View<D, 1>, View<D, 1>,
             View<D, 1>, View<D, 1>, D, View<D, 2>, View<D, 2>, View<D, 3>, View<D, 2>,
             View<int, 1>, View<D, 2>, View<D, 2>, View<D, 1>, View<int, 1>, View<D, 1>,
             View<D, 1>, View<D, 1>, View<int, 1>, View<int, 1>, View<D, 1>>(
      children,
      std::array{"hc_nosocomial", "hc1_cd4_dist", "hc_cd4_transition", "hc1_cd4_mort",
                 "hc2_cd4_mort", "hc1_cd4_prog", "hc2_cd4_prog", "ctx_effect", "ctx_val",
                 "hc_art_elig_age", "hc_art_elig_cd4", "hc_art_mort_rr", "hc1_art_mort",
                 "hc2_art_mort", "hc_art_isperc", "hc_art_val", "hc_art_init_dist",
                 "adult_cd4_dist", "fert_mult_by_age", "fert_mult_off_art", "fert_mult_on_art",
                 "total_fertility_rate", "local_adj_factor", "PMTCT",
                 "vertical_transmission_rate", "PMTCT_transmission_rate", "PMTCT_dropout",
                 "PMTCT_input_is_percent", "breastfeeding_duration_art",
                 "breastfeeding_duration_no_art", "mat_hiv_births", "mat_prev_input",
                 "prop_lt200", "prop_gte350", "incrate", "ctx_val_is_percent",
                 "hc_art_is_age_spec", "hc_age_coarse"});

  py::class_<Options> options(m, "Options");
  options.def(py::init<int, int, int>())
      .def_readonly("hts_per_year", &Options::hts_per_year)
      .def_readonly("dt", &Options::dt)
      .def_readonly("p_idx_fertility_first", &Options::p_idx_fertility_first)
      .def_readonly("p_fertility_age_groups", &Options::p_fertility_age_groups)
      .def_readonly("p_idx_hiv_first_adult", &Options::p_idx_hiv_first_adult)
      .def_readonly("adult_incidence_first_age_group", &Options::adult_incidence_first_age_group)
      .def_readonly("pAG_INCIDPOP", &Options::pAG_INCIDPOP)
      .def_readonly("ts_art_start", &Options::ts_art_start)
      .def_readonly("hAG_15plus", &Options::hAG_15plus)
      .def_readonly("hIDX_15PLUS", &Options::hIDX_15PLUS);
  def_pickle<int, int, int>(options, std::array{"hts_per_year", "ts_art_start", "hAG_15plus"});

  py::class_<BaseModelParameters> base(m, "BaseModelParameters");
  def_init_keeping(base,
                   py::init<Options, Demography, Incidence, NaturalHistory, Art>(),
                   std::index_sequence<2, 3, 4, 5, 6>{});
  base.def_readonly("options", &BaseModelParameters::options)
      .def_readonly("demography", &BaseModelParameters::demography)
      .def_readonly("incidence", &BaseModelParameters::incidence)
      .def_readonly("natural_history", &BaseModelParameters::natural_history)
      .def_readonly("art", &BaseModelParameters::art);
  def_pickle<Options, Demography, Incidence, NaturalHistory, Art>(
      base, std::array{"options", "demography", "incidence", "natural_history", "art"});

  py::class_<ChildModelParameters> child(m, "ChildModelParameters");
  def_init_keeping(child, py::init<Children>(), std::index_sequence<2>{});
  child.def_readonly("children", &ChildModelParameters::children);
  def_pickle<Children>(child, std::array{"children"});

  py::class_<Parameters> parameters(m, "Parameters");
  def_init_keeping(parameters, py::init<BaseModelParameters, ChildModelParameters>(),
                   std::index_sequence<2, 3>{});
  parameters.def_readonly("base", &Parameters::base)
      .def_readonly("children", &Parameters::children);
  def_pickle<BaseModelParameters, ChildModelParameters>(parameters,
                                                        std::array{"base", "children"});
}

}  // namespace tessavon_bindings

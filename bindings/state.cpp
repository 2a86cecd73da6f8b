// The state records: fixed-shape views the model writes into, kept alive by their objects.
#include "bindings.hpp"

namespace tessavon_bindings {

namespace {

using S = tessavon::StateArrays<real_type>;
using AgeSex = S::AgeSex;
using ArtAdult = S::ArtAdult;
using Four = S::Four;
using Hc1 = S::Hc1;
using Hc1Art = S::Hc1Art;
using Hc2 = S::Hc2;
using Hc2Art = S::Hc2Art;
using Hiv = S::Hiv;
using Need = S::Need;
using One = S::One;

}  // namespace

void register_state(py::module_ &m) {
  py::class_<BaseModelState> base(m, "BaseModelState");
  def_init_keeping(base,
                   py::init<AgeSex, One, AgeSex, AgeSex, AgeSex, Hiv, ArtAdult, Hiv, AgeSex,
                            ArtAdult, Hiv, AgeSex>(),
                   std::index_sequence<2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13>{},
                   py::arg("p_total_pop"), py::arg("births"),
                   py::arg("p_total_pop_natural_deaths"), py::arg("p_hiv_pop"),
                   py::arg("p_hiv_pop_natural_deaths"), py::arg("h_hiv_adult"),
                   py::arg("h_art_adult"), py::arg("h_hiv_deaths_no_art"),
                   py::arg("p_infections"), py::arg("h_hiv_deaths_art"),
                   py::arg("h_art_initiation"), py::arg("p_hiv_deaths"));
  base.def_readonly("p_total_pop", &BaseModelState::p_total_pop)
      .def_readonly("births", &BaseModelState::births)
      .def_readonly("p_total_pop_natural_deaths", &BaseModelState::p_total_pop_natural_deaths)
      .def_readonly("p_hiv_pop", &BaseModelState::p_hiv_pop)
      .def_readonly("p_hiv_pop_natural_deaths", &BaseModelState::p_hiv_pop_natural_deaths)
      .def_readonly("h_hiv_adult", &BaseModelState::h_hiv_adult)
      .def_readonly("h_art_adult", &BaseModelState::h_art_adult)
      .def_readonly("h_hiv_deaths_no_art", &BaseModelState::h_hiv_deaths_no_art)
      .def_readonly("p_infections", &BaseModelState::p_infections)
      .def_readonly("h_hiv_deaths_art", &BaseModelState::h_hiv_deaths_art)
      .def_readonly("h_art_initiation", &BaseModelState::h_art_initiation)
      .def_readonly("p_hiv_deaths", &BaseModelState::p_hiv_deaths);
  def_pickle<AgeSex, One, AgeSex, AgeSex, AgeSex, Hiv, ArtAdult, Hiv, AgeSex, ArtAdult, Hiv,
             AgeSex>(base, std::array{"p_total_pop", "births", "p_total_pop_natural_deaths",
                                      "p_hiv_pop", "p_hiv_pop_natural_deaths", "h_hiv_adult",
                                      "h_art_adult", "h_hiv_deaths_no_art", "p_infections",
                                      "h_hiv_deaths_art", "h_art_initiation", "p_hiv_deaths"});

  py::class_<ChildModelState> child(m, "ChildModelState");
  def_init_keeping(child,
                   py::init<Hc1, Hc2, Hc1Art, Hc2Art, Hc1, Hc2, Hc1Art, Hc2Art, One, Four,
                            Four, Need, One, One>(),
                   std::index_sequence<2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>{},
                   py::arg("hc1_hiv_pop"), py::arg("hc2_hiv_pop"), py::arg("hc1_art_pop"),
                   py::arg("hc2_art_pop"), py::arg("hc1_noart_aids_deaths"),
                   py::arg("hc2_noart_aids_deaths"), py::arg("hc1_art_aids_deaths"),
                   py::arg("hc2_art_aids_deaths"), py::arg("hiv_births"),
                   py::arg("hc_art_total"), py::arg("hc_art_init"),
                   py::arg("hc_art_need_init"), py::arg("ctx_need"), py::arg("ctx_mean"));
  child.def_readonly("hc1_hiv_pop", &ChildModelState::hc1_hiv_pop)
      .def_readonly("hc2_hiv_pop", &ChildModelState::hc2_hiv_pop)
      .def_readonly("hc1_art_pop", &ChildModelState::hc1_art_pop)
      .def_readonly("hc2_art_pop", &ChildModelState::hc2_art_pop)
      .def_readonly("hc1_noart_aids_deaths", &ChildModelState::hc1_noart_aids_deaths)
      .def_readonly("hc2_noart_aids_deaths", &ChildModelState::hc2_noart_aids_deaths)
      .def_readonly("hc1_art_aids_deaths", &ChildModelState::hc1_art_aids_deaths)
      .def_readonly("hc2_art_aids_deaths", &ChildModelState::hc2_art_aids_deaths)
      .def_readonly("hiv_births", &ChildModelState::hiv_births)
      .def_readonly("hc_art_total", &ChildModelState::hc_art_total)
      .def_readonly("hc_art_init", &ChildModelState::hc_art_init)
      .def_readonly("hc_art_need_init", &ChildModelState::hc_art_need_init)
      .def_readonly("ctx_need", &ChildModelState::ctx_need)
      .def_readonly("ctx_mean", &ChildModelState::ctx_mean);
  def_pickle<Hc1, Hc2, Hc1Art, Hc2Art, Hc1, Hc2, Hc1Art, Hc2Art, One, Four, Four, Need, One,
             One>(child, std::array{"hc1_hiv_pop", "hc2_hiv_pop", "hc1_art_pop", "hc2_art_pop",
                                    "hc1_noart_aids_deaths", "hc2_noart_aids_deaths",
                                    "hc1_art_aids_deaths", "hc2_art_aids_deaths", "hiv_births",
                                    "hc_art_total", "hc_art_init", "hc_art_need_init",
                                    "ctx_need", "ctx_mean"});

  py::class_<State> state(m, "State");
  def_init_keeping(state, py::init<BaseModelState, ChildModelState>(),
                   std::index_sequence<2, 3>{});
  state.def_readonly("base", &State::base).def_readonly("children", &State::children);
  def_pickle<BaseModelState, ChildModelState>(state, std::array{"base", "children"});
}

}  // namespace tessavon_bindings

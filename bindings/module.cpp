/*
 * Fills the Python module _core with the parameter records, state records and functions.
 */
#include "bindings.hpp"
#include "output_memory.hpp"

PYBIND11_MODULE(_core, m) {
  m.doc() = "pybind11 tessavon plugin";
  m.attr("__version__") = TESSAVON_VERSION;
  // Throws if numpy cannot load, so the import fails before any record is registered.
  tessavon_bindings::init_output_memory();
  tessavon_bindings::register_parameters(m);
  tessavon_bindings::register_state(m);
  tessavon_bindings::register_functions(m);
}

// The state records, from their field tables: fixed-shape views the model writes into, kept
// alive by their objects. The two parts take their arrays by keyword too.
#include "bindings.hpp"

namespace tessavon_bindings {

void register_state(py::module_ &m) {
  def_record<BaseModelState, true>(m, "BaseModelState");
  def_record<ChildModelState, true>(m, "ChildModelState");
  def_record<State>(m, "State");
}

}  // namespace tessavon_bindings

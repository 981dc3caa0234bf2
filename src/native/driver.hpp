// The layout driver: generate_layout and the strategy that combines the
// stages.
#pragma once

#include "surface.hpp"

namespace velmora {

PyRef py_extract_interactions(const Env& env, PyObject* const* args);
PyRef py_generate_layout(const Env& env, PyObject* const* args);

}  // namespace velmora

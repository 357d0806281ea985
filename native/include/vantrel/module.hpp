// Everything a module's .cpp needs to define its module: initialisation
// (module_init.hpp), the helpers for its body (module_body.hpp), its state
// (state.hpp) and the declarations of its callables (binding.hpp).
#pragma once

#include "binding.hpp"
#include "module_body.hpp"
#include "module_init.hpp"
#include "state.hpp"

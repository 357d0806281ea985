// Kept for existing includes: IndexInt and int_magnitude live in convert.hpp.
#pragma once

#include "convert.hpp"

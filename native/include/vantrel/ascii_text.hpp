// Kept for existing includes: the ASCII text helper lives in text.hpp.
#pragma once

#include "text.hpp"

// Result and Error are header-only; this unit checks that the header stands on its own.
#include "common/result.hpp"

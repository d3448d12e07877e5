// The red-black SOR family's version; the solve lives with the solver.
#include <cstdint>

#include "vantor_kestrel_abi.h"

extern "C" int32_t roddier_sor_abi(void) { return VANTOR_SOR_ABI_VERSION; }

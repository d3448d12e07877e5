/* Compiles the backend interface as C: the header must stay plain C11. */
#include "vantor_kestrel_abi.h"

int fake_abi_header_is_c(void) { return (int)sizeof(TRoddierCudaOptimizeOptions); }

// The mp_ family's frame: version and last error. The multi-plane
// context exports live with the context.
#include <cstdint>

#include "contexts.h"
#include "vantor_kestrel_abi.h"

extern "C" {

int32_t mp_get_abi_version(void) { return VANTOR_MP_ABI_VERSION; }

int32_t mp_get_last_error(MpContext* ctx, char* buffer, int32_t size) {
  const char* text = ctx ? ctx->error : rv::thread_mp_error();
  rv::copy_text(buffer, size, text);
  return text[0] != '\0' ? 1 : 0;
}

}  // extern "C"

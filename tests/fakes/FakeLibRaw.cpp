// A stand-in for LibRaw's C interface (the structures of Debian's headers)
// with canned data: a 16 x 16 sensor, per-pixel values 1000 * colour + 10 * y
// + x, a 16 x 16 developed image with samples 100 * colour + 10 * y + x. Test
// exports set the filter word, the colour counts and a failing step, and
// give the call log and the number of handles not yet closed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#pragma GCC visibility push(default)
#include <libraw/libraw.h>
#pragma GCC visibility pop

// Canned answers stand in for the LibRaw calls a caller makes in sequence: init, open, unpack,
// then either raw2image for the mosaic or process and make_mem_image for the developed picture.
// File-level globals shared by all handles hold the settings, and each logged call appends to one
// comma-separated string before it can fail, so the log shows failing calls too. A test configures
// first, then names a failing step, because configuring clears both the step and the log. The
// handle count survives configuring.
#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kWidth = 16, kHeight = 16;
constexpr int kDevelopedWidth = 16, kDevelopedHeight = 16;
constexpr const char* kMagic = "FAKERAW";

unsigned g_filters = 0x94949494;  // RGGB
unsigned g_filtersAfterRaw2image = 0;
int g_colors = 3;
std::string g_cdesc = "RGBG";
int g_developedColors = 3;
int g_bits = 16;
float g_shutter = 1.0f / 200.0f;
// Compared with a fixed word in each step that can fail: init, open, unpack, raw2image, noimage,
// process or image. Empty means that nothing fails.
std::string g_failStep;
std::string g_log;
int g_openHandles = 0;

void Log(const std::string& entry) {
  if (!g_log.empty()) g_log += ",";
  g_log += entry;
}

// Six significant digits without trailing zeros, so 4.5 is logged as "4.5" where std::to_string
// would give "4.500000".
std::string Num(double v) {
  char s[32];
  std::snprintf(s, sizeof s, "%g", v);
  return s;
}

}  // namespace

FAKE_API void fake_libraw_configure(unsigned filters, int colors, const char* cdesc, int developedColors, int bits,
                                    unsigned filtersAfterRaw2image, float shutter) {
  g_filters = filters;
  g_colors = colors;
  g_cdesc = cdesc;
  g_developedColors = developedColors;
  g_bits = bits;
  g_filtersAfterRaw2image = filtersAfterRaw2image;
  g_shutter = shutter;
  // Clearing here makes the order matter: a step set with fake_libraw_fail before this call is
  // lost.
  g_failStep.clear();
  g_log.clear();
}
FAKE_API void fake_libraw_fail(const char* step) { g_failStep = step; }
// The pointer goes into g_log itself, so a later logged call or a new configuration can invalidate
// it; copy the text to keep it.
FAKE_API const char* fake_libraw_log() { return g_log.c_str(); }
FAKE_API int fake_libraw_open_handles() { return g_openHandles; }

extern "C" {

const char* libraw_strerror(int code) {
  if (code == LIBRAW_FILE_UNSUPPORTED) return "Unsupported file format or not RAW file";
  if (code == LIBRAW_IO_ERROR) return "Input/output error";
  return "fake error";
}

libraw_data_t* libraw_init(unsigned int flags) {
  Log("libraw_init(" + std::to_string(flags) + ")");
  // Fails before the count goes up, so a failed init leaves no handle to close.
  if (g_failStep == "init") return nullptr;
  // Zeroed memory leaves d->image null, so closing a handle that never reached libraw_raw2image
  // frees a null pointer, which does nothing.
  auto* d = static_cast<libraw_data_t*>(std::calloc(1, sizeof(libraw_data_t)));
  ++g_openHandles;
  // The spaces around both names are part of the data: a caller that does not trim them sees "
  // Canon", not "Canon".
  std::strcpy(d->idata.make, "  Canon");
  std::strcpy(d->idata.model, "EOS 6D ");
  d->other.iso_speed = 800.0f;
  return d;
}

int libraw_open_buffer(libraw_data_t* d, void* buffer, size_t size) {
  Log("libraw_open_buffer");
  // The size is tested before the comparison, so an input shorter than the seven magic bytes is
  // refused without reading past its end.
  if (g_failStep == "open" || size < 7 || std::memcmp(buffer, kMagic, 7) != 0) return LIBRAW_FILE_UNSUPPORTED;
  d->idata.filters = g_filters;
  d->idata.colors = g_colors;
  std::memset(d->idata.cdesc, 0, sizeof d->idata.cdesc);
  // At most four letters are copied after the field was zeroed, so a longer description is cut and
  // the text stays terminated.
  std::memcpy(d->idata.cdesc, g_cdesc.data(), std::min<std::size_t>(g_cdesc.size(), 4));
  d->other.shutter = g_shutter;
  d->sizes.iwidth = kWidth;
  d->sizes.iheight = kHeight;
  return 0;
}

int libraw_unpack(libraw_data_t*) {
  Log("libraw_unpack");
  return g_failStep == "unpack" ? LIBRAW_IO_ERROR : 0;
}

int libraw_raw2image(libraw_data_t* d) {
  Log("libraw_raw2image");
  if (g_failStep == "raw2image") return LIBRAW_IO_ERROR;
  // Reports success but leaves d->image null, the case in which a caller that trusts the return
  // code alone would read through a null pointer.
  if (g_failStep == "noimage") return 0;
  // Four samples per pixel, owned by the handle and freed in libraw_close. Colour 1 at x = 3, y =
  // 2 holds 1000 + 20 + 3 = 1023; the largest value is 3000 + 150 + 15 = 3165, below the stated
  // maximum of 4000.
  d->image = static_cast<ushort(*)[4]>(std::calloc(kWidth * kHeight, sizeof(ushort[4])));
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 4; ++c) d->image[y * kWidth + x][c] = static_cast<ushort>(1000 * c + 10 * y + x);
  // Zero keeps the word set at open. Any other value replaces it in the handle, so a caller that
  // reads the filters after this step gets a different pattern from one that read them before.
  if (g_filtersAfterRaw2image) d->idata.filters = g_filtersAfterRaw2image;
  return 0;
}

int libraw_dcraw_process(libraw_data_t*) {
  Log("libraw_dcraw_process");
  return g_failStep == "process" ? LIBRAW_IO_ERROR : 0;
}

int libraw_get_iwidth(libraw_data_t* d) { return d->sizes.iwidth; }
int libraw_get_iheight(libraw_data_t* d) { return d->sizes.iheight; }
int libraw_get_color_maximum(libraw_data_t*) { return 4000; }

void libraw_close(libraw_data_t* d) {
  Log("libraw_close");
  // A null handle is logged but not counted, since a failed init never raised the count.
  if (!d) return;
  std::free(d->image);
  std::free(d);
  --g_openHandles;
}

libraw_processed_image_t* libraw_dcraw_make_mem_image(libraw_data_t*, int* errc) {
  Log("libraw_dcraw_make_mem_image");
  if (g_failStep == "image") {
    *errc = LIBRAW_IO_ERROR;
    return nullptr;
  }
  // With three colours this is 16 * 16 * 3 = 768 samples, or 1536 data bytes at two bytes each.
  const unsigned samples = kDevelopedWidth * kDevelopedHeight * g_developedColors;
  auto* image = static_cast<libraw_processed_image_t*>(std::calloc(1, sizeof(libraw_processed_image_t) + 2 * samples));
  image->type = LIBRAW_IMAGE_BITMAP;
  image->width = kDevelopedWidth;
  image->height = kDevelopedHeight;
  image->colors = static_cast<ushort>(g_developedColors);
  // Only the stated depth follows the setting; the samples below are written as 16-bit values
  // whatever it says.
  image->bits = static_cast<ushort>(g_bits);
  image->data_size = 2 * samples;
  // Samples are interleaved by pixel: colour 2 at x = 2, y = 1 lies at (16 + 2) * 3 + 2 = 56 and
  // holds 200 + 10 + 2 = 212.
  auto* s = reinterpret_cast<ushort*>(image->data);
  for (int y = 0; y < kDevelopedHeight; ++y)
    for (int x = 0; x < kDevelopedWidth; ++x)
      for (int c = 0; c < g_developedColors; ++c)
        s[(y * kDevelopedWidth + x) * g_developedColors + c] = static_cast<ushort>(100 * c + 10 * y + x);
  // The picture counts like a handle, so the count returns to zero only after both
  // libraw_dcraw_clear_mem and libraw_close.
  ++g_openHandles;
  return image;
}

void libraw_dcraw_clear_mem(libraw_processed_image_t* image) {
  Log("libraw_dcraw_clear_mem");
  std::free(image);
  --g_openHandles;
}

// Points into the handle, so it ends with libraw_close, and a filter word changed by
// libraw_raw2image shows through a pointer taken earlier.
libraw_iparams_t* libraw_get_iparams(libraw_data_t* d) { return &d->idata; }
libraw_imgother_t* libraw_get_imgother(libraw_data_t* d) { return &d->other; }
// The setters only record their arguments; the developed samples and their stated depth do not
// depend on them.
void libraw_set_output_bps(libraw_data_t*, int v) { Log("libraw_set_output_bps(" + std::to_string(v) + ")"); }
void libraw_set_no_auto_bright(libraw_data_t*, int v) { Log("libraw_set_no_auto_bright(" + std::to_string(v) + ")"); }
void libraw_set_output_color(libraw_data_t*, int v) { Log("libraw_set_output_color(" + std::to_string(v) + ")"); }
void libraw_set_gamma(libraw_data_t*, int i, float v) {
  Log("libraw_set_gamma(" + std::to_string(i) + "," + Num(v) + ")");
}
#ifndef FAKE_LIBRAW_OMIT_USER_MUL
// A build that defines FAKE_LIBRAW_OMIT_USER_MUL lacks this export, so looking the name up at run
// time finds nothing.
void libraw_set_user_mul(libraw_data_t*, int i, float v) {
  Log("libraw_set_user_mul(" + std::to_string(i) + "," + Num(v) + ")");
}
#endif
const char* libraw_version() { return "0.20.2-Fake"; }

}  // extern "C"

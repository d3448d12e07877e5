/*
 * Reads camera RAW files through a LibRaw library bound at run time, as the sensor's mosaic or as
 * three linear planes in the camera's own colours. The first call that needs the library searches
 * for it and keeps the outcome, good or bad, in globals under one lock; each opened file then
 * works with its own copy of the function table. A load opens the file, unpacks it, reads the
 * metadata and takes the mosaic when the sensor has a 2 x 2 Bayer cell. Otherwise LibRaw develops
 * the image, also when the mosaic step finds an unusable cell and clears the flag.
 */
#include "OrvoRaw.h"

#include <libraw/libraw.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "DecodeBudget.h"
#include "OrvoDynLib.h"
#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace {

// The twenty entry points, with the signatures of LibRaw's C interface.
struct TLibRaw {
  // decltype takes only the type from LibRaw's header, so naming the functions here does not link
  // the program against the library. The member names match those in BindAll, which must fill
  // every one.
  decltype(&::libraw_init) init = nullptr;
  decltype(&::libraw_open_buffer) open_buffer = nullptr;
  decltype(&::libraw_unpack) unpack = nullptr;
  decltype(&::libraw_raw2image) raw2image = nullptr;
  decltype(&::libraw_dcraw_process) dcraw_process = nullptr;
  decltype(&::libraw_get_iwidth) get_iwidth = nullptr;
  decltype(&::libraw_get_iheight) get_iheight = nullptr;
  decltype(&::libraw_get_color_maximum) get_color_maximum = nullptr;
  decltype(&::libraw_close) close = nullptr;
  decltype(&::libraw_dcraw_make_mem_image) dcraw_make_mem_image = nullptr;
  decltype(&::libraw_dcraw_clear_mem) dcraw_clear_mem = nullptr;
  decltype(&::libraw_strerror) strerror = nullptr;
  decltype(&::libraw_get_iparams) get_iparams = nullptr;
  decltype(&::libraw_get_imgother) get_imgother = nullptr;
  decltype(&::libraw_set_output_bps) set_output_bps = nullptr;
  decltype(&::libraw_set_no_auto_bright) set_no_auto_bright = nullptr;
  decltype(&::libraw_set_output_color) set_output_color = nullptr;
  decltype(&::libraw_set_gamma) set_gamma = nullptr;
  decltype(&::libraw_set_user_mul) set_user_mul = nullptr;
  decltype(&::libraw_version) version = nullptr;
};

// Module state: looked for once; the lock keeps two first calls from both
// loading, and every call takes a copy of the bound table under it.
std::mutex g_lock;
// Set before the search begins, so a failed search is remembered too and not repeated at every
// file.
bool g_attempted = false;
// When LoadLibRawLocked returns, a handle that is not null means that g_libRaw is completely
// bound.
TLibHandle g_handle = nullptr;
std::string g_path;
// Kept for later calls, which get the same reason without a new search.
std::string g_loadError;
TLibRaw g_libRaw;
std::vector<std::string> g_candidates;  // tests only; empty: the platform's list

// Reads g_candidates, so the caller must hold g_lock.
std::vector<std::string> Candidates() { return g_candidates.empty() ? OrvoLibRawCandidates() : g_candidates; }

// F is deduced from the member to fill, so the looked-up address gets that function's signature. A
// missing name throws and ends the binding, for example with "LibRaw without libraw_init".
template <class F>
void BindLibRawFunction(TLibHandle handle, const char* name, F& target) {
  target = OrvoGetProc<F>(handle, name);
  if (!target) throw EOrvoError(std::string("LibRaw without ") + name);
}

void BindAll(TLibHandle h, TLibRaw& l) {
  BindLibRawFunction(h, "libraw_init", l.init);
  BindLibRawFunction(h, "libraw_open_buffer", l.open_buffer);
  BindLibRawFunction(h, "libraw_unpack", l.unpack);
  BindLibRawFunction(h, "libraw_raw2image", l.raw2image);
  BindLibRawFunction(h, "libraw_dcraw_process", l.dcraw_process);
  BindLibRawFunction(h, "libraw_get_iwidth", l.get_iwidth);
  BindLibRawFunction(h, "libraw_get_iheight", l.get_iheight);
  BindLibRawFunction(h, "libraw_get_color_maximum", l.get_color_maximum);
  BindLibRawFunction(h, "libraw_close", l.close);
  BindLibRawFunction(h, "libraw_dcraw_make_mem_image", l.dcraw_make_mem_image);
  BindLibRawFunction(h, "libraw_dcraw_clear_mem", l.dcraw_clear_mem);
  BindLibRawFunction(h, "libraw_strerror", l.strerror);
  BindLibRawFunction(h, "libraw_get_iparams", l.get_iparams);
  BindLibRawFunction(h, "libraw_get_imgother", l.get_imgother);
  BindLibRawFunction(h, "libraw_set_output_bps", l.set_output_bps);
  BindLibRawFunction(h, "libraw_set_no_auto_bright", l.set_no_auto_bright);
  BindLibRawFunction(h, "libraw_set_output_color", l.set_output_color);
  BindLibRawFunction(h, "libraw_set_gamma", l.set_gamma);
  BindLibRawFunction(h, "libraw_set_user_mul", l.set_user_mul);
  BindLibRawFunction(h, "libraw_version", l.version);
}

// Caller holds g_lock.
bool LoadLibRawLocked() {
  // Later calls repeat the outcome of the first search.
  if (g_attempted) return g_handle != nullptr;
  g_attempted = true;
  for (const std::string& candidate : Candidates()) {
    // A candidate with a slash is a path and is skipped when no such file exists. A bare name goes
    // to the system's loader, which searches its own directories.
    if (candidate.find('/') != std::string::npos && !OrvoFileExists(candidate)) continue;
    g_handle = OrvoLoadLibrary(candidate);
    // The first library that loads ends the search; if its functions cannot be bound, the
    // remaining candidates are not tried.
    if (g_handle) {
      g_path = candidate;
      break;
    }
  }
  if (!g_handle) {
    g_loadError = "LibRaw not found (" + JoinStrings(Candidates(), ", ") + ")";
    return false;
  }
  try {
    BindAll(g_handle, g_libRaw);
  } catch (const std::exception& e) {
    g_loadError = e.what();
    // Functions bound before the missing one point into the library being unloaded, so the table
    // is cleared together with the handle.
    OrvoUnloadLibrary(g_handle);
    g_handle = nullptr;
    g_libRaw = TLibRaw{};
    return false;
  }
  return true;
}

// The bound table, or false with the load error.
bool LoadLibRaw(TLibRaw& libRaw, std::string& error) {
  // The lock covers the search and the copy only. Decoding runs on the copy without it, so several
  // files can be read at the same time.
  std::lock_guard<std::mutex> hold(g_lock);
  if (!LoadLibRawLocked()) {
    error = g_loadError;
    return false;
  }
  libRaw = g_libRaw;
  return true;
}

// Text up to the first NUL of a fixed field, trimmed.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  // A field filled to its last byte has no NUL; strnlen then returns N and the read stays inside
  // the array.
  return Trim(std::string_view(field, strnlen(field, N)));
}

std::string CodeText(const TLibRaw& l, int code) {
  // LibRaw may have no text for a code, and building a string from a null pointer is undefined.
  const char* text = l.strerror(code);
  return text ? text : "";
}

// One opened file: the bytes stay alive until the handle is closed (LibRaw
// reads from them), and the handle is closed on every path.
class TOpenRaw {
 public:
  TOpenRaw() = default;
  ~TOpenRaw() {
    // The destructor's body runs before the members are destroyed, so bytes_ still exists while
    // LibRaw closes. data_ is null when Open stopped before libraw_init succeeded.
    if (data_) libRaw_.close(data_);
  }
  // A copy would close the same handle a second time.
  TOpenRaw(const TOpenRaw&) = delete;
  TOpenRaw& operator=(const TOpenRaw&) = delete;

  // To be called once per object, since a second call would replace the bytes and the handle
  // without closing the first. After a failure the destructor cleans up whatever had been set.
  bool Open(const std::string& fileName, std::string& error) {
    if (!LoadLibRaw(libRaw_, error)) return false;
    // The reader returns 0 or an errno number, which strerror turns into text.
    const int code = OrvoReadWholeFile(fileName, bytes_);
    if (code != 0) {
      error = std::strerror(code);
      return false;
    }
    if (bytes_.empty()) {
      error = "empty file";
      return false;
    }
    data_ = libRaw_.init(0);
    if (!data_) {
      error = "LibRaw: libraw_init failed";
      return false;
    }
    const int opened = libRaw_.open_buffer(data_, bytes_.data(), bytes_.size());
    if (opened != 0) {
      error = "LibRaw: " + CodeText(libRaw_, opened);
      return false;
    }
    // LibRaw allocates the whole sensor when it unpacks: the size the header
    // claims must fit into what the file can hold.
    const int w = data_->sizes.raw_width, h = data_->sizes.raw_height;
    if (!WithinDecodeBudget(static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h), bytes_.size(),
                            kCameraRawPixelsPerByte)) {
      error = Format("LibRaw: the file (%d bytes) cannot hold %d x %d sensor pixels",
                     static_cast<long long>(bytes_.size()), w, h);
      return false;
    }
    return true;
  }

  // Both accessors are of use only after Open returned true; before that the table and the handle
  // may be null.
  const TLibRaw& L() const { return libRaw_; }
  libraw_data_t* Data() const { return data_; }

 private:
  TLibRaw libRaw_;
  std::string bytes_;
  libraw_data_t* data_ = nullptr;
};

void ReadMetadata(const TOpenRaw& f, TOrvoCameraRaw& raw) {
  raw.ExposureTime = std::numeric_limits<double>::quiet_NaN();
  raw.IsoSpeed = std::numeric_limits<double>::quiet_NaN();
  if (const libraw_imgother_t* other = f.L().get_imgother(f.Data())) {
    // A shutter time or speed of 0 means that the file gives none, so NaN stays in place and
    // callers can tell it from a real value.
    if (other->shutter > 0) raw.ExposureTime = other->shutter;
    if (other->iso_speed > 0) raw.IsoSpeed = other->iso_speed;
  }
  // The outer Trim removes the joining space when make or model is empty.
  if (const libraw_iparams_t* p = f.L().get_iparams(f.Data()))
    raw.Camera = Trim(FieldText(p->make) + " " + FieldText(p->model));
}

// Colour index of (row, column) in LibRaw's filter word.
int ColorIndex(unsigned filters, int row, int column) {
  // The word holds 16 two-bit colour indices, for 8 rows of 2 columns, and repeats after that.
  // With 0x94 as its lowest byte, row 0 gives 0 and 1 and row 1 gives 1 and 2, which is RGGB for
  // the description "RGB".
  return static_cast<int>(filters >> (2 * (((2 * row) & 14) | (column & 1))) & 3);
}

// The mosaic flag from the live parameters.
bool IsMosaic(const libraw_iparams_t* p) {
  if (!p) return false;
  // In LibRaw 0 means no colour filter array, while 1 and 9 stand for layouts larger than 2 x 2,
  // which ColorIndex cannot describe. Sensors refused here are developed by LibRaw instead.
  return p->filters != 0 && p->filters != 1 && p->filters != 9 && p->colors == 3 && FieldText(p->cdesc).size() >= 3;
}

// The letters of the 2 x 2 cell; Missing stands for an index beyond the
// colour description (0: no letter).
std::string CellPattern(const libraw_iparams_t* p, char missing) {
  const std::string cdesc = FieldText(p->cdesc);
  std::string pattern;
  for (int row = 0; row < 2; ++row)
    for (int column = 0; column < 2; ++column) {
      // LibRaw may number the second green 3. Indices 0, 1, 3, 2 give RGGB with the description
      // "RGBG". With "RGB" index 3 has no letter: missing 'G' still gives RGGB, while 0 leaves the
      // three letters RGB.
      const int index = ColorIndex(p->filters, row, column);
      if (index < static_cast<int>(cdesc.size()))
        pattern += UpperCase(std::string(1, cdesc[static_cast<std::size_t>(index)]));
      else if (missing)
        pattern += missing;
    }
  return pattern;
}

// Compares upper case only, which CellPattern delivers. A cell with its greens side by side in one
// row, or with other colours, is not accepted.
bool IsValidPattern(const std::string& p) { return p == "RGGB" || p == "BGGR" || p == "GRBG" || p == "GBRG"; }

bool LoadMosaic(const TOpenRaw& f, TOrvoCameraRaw& raw, std::string& error) {
  const TLibRaw& l = f.L();
  // Needs the unpacked data, so libraw_unpack must have run. It spreads the samples over pixels of
  // four values, each sample at the place of its colour index.
  const int code = l.raw2image(f.Data());
  if (code != 0) {
    error = "LibRaw raw2image: " + CodeText(l, code);
    return false;
  }
  const int w = l.get_iwidth(f.Data()), h = l.get_iheight(f.Data());
  const auto* image = f.Data()->image;
  if (!image || w < 1 || h < 1) {
    error = "LibRaw: no image data";
    return false;
  }
  // raw2image may change the filter word: read it again from the live record.
  const libraw_iparams_t* p = l.get_iparams(f.Data());
  raw.BayerPattern = CellPattern(p, 'G');
  if (!IsValidPattern(raw.BayerPattern)) {
    // True with the flag cleared is no error: it tells LoadCameraRaw to go on with LoadDeveloped.
    raw.IsMosaic = false;
    return true;
  }
  const unsigned filters = p->filters;
  raw.Width = w;
  raw.Height = h;
  raw.Mosaic = TDoubleImage(w, h, 0.0);
  for (int y = 0; y < h; ++y) {
    // Within a row the colour depends only on whether the column is even or odd, so two indices
    // serve the whole row. They are taken anew for each row because the filter word spans eight
    // rows.
    const int even = ColorIndex(filters, y, 0), odd = ColorIndex(filters, y, 1);
    double* row = raw.Mosaic[y];
    // The casts come before the product, so a large sensor cannot overflow int.
    const auto* pixels = image + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    for (int x = 0; x < w; ++x) row[x] = pixels[x][(x & 1) ? odd : even];
  }
  return true;
}

bool LoadDeveloped(const TOpenRaw& f, TOrvoCameraRaw& raw, std::string& error) {
  const TLibRaw& l = f.L();
  libraw_data_t* d = f.Data();
  // These settings must come before dcraw_process, which applies them. The planes should stay
  // proportional to the sensor's signal, with 16 bits per sample.
  l.set_output_bps(d, 16);
  // Power and slope of 1 turn the gamma curve into a straight line.
  l.set_gamma(d, 0, 1.0f);
  l.set_gamma(d, 1, 1.0f);
  // Automatic brightening would scale each image by its own content, so that two exposures could
  // no longer be compared.
  l.set_no_auto_bright(d, 1);
  // 0 selects the camera's own colours, without conversion to a standard colour space.
  l.set_output_color(d, 0);
  // Equal multipliers keep white balance from weighting the channels differently.
  for (int i = 0; i < 4; ++i) l.set_user_mul(d, i, 1.0f);
  const int code = l.dcraw_process(d);
  if (code != 0) {
    error = "LibRaw process: " + CodeText(l, code);
    return false;
  }
  int errc = 0;
  libraw_processed_image_t* image = l.dcraw_make_mem_image(d, &errc);
  if (!image) {
    error = "LibRaw image: " + CodeText(l, errc);
    return false;
  }
  // The image is a separate allocation of LibRaw, and this guard frees it on every return below,
  // including when a plane's allocation throws.
  struct TRelease {
    const TLibRaw& L;
    libraw_processed_image_t* Image;
    ~TRelease() { L.dcraw_clear_mem(Image); }
  } release{l, image};
  const int colors = image->colors;
  if (image->bits != 16 || colors < 1) {
    error = "LibRaw: unexpected output image";
    return false;
  }
  const int w = image->width, h = image->height;
  // The buffer must hold two bytes for every sample before the loop reads it: 6000 x 4000 pixels
  // of 3 colours need 144000000 bytes. The product is formed in 64 bits because it can exceed 32.
  if (static_cast<std::uint64_t>(image->data_size) <
      static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(colors) * 2) {
    error = "LibRaw: unexpected output image";
    return false;
  }
  raw.Width = w;
  raw.Height = h;
  raw.R = TDoubleImage(w, h, 0.0);
  raw.G = TDoubleImage(w, h, 0.0);
  raw.B = TDoubleImage(w, h, 0.0);
  // Sample positions of green and blue, held within the colours present. One colour gives 0 and 0,
  // so all planes are equal; two give 1 and 1; three or more give 1 and 2, and a fourth is not
  // read.
  const int g = std::min(colors - 1, 1), b = std::min(colors - 1, 2);
  const unsigned char* data = image->data;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Counts samples, not bytes. With w = 100 and 3 colours the pixel x = 2, y = 1 has base (100
      // + 2) * 3 = 306, so its red sample begins at byte 612.
      const std::size_t base = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) *
                               static_cast<std::size_t>(colors);
      std::uint16_t s[3];
      // The data are declared as bytes, so memcpy avoids reading 16-bit values through a pointer
      // that may not be aligned for them.
      std::memcpy(&s[0], data + 2 * base, 2);
      std::memcpy(&s[1], data + 2 * (base + static_cast<std::size_t>(g)), 2);
      std::memcpy(&s[2], data + 2 * (base + static_cast<std::size_t>(b)), 2);
      raw.R[y][x] = s[0];
      raw.G[y][x] = s[1];
      raw.B[y][x] = s[2];
    }
  // Replaces the sensor's maximum that LoadCameraRaw stored earlier, since the developed samples
  // use the 16-bit range.
  raw.Saturation = 65535.0;
  return true;
}

}  // namespace

bool OrvoRawAvailable(std::string& text) {
  TLibRaw l;
  if (!LoadLibRaw(l, text)) return false;
  // LoadLibRaw has released the lock by now; it must not be held across that call, because a
  // std::mutex cannot be locked twice by one thread. Here it guards g_path.
  std::lock_guard<std::mutex> hold(g_lock);
  const char* version = l.version();
  text = g_path + " (LibRaw " + (version ? version : "") + ")";
  return true;
}

bool IsCameraRawFile(const std::string& fileName) {
  static const char* const kExtensions[] = {".cr2", ".cr3", ".crw", ".nef", ".nrw", ".arw", ".srf", ".sr2",
                                            ".dng", ".orf", ".rw2", ".raf", ".pef", ".srw", ".rwl", ".3fr",
                                            ".erf", ".kdc", ".mos", ".mrw", ".x3f", ".iiq"};
  // The name alone decides, without opening the file; lower case makes ".CR2" match as well.
  const std::string ext = LowerCase(ExtractFileExt(fileName));
  for (const char* e : kExtensions)
    if (ext == e) return true;
  return false;
}

bool OrvoRawInfo(const std::string& fileName, TOrvoCameraRaw& raw, std::string& error) {
  raw = TOrvoCameraRaw{};
  error.clear();
  TOpenRaw f;
  if (!f.Open(fileName, error)) return false;
  // Opening has parsed the header, which is enough for everything reported here, so the costly
  // unpacking is left out.
  ReadMetadata(f, raw);
  raw.Width = f.L().get_iwidth(f.Data());
  raw.Height = f.L().get_iheight(f.Data());
  const libraw_iparams_t* p = f.L().get_iparams(f.Data());
  raw.IsMosaic = IsMosaic(p);
  // Without a substitute letter the pattern can be shorter than four. It is not checked against
  // the four Bayer cells either, so a file reported as a mosaic here may still load as three
  // planes.
  if (raw.IsMosaic) raw.BayerPattern = CellPattern(p, 0);
  return true;
}

double OrvoRawExposures(const std::string& fileName) {
  // NaN answers for a file of another kind, a failed open and an unknown shutter time alike; the
  // error text is dropped.
  const double none = std::numeric_limits<double>::quiet_NaN();
  if (!IsCameraRawFile(fileName)) return none;
  TOpenRaw f;
  std::string error;
  if (!f.Open(fileName, error)) return none;
  TOrvoCameraRaw raw;
  ReadMetadata(f, raw);
  return raw.ExposureTime;
}

bool LoadCameraRaw(const std::string& fileName, TOrvoCameraRaw& raw, std::string& error) {
  raw = TOrvoCameraRaw{};
  // Set before the file is opened, so that a failed load also reports these two as unknown and not
  // as 0.
  raw.ExposureTime = raw.IsoSpeed = std::numeric_limits<double>::quiet_NaN();
  error.clear();
  TOpenRaw f;
  if (!f.Open(fileName, error)) return false;
  // Decodes the sensor data; both ways of loading below depend on it. Open has already compared
  // the claimed size with the file's length.
  const int code = f.L().unpack(f.Data());
  if (code != 0) {
    error = "LibRaw unpack: " + CodeText(f.L(), code);
    return false;
  }
  ReadMetadata(f, raw);
  raw.Saturation = f.L().get_color_maximum(f.Data());
  raw.IsMosaic = IsMosaic(f.L().get_iparams(f.Data()));
  if (raw.IsMosaic) {
    if (!LoadMosaic(f, raw, error)) return false;
    // Tested again because LoadMosaic clears the flag when the cell is no Bayer pattern; the file
    // is then developed.
    if (raw.IsMosaic) return true;
  }
  return LoadDeveloped(f, raw, error);
}

void OrvoRawResetForTesting(const std::vector<std::string>& candidates) {
  // No file may be open during the call: each TOpenRaw holds a copy of the table, whose pointers
  // lead into the library unloaded here.
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_handle) OrvoUnloadLibrary(g_handle);
  g_handle = nullptr;
  g_attempted = false;
  g_path.clear();
  g_loadError.clear();
  g_libRaw = TLibRaw{};
  // The next call that needs LibRaw searches this list; an empty one brings back the platform's
  // candidates.
  g_candidates = candidates;
}

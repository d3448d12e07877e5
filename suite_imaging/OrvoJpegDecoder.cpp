// JPEG through libjpeg, 8-bit samples widened to 16 bits by 257.
#include <sys/stat.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>
#include <memory>
#include <string>
#include <vector>

#include "DecodeBudget.h"
#include "OrvoCaptureImage.h"
#include "OrvoError.h"
#include "OrvoText.h"

namespace {

// libjpeg reports errors through error_exit, which must not return: it
// longjmps back to the function that called setjmp. That function holds no
// object with a destructor constructed after the setjmp. Warnings that the
// data ended early, and a progression of too many scans, end the decode the
// same way: libjpeg would fill the missing rest with grey and go on.
struct TJpegError {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
  bool EndedEarly;
  bool TooManyScans;
};

// A progressive file may carry any number of scans, each a pass over every
// coefficient; real files have a few dozen.
constexpr int kMaxJpegScans = 1000;

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  TJpegError* error = reinterpret_cast<TJpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->Message);
  std::longjmp(error->Jump, 1);
}

void JpegMessage(j_common_ptr cinfo, int level) {
  const int code = cinfo->err->msg_code;
  if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) {
    reinterpret_cast<TJpegError*>(cinfo->err)->EndedEarly = true;
    JpegErrorExit(cinfo);
  }
}

void JpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
    TJpegError* error = reinterpret_cast<TJpegError*>(cinfo->err);
    error->TooManyScans = true;
    std::longjmp(error->Jump, 1);
  }
}

enum TJpegStep { jsDone, jsFailed, jsColourSpace, jsTooLarge, jsBeyondData };

struct TJpegLayout {
  int Width = 0;
  int Height = 0;
  int Channels = 0;
};

// Reads the header and starts decompression; the caller sizes its buffers
// from Layout. The pixels the header claims must fit into what FileBytes of
// entropy-coded data can hold before libjpeg allocates anything for them.
TJpegStep JpegStart(jpeg_decompress_struct* cinfo, TJpegError* error, FILE* file, std::uint64_t fileBytes,
                    TJpegLayout* layout) {
  if (setjmp(error->Jump)) return jsFailed;
  jpeg_create_decompress(cinfo);
  jpeg_stdio_src(cinfo, file);
  jpeg_read_header(cinfo, TRUE);
  if (cinfo->num_components == 1) {
    cinfo->out_color_space = JCS_GRAYSCALE;
  } else if (cinfo->jpeg_color_space == JCS_YCbCr || cinfo->jpeg_color_space == JCS_RGB) {
    cinfo->out_color_space = JCS_RGB;
  } else {
    return jsColourSpace;  // CMYK and YCCK
  }
  layout->Width = static_cast<int>(cinfo->image_width);
  layout->Height = static_cast<int>(cinfo->image_height);
  const std::uint64_t pixels = std::uint64_t{cinfo->image_width} * cinfo->image_height;
  if (pixels > static_cast<std::uint64_t>(kOrvoMaxCapturePixels)) return jsTooLarge;
  const std::uint64_t ratio = cinfo->arith_code ? kJpegArithmeticPixelsPerByte : kJpegHuffmanPixelsPerByte;
  if (!WithinDecodeBudget(pixels, fileBytes, ratio)) return jsBeyondData;
  jpeg_start_decompress(cinfo);
  layout->Width = static_cast<int>(cinfo->output_width);
  layout->Height = static_cast<int>(cinfo->output_height);
  layout->Channels = cinfo->output_components;
  return jsDone;
}

TJpegStep JpegReadRow(jpeg_decompress_struct* cinfo, TJpegError* error, JSAMPLE* row) {
  if (setjmp(error->Jump)) return jsFailed;
  JSAMPROW rows[1] = {row};
  jpeg_read_scanlines(cinfo, rows, 1);
  return jsDone;
}

TJpegStep JpegFinish(jpeg_decompress_struct* cinfo, TJpegError* error) {
  if (setjmp(error->Jump)) return jsFailed;
  jpeg_finish_decompress(cinfo);
  return jsDone;
}

// The reason of a failed step.
std::string JpegFailure(const TJpegError& error) {
  if (error.TooManyScans) return Format("the JPEG file has more than %d scans.", kMaxJpegScans);
  if (error.EndedEarly) return std::string("the JPEG data ends early (") + error.Message + ").";
  return error.Message;
}

struct TFileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

void DecodeJpegCapture(const std::string& path, TOrvoCaptureImage& image) {
  std::unique_ptr<FILE, TFileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw EOrvoError("the file cannot be opened.");
  struct stat st {};
  const std::uint64_t fileBytes = fstat(fileno(file.get()), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  jpeg_decompress_struct cinfo{};
  TJpegError error{};
  cinfo.err = jpeg_std_error(&error.Manager);
  error.Manager.error_exit = JpegErrorExit;
  error.Manager.emit_message = JpegMessage;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = JpegProgress;
  cinfo.progress = &progress;
  struct TDestroy {
    jpeg_decompress_struct* Info;
    ~TDestroy() { jpeg_destroy_decompress(Info); }
  } destroy{&cinfo};

  TJpegLayout layout;
  switch (JpegStart(&cinfo, &error, file.get(), fileBytes, &layout)) {
    case jsFailed:
      throw EOrvoError(JpegFailure(error));
    case jsColourSpace:
      throw EOrvoError("CMYK and YCCK JPEG images are not supported.");
    case jsTooLarge:
      throw EOrvoError("the image is larger than 500 megapixels.");
    case jsBeyondData:
      throw EOrvoError(Format("the JPEG data (%d bytes) cannot hold %d x %d pixels.", static_cast<long long>(fileBytes),
                              layout.Width, layout.Height));
    case jsDone:
      break;
  }
  image.SetSize(layout.Width, layout.Height);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(layout.Width) * layout.Channels);
  for (int y = 0; y < layout.Height; ++y) {
    if (JpegReadRow(&cinfo, &error, row.data()) != jsDone) throw EOrvoError(JpegFailure(error));
    const JSAMPLE* s = row.data();
    for (int x = 0; x < layout.Width; ++x, s += layout.Channels) {
      const std::uint16_t r = static_cast<std::uint16_t>(s[0] * 257);
      if (layout.Channels >= 3)
        image.SetInternalColor(x, y, TOrvoColor{r, static_cast<std::uint16_t>(s[1] * 257),
                                                static_cast<std::uint16_t>(s[2] * 257), 0xFFFF});
      else
        image.SetInternalColor(x, y, TOrvoColor{r, r, r, 0xFFFF});
    }
  }
  if (JpegFinish(&cinfo, &error) != jsDone) throw EOrvoError(JpegFailure(error));
}

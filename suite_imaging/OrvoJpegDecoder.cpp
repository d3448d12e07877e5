// JPEG through libjpeg, 8-bit samples widened to 16 bits by 257.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <memory>
#include <vector>

#include "OrvoCaptureImage.h"
#include "OrvoError.h"

namespace {

// libjpeg reports errors through error_exit, which must not return: it
// longjmps back to the function that called setjmp. That function holds no
// object with a destructor constructed after the setjmp.
struct TJpegError {
  jpeg_error_mgr Manager;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
  TJpegError* error = reinterpret_cast<TJpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->Message);
  std::longjmp(error->Jump, 1);
}

void JpegQuiet(j_common_ptr, int) {}

enum TJpegStep { jsDone, jsFailed, jsColourSpace, jsTooLarge };

struct TJpegLayout {
  int Width = 0;
  int Height = 0;
  int Channels = 0;
};

// Reads the header and starts decompression; the caller sizes its buffers
// from Layout.
TJpegStep JpegStart(jpeg_decompress_struct* cinfo, TJpegError* error, FILE* file, TJpegLayout* layout) {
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
  if (static_cast<std::int64_t>(cinfo->image_width) * cinfo->image_height > kOrvoMaxCapturePixels) return jsTooLarge;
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

struct TFileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

void DecodeJpegCapture(const std::string& path, TOrvoCaptureImage& image) {
  std::unique_ptr<FILE, TFileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw EOrvoError("the file cannot be opened.");
  jpeg_decompress_struct cinfo{};
  TJpegError error{};
  cinfo.err = jpeg_std_error(&error.Manager);
  error.Manager.error_exit = JpegErrorExit;
  error.Manager.emit_message = JpegQuiet;
  struct TDestroy {
    jpeg_decompress_struct* Info;
    ~TDestroy() { jpeg_destroy_decompress(Info); }
  } destroy{&cinfo};

  TJpegLayout layout;
  switch (JpegStart(&cinfo, &error, file.get(), &layout)) {
    case jsFailed:
      throw EOrvoError(error.Message);
    case jsColourSpace:
      throw EOrvoError("CMYK and YCCK JPEG images are not supported.");
    case jsTooLarge:
      throw EOrvoError("the image is larger than 500 megapixels.");
    case jsDone:
      break;
  }
  image.SetSize(layout.Width, layout.Height);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(layout.Width) * layout.Channels);
  for (int y = 0; y < layout.Height; ++y) {
    if (JpegReadRow(&cinfo, &error, row.data()) != jsDone) throw EOrvoError(error.Message);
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
  if (JpegFinish(&cinfo, &error) != jsDone) throw EOrvoError(error.Message);
}

/*
 * Turns a captured picture of four bytes per pixel into PNG or JPEG bytes in the caller's buffer.
 * Both encoders start with the same check of dimensions and storage, and report failure by
 * returning false. PNG data comes from libpng in pieces through a callback that appends to the
 * buffer, and libpng's errors come back as a long jump. JPEG is compressed in one call into space
 * reserved for the worst case, by a compressor kept per thread.
 */
#include "deskhand/windows/image_encoding.h"

#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>

#include <png.h>
#include <turbojpeg.h>

namespace deskhand {

namespace {

bool hasPixels(const platform::CapturedImage& image, size_t bytesPerPixel) {
  if (image.width == 0 || image.height == 0) return false;
  if (image.bytesPerRow < size_t{image.width} * bytesPerPixel) return false;
  // The last row needs its pixels but not its padding: 100 pixels wide, 2 high, with 416 bytes per
  // row needs 416 + 400 = 816 bytes.
  if (image.pixels.size() < image.bytesPerRow * (image.height - 1) + size_t{image.width} * bytesPerPixel) return false;
  return true;
}

struct PngWriter {
  BulkBuffer* out = nullptr;
  bool failed = false;
};

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* writer = static_cast<PngWriter*>(png_get_io_ptr(png));
  // The failure is only noted in the handler and raised after it: png_error jumps away, which must
  // not happen inside a catch block, and a C++ exception must not pass through libpng's C frames.
  bool grown = true;
  try {
    BulkBuffer& out = *writer->out;
    size_t at = out.size();
    out.resize(at + length);
    std::memcpy(out.data() + at, data, length);
  } catch (...) {
    grown = false;
  }
  if (!grown) {
    writer->failed = true;
    png_error(png, "out of memory");
  }
}

void pngFlush(png_structp) {}

void pngWarning(png_structp, png_const_charp) {}  // nothing reaches standard error

// An error handler of libpng may not return, so this jumps to the setjmp in writePng.
void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Runs the encoder; false when libpng reported an error. No object with a destructor lives
// in this frame, so the jump back from an error skips nothing.
bool writePng(png_structp png, png_infop info, const platform::CapturedImage& image, PngWriter& writer,
              const PngSettings& settings) {
  // Has to come before the calls below, since an error in one of them lands here.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &writer, pngWrite, pngFlush);
  png_set_compression_level(png, settings.level);
  png_set_compression_strategy(png, settings.strategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filters);
  png_set_compression_buffer_size(png, 256 * 1024);
  png_set_IHDR(png, info, image.width, image.height, 8, image.opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // Has to follow png_write_info, because libpng decides by the colour type of the header already
  // written.
  if (image.opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);  // rows carry RGBX; X is dropped
  const uint8_t* row = image.pixels.data();
  for (uint32_t y = 0; y < image.height; ++y, row += image.bytesPerRow) {
    png_write_row(png, const_cast<png_bytep>(row));
  }
  png_write_end(png, nullptr);
  return true;
}

struct JpegCompressor {
  tjhandle handle = tjInitCompress();
  ~JpegCompressor() {
    if (handle) tjDestroy(handle);
  }
};

}  // namespace

bool encodePng(const platform::CapturedImage& image, BulkBuffer& out, const PngSettings& settings) {
  if (!hasPixels(image, 4) || image.width > 0x7fffffffu || image.height > 0x7fffffffu) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // A first guess that fits most screenshots; the writer grows it when needed.
  out.reserve(size_t{image.width} * image.height / 2 + 4096);
  // pngWrite appends, so bytes from an earlier use have to go first.
  out.resize(0);
  // Lives in this frame rather than writePng's, so the flag can still be read after a jump.
  PngWriter writer{&out};
  bool ok = writePng(png, info, image, writer, settings);
  png_destroy_write_struct(&png, &info);
  if (!ok || writer.failed) {
    out.resize(0);
    return false;
  }
  return true;
}

bool encodeJpeg(const platform::CapturedImage& image, int quality, BulkBuffer& out) {
  if (!hasPixels(image, 4) || image.width > 65535 || image.height > 65535) return false;
  if (image.bytesPerRow > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  // A TurboJPEG handle must not be used by two threads at once.
  thread_local JpegCompressor compressor;
  if (!compressor.handle) return false;
  // The largest size a JPEG of these dimensions can take, so that TJFLAG_NOREALLOC can keep the
  // compressor in out's own storage.
  unsigned long capacity = tjBufSize(static_cast<int>(image.width), static_cast<int>(image.height), TJSAMP_420);
  if (capacity == static_cast<unsigned long>(-1)) return false;
  out.reserve(capacity);
  unsigned char* buffer = out.data();
  // Goes in as the room available and comes back as the bytes written.
  unsigned long size = out.capacity();
  int rc = tjCompress2(compressor.handle, image.pixels.data(), static_cast<int>(image.width),
                       static_cast<int>(image.bytesPerRow), static_cast<int>(image.height), TJPF_RGBX, &buffer,
                       &size, TJSAMP_420, quality, TJFLAG_NOREALLOC);
  if (rc != 0 || buffer != out.data() || size > out.capacity()) {
    out.resize(0);
    return false;
  }
  out.resize(size);
  return true;
}

}  // namespace deskhand

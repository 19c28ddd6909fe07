#pragma once

// Encoding captured windows: JPEG for compact captures, lossless PNG for GUI captures.

#include "deskhand/core/bulk_buffer.h"
#include "deskhand/platform/capture.h"

namespace deskhand {

// zlib settings of the PNG encoder. The defaults were chosen by measurement on window
// screenshots (see bench/capture_bench.cpp): level 2 with the Up filter encodes a 2880x1800
// window about three times faster than libpng's defaults (level 6, adaptive filters), for files
// only a few per cent larger; screenshots are sent once and thrown away, so speed wins.
struct PngSettings {
  int level = 2;
  int filters = 0x20;   // PNG_FILTER_UP
  int strategy = 0;     // Z_DEFAULT_STRATEGY
};

// Appends nothing and returns false when the image cannot be encoded (no pixels, a size the
// format cannot hold, an encoder failure). On success out holds exactly the file's bytes.
// An opaque image is written without its alpha channel.
bool encodePng(const platform::CapturedImage& image, BulkBuffer& out, const PngSettings& settings = {});
// JPEG at the given quality (1-100), 4:2:0 chroma subsampling.
bool encodeJpeg(const platform::CapturedImage& image, int quality, BulkBuffer& out);

}  // namespace deskhand

#pragma once

// Encoding captured windows: JPEG for compact captures, lossless PNG for GUI captures.

#include "deskhand/base/bulk_buffer.h"
#include "deskhand/platform/capture.h"

namespace deskhand {

// zlib settings of the PNG encoder, chosen by measurement on 2880x1800 window pictures
// (bench/capture_bench.cpp, CPU time on the build machines): levels 1-3 with the Up filter all
// take about 45 ms and give files of 108-123 KiB, level 3 the smallest; libpng's defaults (level 6,
// all filters tried on every row) take about 150 ms for files of 45 KiB; no filter at level 1 is
// 25 % faster but twice as large, and the RLE strategy six times as large. Screenshots are sent
// once and thrown away, so a fast level wins: level 3, Up filter, default strategy.
struct PngSettings {
  int level = 3;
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

#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "deskhand/base/json_writer.h"

namespace deskhand {

using JsonObject = boost::json::object;
using JsonValue = boost::json::value;
using JsonArray = boost::json::array;

// Nesting far above any real request and far below what a recursive reader survives.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Parses one request line. Returns null on any syntax error (including invalid UTF-8 and
// nesting deeper than kMaxJsonDepth).
JsonValue parseJsonLine(std::string_view text, bool& ok);

// The same rules for a stream of small lines read by one thread: the parser's working memory
// and the parsed values' memory are kept from line to line. A value parsed here lives in the
// arena and is valid until the next parse (or the parser's end); copy it into ordinary storage
// (JsonValue(value, {})) to keep it. Lines above kArenaLineBytes are parsed into ordinary
// storage, and the memory of such a line is never kept.
class JsonLineParser {
 public:
  static constexpr std::size_t kArenaLineBytes = 64 * 1024;

  JsonLineParser();
  JsonLineParser(const JsonLineParser&) = delete;
  JsonLineParser& operator=(const JsonLineParser&) = delete;

  JsonValue parse(std::string_view text, bool& ok);

 private:
  alignas(std::max_align_t) unsigned char arenaBuffer_[8 * 1024];
  alignas(std::max_align_t) unsigned char parserBuffer_[2 * 1024];
  boost::json::monotonic_resource arena_;
  boost::json::parser parser_;
};

}  // namespace deskhand

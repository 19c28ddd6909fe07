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

// A copy of a parsed request that outlives its line, in memory of its own: one block taken
// from the heap for the whole tree (instead of one allocation for each object, array, key and
// long string), released at once with the last value that shares it. The reader makes one for
// every request it hands to a worker. Copies made from it by copy construction share its
// memory (boost::json copies keep their source's storage); values put into other containers
// are copied into theirs.
JsonValue keepRequest(const JsonValue& parsed);
// Parses a request line (the rules of parseJsonLine) into such memory of its own.
JsonValue parseKeptRequest(std::string_view text, boost::json::error_code& ec);

}  // namespace deskhand

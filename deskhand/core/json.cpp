#include "deskhand/core/json.h"

namespace deskhand {

namespace {

boost::json::parse_options lineOptions() {
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  return options;
}

}  // namespace

JsonValue parseJsonLine(std::string_view text, bool& ok) {
  boost::json::error_code ec;
  JsonValue value = boost::json::parse(text, ec, {}, lineOptions());
  ok = !ec;
  if (!ok) return nullptr;
  return value;
}

JsonLineParser::JsonLineParser()
    : arena_(arenaBuffer_, sizeof arenaBuffer_),
      parser_(boost::json::storage_ptr(), lineOptions(), parserBuffer_, sizeof parserBuffer_) {}

JsonValue JsonLineParser::parse(std::string_view text, bool& ok) {
  if (text.size() > kArenaLineBytes) return parseJsonLine(text, ok);
  // The previous line's value is gone by now (the caller's promise): its memory is reused.
  arena_.release();
  parser_.reset(boost::json::storage_ptr(&arena_));
  boost::json::error_code ec;
  parser_.write(text.data(), text.size(), ec);
  ok = !ec;
  if (!ok) {
    parser_.reset();
    return nullptr;
  }
  return parser_.release();
}

}  // namespace deskhand

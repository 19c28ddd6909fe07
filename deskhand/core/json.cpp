#include "deskhand/core/json.h"

namespace deskhand {

JsonValue parseJsonLine(std::string_view text, bool& ok) {
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::json::error_code ec;
  JsonValue value = boost::json::parse(text, ec, {}, options);
  ok = !ec;
  if (!ok) return nullptr;
  return value;
}

}  // namespace deskhand

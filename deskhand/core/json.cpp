#include "deskhand/core/json.h"

namespace deskhand {

namespace {

boost::json::parse_options lineOptions() {
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  return options;
}

// The memory of one kept request: a bump allocator over a buffer that comes in the same heap
// block as the allocator itself; a tree larger than the buffer takes further blocks from the
// heap. Nothing is given back before the whole goes.
class RequestMemory final : public boost::json::memory_resource {
 public:
  RequestMemory() : arena_(buffer_, sizeof buffer_) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override { return arena_.allocate(bytes, align); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  alignas(std::max_align_t) unsigned char buffer_[1024];
  boost::json::monotonic_resource arena_;
};

}  // namespace

JsonValue keepRequest(const JsonValue& parsed) {
  return JsonValue(parsed, boost::json::make_shared_resource<RequestMemory>());
}

JsonValue parseKeptRequest(std::string_view text, boost::json::error_code& ec) {
  return boost::json::parse(text, ec, boost::json::make_shared_resource<RequestMemory>(), lineOptions());
}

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

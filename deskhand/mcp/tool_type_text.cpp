#include "deskhand/mcp/tool_support.h"
#include "deskhand/remote/remote_input_state.h"

namespace deskhand::mcp {

namespace {

// Text typed into the front application goes as the desktop's own text input, any character
// at all, many at once; line ends and tabs as the keys that make them.
struct FrontPiece {
  uint16_t keyCode = 0;  // Return or Tab; 0: text
  std::string text;
};

// At most this many UTF-16 code units of text in one request: within what the method takes,
// with room for a character of two units that would straddle the end.
constexpr size_t kTextChunkUnits = kMaxRemoteTextUnits - 96;
static_assert(kTextChunkUnits + 2 <= kMaxRemoteTextUnits);

std::vector<FrontPiece> frontPieces(std::string_view typed, size_t& characters) {
  std::vector<FrontPiece> pieces;
  std::string run;
  size_t runUnits = 0;
  auto flush = [&] {
    if (!run.empty()) pieces.push_back(FrontPiece{0, std::move(run)});
    run.clear();
    runUnits = 0;
  };
  characters = 0;
  for (size_t i = 0; i < typed.size();) {
    const unsigned char lead = static_cast<unsigned char>(typed[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view character = typed.substr(i, length);
    i += length;
    ++characters;
    if (character == "\r" && i < typed.size() && typed[i] == '\n') {
      --characters;  // CR LF is one line end
      continue;
    }
    if (character == "\n" || character == "\r" || character == "\t") {
      flush();
      pieces.push_back(FrontPiece{static_cast<uint16_t>(character == "\t" ? 48 : 36), {}});
      continue;
    }
    const size_t units = length == 4 ? 2 : 1;
    if (runUnits + units > kTextChunkUnits) flush();
    run.append(character);
    runUnits += units;
  }
  flush();
  return pieces;
}

void typeInFront(const CallPtr& call, std::shared_ptr<const std::vector<FrontPiece>> pieces, size_t next,
                 size_t characters, int64_t pid) {
  if (next == pieces->size()) {
    return call->succeed("Typed " + counted(characters, "character", "characters") +
                             " into the front application (pid " + std::to_string(pid) + ").",
                         JsonObject{{"keys", characters}, {"via", "front"}});
  }
  const FrontPiece& piece = (*pieces)[next];
  auto goOn = [call, pieces, next, characters, pid](CallOutcome outcome) {
    if (!outcome.ok()) return call->fail(outcome.error);
    typeInFront(call, pieces, next + 1, characters, pid);
  };
  if (piece.keyCode == 0) {
    return call->method("remoteDesktopInput", JsonObject{{"type", "text"}, {"text", piece.text}}, goOn);
  }
  call->method("remoteDesktopInput", JsonObject{{"type", "key"}, {"keyCode", piece.keyCode}, {"down", true}},
               [call, piece, goOn](CallOutcome pressed) {
                 if (!pressed.ok()) return call->fail(pressed.error);
                 call->method("remoteDesktopInput",
                              JsonObject{{"type", "key"}, {"keyCode", piece.keyCode}, {"down", false}}, goOn);
               });
}

// In the background each character is a key press of the US layout sent to the process, and
// the window guard is checked before each.
void typeInBackground(const CallPtr& call, int64_t pid) {
  Typing typing = strokesForText(text(call->args(), "text"));
  if (!typing.untypable.empty()) {
    return call->fail("These characters have no key on the US keyboard layout: " + quote(typing.untypable) +
                      ". They can be typed into the front application only: bring it to the front (bring_to_front) "
                      "and type again, or set the whole value with set_value.");
  }
  auto strokes = std::make_shared<const std::vector<KeyStroke>>(std::move(typing.strokes));
  std::string done = "Typed " + counted(strokes->size(), "key", "keys") + " into the application in the background.";
  postStrokes(call, pid, strokes, 0, done);
}

void typeText(const CallPtr& call) {
  withPid(call, [call](int64_t pid) {
    if (has(call->args(), "expectedWindow")) return typeInBackground(call, pid);  // guarded key by key
    call->method("frontmostApp", {}, [call, pid](CallOutcome front) {
      if (!front.ok()) return call->fail(front.error);
      const JsonObject* app = front.result->if_object();
      if (!app || static_cast<int64_t>(number(*app, "pid")) != pid) return typeInBackground(call, pid);
      size_t characters = 0;
      auto pieces = std::make_shared<const std::vector<FrontPiece>>(frontPieces(text(call->args(), "text"), characters));
      typeInFront(call, pieces, 0, characters, pid);
    });
  });
}

constexpr std::string_view kInputSchema = R"({"type": "object", "properties": {)" DESKHAND_APP_PROPERTIES R"(,
  "text": {"type": "string", "minLength": 1, "maxLength": 100000, "description": "What to type; line feeds press Return, tabs Tab. Into the front application any character goes; into one in the background, characters of the US keyboard layout."},
  )" DESKHAND_EXPECTED_WINDOW R"(}, "required": ["text"], "additionalProperties": false})";

constexpr std::string_view kOutputSchema = R"({"type": "object", "properties": {"keys": {"type": "integer"},
      "via": {"type": "string", "enum": ["front"]}, "lastReceipt": {"type": "object"}}, "required": ["keys"]})";

}  // namespace

// clang-format off
extern const Tool kTypeTextTool{
    "type_text", "Type text",
    "Types text into the application (\"app\" or \"pid\"; into its focused element). When it is in front, any "
     "text goes at once as the desktop's text input (\"via\": \"front\"); in the background, or with "
     "\"expectedWindow\", each character is a key press of the US layout sent to the application, the window "
     "checked before each.",
    kInputSchema, kOutputSchema, false, false, false, typeText};
// clang-format on

}  // namespace deskhand::mcp

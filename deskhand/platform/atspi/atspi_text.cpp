// Text: the character count, the selected range and text (offsets converted between UTF-16
// units and AT-SPI's code points), and setting the selection or the caret.

#include "deskhand/platform/atspi/atspi_backend.h"

#include <algorithm>
#include <limits>

#include <systemd/sd-bus.h>

namespace deskhand::atspi {

using platform::AttributeResult;
using platform::AttributeValue;
using platform::Element;

namespace {

// Stands for one character of a secure field's selection.
const char* const kBullet = "\u2022";

// Narrows an offset to what AT-SPI's signed 32-bit arguments can carry: 3000000000 becomes
// 2147483647 instead of wrapping, and a negative value becomes 0.
int32_t clampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

AttributeResult AtspiAccessibility::readCharacterCount(const ObjectRef& ref) {
  Out<int32_t> out = bus_.getProperty<int32_t>(ref, "org.a11y.atspi.Text", "CharacterCount", parseVariantInt);
  if (out.error) return failed(out.error);
  // A negative count is reported as 0.
  return ok(int64_t{std::max(out.value, 0)});
}

// A text's whole content. GTK 4.8 answers GetText(0, -1) with "" whatever the text holds: an
// empty answer is asked again up to the character count.
Out<std::string> AtspiAccessibility::wholeText(const ObjectRef& ref) {
  Out<std::string> text = bus_.callOne<std::string>(ref, "org.a11y.atspi.Text", "GetText", twoIntArgs(0, -1), readString);
  if (text.error || !text.value.empty()) return text;
  Out<int32_t> count = bus_.getProperty<int32_t>(ref, "org.a11y.atspi.Text", "CharacterCount", parseVariantInt);
  // Without a positive count the empty answer stands, so a text that really is empty costs two
  // calls.
  if (count.error || count.value <= 0) return text;
  return bus_.callOne<std::string>(ref, "org.a11y.atspi.Text", "GetText", twoIntArgs(0, count.value), readString);
}

AttributeResult AtspiAccessibility::readNumberOfCharacters(const ObjectRef& ref) {
  Basics b = basics(ref, true);
  if (b.error) return failed(b.error);
  if (!(b.interfaces & kInterfaceText)) return failed(platform::kAXErrorAttributeUnsupported);
  // The toolkit's count will do where it is in UTF-16 units, and for a password, whose text is not
  // fetched. Elsewhere it counts code points: "a" plus an emoji can be 2 code points but 3 units,
  // so the text itself is measured.
  if (b.role == kRolePasswordText || countsUtf16(ref.bus)) return readCharacterCount(ref);
  Out<std::string> text = wholeText(ref);
  if (text.error) return failed(text.error);
  return ok(utf16Length(text.value));
}

// Finds the selection, or the caret as an empty range when nothing is selected, and returns either
// the range in UTF-16 units or the text inside it.
AttributeResult AtspiAccessibility::readTextRange(const ObjectRef& ref, bool selectedText) {
  Basics b = basics(ref, true);
  if (b.error) return failed(b.error);
  if (!(b.interfaces & kInterfaceText)) return failed(platform::kAXErrorAttributeUnsupported);
  const bool secure = b.role == kRolePasswordText;
  const ObjectRef target = ref;
  Batch batch(bus_);
  // Asked together, so the caret is at hand without a further round trip when there is no
  // selection.
  auto count = batch.add<int32_t>(target, "org.a11y.atspi.Text", "GetNSelections", noArgs(), parseInt);
  auto caret = batch.add<int32_t>(target, kProperties, "Get", propertyArgs("org.a11y.atspi.Text", "CaretOffset"),
                                  parseVariantInt);
  batch.wait();
  Out<int32_t> countOut = batch.get(count);
  Out<int32_t> caretOut = batch.get(caret);
  // One answer can be enough: a failed selection count still leaves the caret to report.
  if (countOut.error && caretOut.error) return failed(countOut.error);
  int32_t start = 0, end = 0;
  if (countOut.error == platform::kAXErrorSuccess && countOut.value > 0) {
    struct Span {
      int32_t start = 0, end = 0;
    };
    // Selection 0 is the one reported, even if the text has several.
    Out<Span> span = bus_.callOne<Span>(target, "org.a11y.atspi.Text", "GetSelection", intArg(0),
                                   [](sd_bus_message* m, Span& s) { return sd_bus_message_read(m, "ii", &s.start, &s.end) > 0; });
    if (span.error) return failed(span.error);
    // The ends may come in either order: 7 and 3 become 3 to 7, which keeps the length from going
    // negative.
    start = std::min(span.value.start, span.value.end);
    end = std::max(span.value.start, span.value.end);
  } else if (caretOut.error == platform::kAXErrorSuccess) {
    start = end = std::max(caretOut.value, 0);
  } else {
    // Reached when the count succeeded without a selection and the caret failed.
    return failed(caretOut.error);
  }
  if (secure || countsUtf16(ref.bus)) {
    // The offsets are UTF-16 units already (Qt), or the text is not read (a secure field: its
    // offsets are taken as they come).
    if (selectedText) {
      if (!secure) {
        Out<std::string> text =
            bus_.callOne<std::string>(target, "org.a11y.atspi.Text", "GetText", twoIntArgs(start, end), readString);
        return text.error ? failed(text.error) : ok(std::move(text.value));
      }
      std::string bullets;
      // One bullet for each offset: 2 to 5 gives three.
      for (int32_t i = start; i < end; ++i) bullets += kBullet;
      return ok(std::move(bullets));
    }
    return ok(platform::TextRange{start, end - start});
  }
  // Read from 0 rather than from start, because converting an offset needs the text before it.
  // Take "a", a two-unit emoji and "b" with code points 2 to 3 selected: location is 3 and stop is
  // 4, so the range is 3 with length 1.
  Out<std::string> text = bus_.callOne<std::string>(target, "org.a11y.atspi.Text", "GetText", twoIntArgs(0, end), readString);
  if (text.error) return failed(text.error);
  const int64_t location = utf16OffsetOfCodePoint(text.value, start);
  const int64_t stop = utf16OffsetOfCodePoint(text.value, end);
  if (selectedText) {
    // The string is UTF-8, so it is cut at byte offsets, neither code points nor units. In the
    // same example, with a four-byte emoji, the cut runs from byte 5 to byte 6.
    const size_t begin = byteOffsetOfCodePoint(text.value, start);
    return ok(text.value.substr(begin, byteOffsetOfCodePoint(text.value, end) - begin));
  }
  return ok(platform::TextRange{location, stop - location});
}

// Selects the given UTF-16 range, or moves the caret there when the range is empty. Negative
// values are refused before anything is asked of the application.
int32_t AtspiAccessibility::setTextRange(const ObjectRef& ref, const AttributeValue& value) {
  const auto* range = std::get_if<platform::TextRange>(&value);
  if (!range || range->location < 0 || range->length < 0) return platform::kAXErrorIllegalArgument;
  Basics b = basics(ref, true);
  if (b.error) return b.error;
  if (!(b.interfaces & kInterfaceText)) return platform::kAXErrorAttributeUnsupported;
  int64_t start = range->location, end = range->location + range->length;
  // A password's offsets are passed on unconverted, which avoids reading its text.
  if (b.role != kRolePasswordText && !countsUtf16(ref.bus)) {
    // UTF-16 units to code points: the first location + length code points hold at least as
    // many units.
    const int32_t need = clampToInt32(end);
    Out<std::string> text =
        bus_.callOne<std::string>(ref, "org.a11y.atspi.Text", "GetText", twoIntArgs(0, need), readString);
    if (text.error) return text.error;
    // The reverse of the conversion in readTextRange: units 3 to 4 of "a", a two-unit emoji and
    // "b" become code points 2 to 3.
    start = codePointOffsetOfUtf16(text.value, start);
    end = codePointOffsetOfUtf16(text.value, end);
  }
  const int32_t s = clampToInt32(start), e = clampToInt32(end);
  // The count tells how many selections to remove for a caret, or whether there is one to change
  // for a range.
  Out<int32_t> count = bus_.callOne<int32_t>(ref, "org.a11y.atspi.Text", "GetNSelections", noArgs(), parseInt);
  if (count.error) return count.error;
  if (s == e) {
    Batch batch(bus_);
    // Highest index first, so that removing one selection does not renumber those still to go:
    // three are removed as 2, 1, 0.
    for (int32_t i = count.value - 1; i >= 0; --i) {
      batch.add<bool>(ref, "org.a11y.atspi.Text", "RemoveSelection", intArg(i), parseBool);
    }
    auto caret = batch.add<bool>(ref, "org.a11y.atspi.Text", "SetCaretOffset", intArg(s), parseBool);
    batch.wait();
    Out<bool> out = batch.get(caret);
    // The caret's answer alone decides the result; those of the removals are not looked at.
    if (out.error) return out.error;
    // The call went through but the application answered false, which is reported apart from a
    // failed call.
    return out.value ? platform::kAXErrorSuccess : platform::kAXErrorCannotComplete;
  }
  // An existing selection 0 is changed in place and further ones are left as they are; with none,
  // there is nothing to change and one is added.
  Out<bool> out = count.value > 0
      ? bus_.callOne<bool>(ref, "org.a11y.atspi.Text", "SetSelection",
                      [s, e](sd_bus_message* m) { return sd_bus_message_append(m, "iii", 0, s, e); }, parseBool)
      : bus_.callOne<bool>(ref, "org.a11y.atspi.Text", "AddSelection", twoIntArgs(s, e), parseBool);
  if (out.error) return out.error;
  return out.value ? platform::kAXErrorSuccess : platform::kAXErrorCannotComplete;
}

}  // namespace deskhand::atspi

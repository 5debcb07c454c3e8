// A focused object's text, caret and selection, read in the field's UTF-16 units (through the
// objects its text embeds); and a selection or caret set on it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/dbus/accessible_text.h"
#include "platform/dbus/atspi_internal.h"

namespace korvalune::platform::atspi_detail {

namespace {

// The name of the toolkit of an application's connection (asked once, then kept); empty when
// it gives none.
std::string ToolkitOf(Query& q, AtspiClient::State& s, const std::string& app) {
  if (auto known = s.toolkits.find(app); known != s.toolkits.end()) return known->second;
  std::optional<std::string> name =
      q.StringProperty(Ref{app, kRootPath}, kApplication, "ToolkitName");
  if (!name) return {};
  if (s.toolkits.size() < kMaxApplications) s.toolkits.emplace(app, *name);
  return *name;
}

// The text and selection, read once; nothing when a call fails or the offsets fall outside the
// text read (then *missed is set).
std::optional<FocusedText> ReadTextOnce(Query& q, const Ref& ref, bool editable, bool* missed);

// One object's text in the field's units, and its selection (field offsets, ordered) where it
// has one: an object without the caret says -1.
struct ObjectText {
  AccessibleText field;
  std::optional<std::pair<std::size_t, std::size_t>> selection;
};
// Reads `ref`'s text, and its selection where `with_selection`; nothing when a call fails or an
// offset other than -1 falls outside the text (then *missed is set).
std::optional<ObjectText> ReadObjectText(Query& q, const Ref& ref, bool with_selection,
                                         bool* missed);

// A text that holds embedded objects (a mail composer's paragraphs and quoted blocks: each one
// U+FFFC in its parent's text, the parent's children in the same order) reads as what it shows:
// each such character is its child's text, read the same way. The selection is the innermost
// one: where the parent's caret is at a child's character, or right after it, and that child has
// a caret, that is where the keys go. An object without children keeps its U+FFFC as they are.
// Nothing when the children do not match the characters,
// the objects nest deeper than kEmbeddedDepth or there are more than kEmbeddedObjects of them
// (then the field is not read: it is typed into as one that cannot be read back).
constexpr int kEmbeddedDepth = 4;
constexpr int kEmbeddedObjects = 256;
constexpr char16_t kEmbeddedObject = u'\uFFFC';
struct ShownText {
  std::u16string value;
  std::optional<std::pair<std::size_t, std::size_t>> selection;
};
std::optional<ShownText> ReadThroughEmbedded(Query& q, const Ref& ref, const ObjectText& text,
                                             int depth, int* objects, bool* missed);

}  // namespace

// The focused object's text and selection; nothing when it offers no text, is a password
// field, or answers with offsets outside its text. The text and the selection come from
// separate calls, and a field being typed into may change between them: a read whose offsets
// miss its text is made again, a few times.
std::optional<FocusedText> ReadText(Query& q, AtspiClient::State& s, const Ref& ref) {
  constexpr int kReads = 3;
  std::optional<std::set<std::string>> ifaces = q.Interfaces(ref);
  if (!ifaces || !ifaces->count(kText)) return std::nullopt;
  std::optional<std::uint32_t> role = q.Role(ref);
  if (!role || *role == kRolePasswordText) return std::nullopt;
  std::optional<std::uint32_t> st = q.States(ref);
  if (!st) return std::nullopt;
  // A field takes text: EDITABLE with EditableText; in Qt, EDITABLE alone (KWrite's view offers
  // no EditableText, and its offsets and selection calls agree). Chromium's entries offer no
  // EditableText either and are left alone: their AddSelection counts UTF-16 units while their
  // text, count and selection read in code points.
  bool editable = Has(*st, kStateEditable) && ifaces->count(kEditableText) > 0;
  if (!editable && Has(*st, kStateEditable) && ToolkitOf(q, s, ref.bus) == "Qt") editable = true;
  for (int i = 0; i < kReads; ++i) {
    bool missed = false;
    if (std::optional<FocusedText> f = ReadTextOnce(q, ref, editable, &missed)) {
      f->editable_state = Has(*st, kStateEditable);
      return f;
    }
    if (!missed) break;
  }
  return std::nullopt;
}

namespace {

std::optional<ObjectText> ReadObjectText(Query& q, const Ref& ref, bool with_selection,
                                         bool* missed) {
  std::optional<std::string> text = q.Text(ref, 0, -1);
  if (!text) return std::nullopt;
  // The unit of the application's offsets, where it matters: a text with a character outside
  // the BMP (a four-byte sequence) counts differently in the two. An application that gives no
  // count is taken to count code points, as AT-SPI says.
  OffsetUnit unit = OffsetUnit::kCodePoints;
  if (std::any_of(text->begin(), text->end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0xF0; })) {
    if (std::optional<std::int32_t> count = q.IntProperty(ref, kText, "CharacterCount")) {
      std::optional<OffsetUnit> counted = UnitOfCount(*text, *count);
      if (!counted) {
        *missed = true;  // the text changed between the two reads
        return std::nullopt;
      }
      unit = *counted;
    } else if (q.TimedOut()) {
      return std::nullopt;
    }
  }
  ObjectText out{FieldTextOf(*text, unit), std::nullopt};
  if (!with_selection) return out;
  std::optional<std::int32_t> n = q.NSelections(ref);
  if (!n) return std::nullopt;
  std::int64_t start = 0, end = 0;
  if (*n > 0) {
    auto sel = q.Selection(ref);
    if (!sel) return std::nullopt;
    start = std::min(sel->first, sel->second);
    end = std::max(sel->first, sel->second);
  } else {
    std::optional<std::int32_t> caret = q.IntProperty(ref, kText, "CaretOffset");
    if (!caret) return std::nullopt;
    if (*caret == -1) return out;  // the caret is elsewhere
    start = end = *caret;
  }
  std::optional<std::size_t> from = FieldOffsetOf(out.field, start);
  std::optional<std::size_t> to = FieldOffsetOf(out.field, end);
  if (!from || !to) {
    *missed = true;
    return std::nullopt;
  }
  out.selection = std::pair(*from, *to);
  return out;
}

std::optional<ShownText> ReadThroughEmbedded(Query& q, const Ref& ref, const ObjectText& text,
                                             int depth, int* objects, bool* missed) {
  const std::u16string& own = text.field.value;
  const auto embedded =
      static_cast<std::size_t>(std::count(own.begin(), own.end(), kEmbeddedObject));
  if (embedded == 0) return ShownText{own, text.selection};
  if (depth == kEmbeddedDepth) return std::nullopt;
  std::optional<std::vector<Ref>> children = q.Children(ref);
  if (!children) return std::nullopt;
  // Without children the characters are the object's own (an image in a GTK text view).
  if (children->empty()) return ShownText{own, text.selection};
  if (children->size() != embedded) return std::nullopt;
  // The character the caret is at, or right after: the child that may hold it.
  std::optional<std::size_t> caret;
  if (text.selection && text.selection->first == text.selection->second) {
    caret = text.selection->first;
  }
  ShownText out;
  std::optional<std::pair<std::size_t, std::size_t>> inner;
  std::size_t from = 0, to = 0;  // the parent's own selection, mapped
  std::size_t child = 0;
  for (std::size_t i = 0;; ++i) {
    if (text.selection && i == text.selection->first) from = out.value.size();
    if (text.selection && i == text.selection->second) to = out.value.size();
    if (i == own.size()) break;
    if (own[i] != kEmbeddedObject) {
      out.value.push_back(own[i]);
      continue;
    }
    if (++*objects > kEmbeddedObjects) return std::nullopt;
    const bool may_hold_caret = caret && !inner && (*caret == i || *caret == i + 1);
    std::optional<ObjectText> t = ReadObjectText(q, (*children)[child++], may_hold_caret, missed);
    if (!t) return std::nullopt;
    std::optional<ShownText> shown =
        ReadThroughEmbedded(q, (*children)[child - 1], *t, depth + 1, objects, missed);
    if (!shown) return std::nullopt;
    if (may_hold_caret && shown->selection) {
      inner = std::pair(out.value.size() + shown->selection->first,
                        out.value.size() + shown->selection->second);
    }
    out.value += shown->value;
  }
  if (inner) {
    out.selection = inner;
  } else if (text.selection) {
    out.selection = std::pair(from, to);
  }
  return out;
}

std::optional<FocusedText> ReadTextOnce(Query& q, const Ref& ref, bool editable, bool* missed) {
  std::optional<ObjectText> read = ReadObjectText(q, ref, true, missed);
  if (!read) return std::nullopt;
  if (!read->selection) {
    *missed = true;  // a caret of -1 in the focused object: it moved between the reads
    return std::nullopt;
  }
  FocusedText f;
  f.bus_name = ref.bus;
  f.path = ref.path;
  f.unit = read->field.unit;
  int objects = 0;
  if (read->field.value.find(kEmbeddedObject) != std::u16string::npos) {
    std::optional<ShownText> shown = ReadThroughEmbedded(q, ref, *read, 0, &objects, missed);
    if (!shown || !shown->selection) return std::nullopt;
    if (objects > 0) {
      // Its offsets are no longer the object's own: no selection is set through them.
      f.value = std::move(shown->value);
      f.sel_location = shown->selection->first;
      f.sel_length = shown->selection->second - shown->selection->first;
      return f;
    }
  }
  f.editable = editable;
  f.value = std::move(read->field.value);
  f.added = std::move(read->field.added);
  f.sel_location = read->selection->first;
  f.sel_length = read->selection->second - read->selection->first;
  return f;
}

}  // namespace

std::optional<bool> SelectIn(Query& q, AtspiClient::State& s, std::int32_t pid,
                             std::uint64_t element, std::size_t location, std::size_t length) {
  std::optional<Ref> ref = element != 0 ? FocusedElement(q, s, element) : FindFocused(q, s, pid);
  if (!ref) return false;
  std::optional<FocusedText> f = ReadText(q, s, *ref);
  if (!f || !f->editable) return false;
  const AccessibleText field{std::move(f->value), std::move(f->added), f->unit};
  std::optional<std::int64_t> start = ReportedOffsetOf(field, location);
  std::optional<std::int64_t> end = ReportedOffsetOf(field, location + length);
  if (!start || !end || *end > INT32_MAX) return false;
  const auto s32 = static_cast<std::int32_t>(*start);
  const auto e32 = static_cast<std::int32_t>(*end);
  std::optional<std::int32_t> n = q.NSelections(*ref);
  if (!n) return false;
  if (length == 0) {
    if (*n > 0) q.CallBool(*ref, kText, "RemoveSelection", "i", 0);
    return q.CallBool(*ref, kText, "SetCaretOffset", "i", s32);
  }
  const Query::Selected wanted{s32, e32};
  // Where no answer came in the short wait, the object read back says whether it holds the
  // selection asked for, and an answer that came meanwhile counts too (a browser says yes and
  // applies it in its page a moment later). Nothing when the read-back went unanswered (the
  // query has timed out).
  auto decided = [&](std::optional<bool> answer) -> std::optional<bool> {
    if (answer) return answer;
    std::optional<std::optional<Query::Selected>> now = q.CurrentSelection(*ref);
    if (!now) return std::nullopt;
    if (q.LateAnswer() == true) return true;
    return *now == wanted;
  };
  if (*n > 0) {
    const std::optional<bool> answer =
        decided(q.SelectionCall(*ref, "SetSelection", "iii", 0, s32, e32));
    if (!answer || q.TimedOut()) return false;
    if (*answer == false) {
      // Refused, or unanswered and not taken.
      return false;
    }
    // A yes may still be a selection dropped to its end (GTK 4): the object says.
    std::optional<std::optional<Query::Selected>> now = q.CurrentSelection(*ref);
    if (!now) return false;
    if (*now == wanted || now->has_value()) return true;
    // Nothing selected any more: made again below, as where nothing was selected.
  }
  const std::optional<bool> answer = decided(q.SelectionCall(*ref, "AddSelection", "ii", s32, e32));
  return answer.value_or(false);
}

}  // namespace korvalune::platform::atspi_detail

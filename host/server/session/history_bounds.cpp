#include "server/session/history_bounds.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "acp/protocol/json_write.h"
#include "util/utf8.h"

namespace server::session {

namespace {

namespace pb = varo::session::v1;
using convert::StoredMessagePart;

// The bytes one part adds to a stored parts array (its JSON and the comma before it); none when
// the part cannot be stored, so that it never counts as fitting.
std::optional<std::size_t> stored_part_bytes(const StoredMessagePart& part) {
  std::vector<StoredMessagePart> one{part};
  auto json = convert::serialize_message_parts(one);
  if (!json)
    return std::nullopt;
  return json->size() - 1; // "[...]" less one bracket
}

// The text a content or thought part holds when it is plain text; null otherwise.
std::string* stored_text_of(StoredMessagePart& part) {
  auto* block = std::visit(
      [](auto& value) -> acp::protocol::ContentBlock* {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, StoredMessagePart::Content> ||
                      std::is_same_v<T, StoredMessagePart::Thought>)
          return &value.block;
        else
          return nullptr;
      },
      part.value);
  if (block == nullptr)
    return nullptr;
  auto* text = std::get_if<acp::protocol::TextContent>(block);
  return text ? &text->text : nullptr;
}

// Cuts the part's text so that the part takes at most `room` stored bytes, keeping as much as
// fits; false when even its empty form does not fit or it holds no text. The writer's escaping
// gives the longest prefix that fits at once; should the part not fit with it, the prefix is
// searched for by the part's stored size, each try writing the whole part (seconds for a reply
// of many MiB).
bool cut_stored_text(StoredMessagePart& part, std::size_t room) {
  std::string* text = stored_text_of(part);
  if (text == nullptr)
    return false;
  const std::string whole = std::move(*text);
  // Every prefix is tried cut between characters: one that ends inside a character is no text at
  // all, and the search must not take it for one that fits.
  auto fits = [&](std::size_t keep) {
    text->assign(whole, 0, util::utf8_floor(whole, keep));
    const auto bytes = stored_part_bytes(part);
    return bytes && *bytes <= room;
  };
  if (!fits(0))
    return false;
  // Stored text is never shorter than the text: no prefix longer than the room left beside the
  // empty part fits, and that one does when nothing in it needs escaping.
  const std::size_t frame = *stored_part_bytes(part);
  std::size_t lo = 0;
  std::size_t hi = std::min(whole.size(), room - frame) + 1; // fits(lo), and nothing from hi on
  if (const auto written = acp::protocol::json_text_prefix(whole, room - frame); fits(written)) {
    // The longest: one byte more does not fit, and a character cut short is no text.
    lo = written;
    hi = std::min(hi, written + 1);
  } else if (fits(hi - 1)) {
    lo = hi - 1;
  }
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (fits(mid))
      lo = mid;
    else
      hi = mid;
  }
  const std::size_t keep = util::utf8_floor(whole, lo);
  text->assign(whole, 0, keep);
  return keep > 0;
}

// The text of a wire part when it is plain content or thought text; null otherwise.
std::string* wire_text_of(pb::MessagePart& part) {
  pb::ContentBlock* block = nullptr;
  if (part.has_content())
    block = part.mutable_content();
  else if (part.has_thought())
    block = part.mutable_thought();
  if (block == nullptr || !block->has_text())
    return nullptr;
  return block->mutable_text()->mutable_text();
}

// The bytes one message adds to the repeated field that holds it (tag and length included).
std::size_t framed_size(std::size_t size) {
  std::size_t length_bytes = 1;
  for (std::size_t rest = size >> 7; rest != 0; rest >>= 7)
    ++length_bytes;
  return 1 + length_bytes + size;
}

pb::MessagePart text_part(std::string text) {
  pb::MessagePart part;
  part.mutable_content()->mutable_text()->set_text(std::move(text));
  return part;
}

// The message cut to `room` wire bytes with the cut mark at its end: parts kept whole while they
// fit, then the text of the next one cut. Its id, role and time stay.
pb::Message cut_message(pb::Message message, std::size_t room) {
  pb::Message out = message;
  out.clear_parts();
  const auto mark = text_part(std::string(kMessageCutMark));
  const std::size_t mark_bytes = framed_size(mark.ByteSizeLong());
  std::size_t used = framed_size(out.ByteSizeLong()) + mark_bytes;
  for (auto& part : *message.mutable_parts()) {
    const std::size_t bytes = framed_size(part.ByteSizeLong());
    if (used + bytes <= room) {
      used += bytes;
      *out.add_parts() = std::move(part);
      continue;
    }
    if (std::string* text = wire_text_of(part)) {
      // What the part takes beyond its text, with room for the text's longer length prefix.
      const std::size_t frame = bytes - text->size();
      if (used + frame < room) {
        text->resize(util::utf8_floor(*text, room - used - frame));
        if (!text->empty())
          *out.add_parts() = std::move(part);
      }
    }
    break;
  }
  *out.add_parts() = mark;
  return out;
}

} // namespace

std::string reply_cut_mark(std::size_t max_bytes) {
  return fmt::format("\n\n[The reply is cut here: it was larger than the {} KiB one stored reply "
                     "may hold.]",
                     max_bytes / 1024);
}

std::vector<StoredMessagePart> cut_reply(std::vector<StoredMessagePart> parts,
                                         std::size_t max_bytes) {
  std::vector<StoredMessagePart> kept;
  const auto mark = StoredMessagePart::content(acp::protocol::TextContent{
      .text = reply_cut_mark(max_bytes), .annotations = std::nullopt, .meta = std::nullopt});
  // The array's brackets and the mark, which always ends a cut reply.
  std::size_t used = 1 + stored_part_bytes(mark).value_or(0);
  bool cut = false;
  for (auto& part : parts) {
    const auto bytes = stored_part_bytes(part);
    if (bytes && used + *bytes <= max_bytes) {
      used += *bytes;
      kept.push_back(std::move(part));
      continue;
    }
    cut = true;
    if (used < max_bytes && cut_stored_text(part, max_bytes - used))
      kept.push_back(std::move(part));
    break;
  }
  if (!cut)
    return kept;
  kept.push_back(mark);
  return kept;
}

void bound_history(std::vector<pb::Message>& messages, std::size_t max_bytes) {
  std::size_t total = 0;
  for (const auto& message : messages)
    total += framed_size(message.ByteSizeLong());
  if (total <= max_bytes)
    return;

  // Room for the note that says what was left out.
  constexpr std::size_t kNoteBytes = 256;
  const std::size_t budget = max_bytes > kNoteBytes ? max_bytes - kNoteBytes : 0;
  std::size_t used = 0;
  std::size_t first_kept = messages.size();
  while (first_kept > 0) {
    const std::size_t bytes = framed_size(messages[first_kept - 1].ByteSizeLong());
    if (used + bytes > budget)
      break;
    used += bytes;
    --first_kept;
  }

  // The newest message that does not fit whole keeps what fits of it, when any of its parts does.
  std::vector<pb::Message> out;
  std::size_t left_out = first_kept;
  pb::Message cut = cut_message(messages[first_kept - 1], budget - used);
  const bool keep_cut = cut.parts_size() > 1;
  if (keep_cut)
    --left_out;
  if (left_out > 0) {
    pb::Message note;
    // An id no stored message has, the same at every opening.
    note.set_message_id("left-out-through-" + messages[left_out - 1].message_id());
    note.set_role(pb::MESSAGE_ROLE_AGENT);
    *note.add_parts() = text_part(fmt::format(
        "[{} earlier message{} not shown: the session's history is larger than one answer can "
        "carry.]",
        left_out, left_out == 1 ? " is" : "s are"));
    out.push_back(std::move(note));
  }
  if (keep_cut)
    out.push_back(std::move(cut));
  for (std::size_t i = first_kept; i < messages.size(); ++i)
    out.push_back(std::move(messages[i]));
  messages = std::move(out);
}

} // namespace server::session

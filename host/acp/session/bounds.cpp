/*
 * Applies byte limits to the records an agent sends, changing them in place. Visitors choose the
 * treatment by record type: text is cut, opaque JSON that is too large is reset, and list elements
 * that cannot be kept are erased. A false result travels up from a content block or an identifier
 * to whoever holds it, which erases the element or drops the whole record. A record for which
 * false is returned may already have been partly changed, so it must not be used afterwards.
 */
#include "acp/session/bounds.h"

#include <type_traits>
#include <variant>

#include "acp/session/sizes.h"

namespace acp::session {

namespace {

using protocol::Json;

// Counts bytes, not characters, and the limit itself still fits: with a limit of 256, a value of
// 256 bytes passes and one of 257 does not.
bool fits(std::string_view value, std::size_t limit) {
  return value.size() <= limit;
}

void bound_meta(protocol::Meta& meta, const FieldBounds& b) {
  bound_opaque(meta, b.opaque);
}

// A content block; false when it cannot be kept (data that does not fit cannot be cut).
bool bound_block(protocol::ContentBlock& block, const FieldBounds& b) {
  return std::visit(
      [&](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        // These two are common to the block kinds and are left out one by one when too large;
        // neither can refuse the block.
        bound_opaque(c.annotations, b.opaque);
        bound_meta(c.meta, b);
        if constexpr (std::is_same_v<C, protocol::TextContent>) {
          cut_text(c.text, b.content);
          return true;
        } else if constexpr (std::is_same_v<C, protocol::ImageContent>) {
          // The URI is optional beside the image data, so a long one is removed and the image
          // stays. Data or a MIME type that does not fit refuses the whole block.
          if (c.uri && !fits(*c.uri, b.line))
            c.uri.reset();
          return fits(c.data, b.content) && fits(c.mime_type, b.identifier);
        } else if constexpr (std::is_same_v<C, protocol::AudioContent>) {
          return fits(c.data, b.content) && fits(c.mime_type, b.identifier);
        } else if constexpr (std::is_same_v<C, protocol::ResourceLink>) {
          cut_text(c.name, b.name);
          cut_text(c.title, b.name);
          // The one limit here that does not come from `b`: smaller bounds passed by a caller do
          // not shorten descriptions.
          cut_text(c.description, kMaxTextBytes);
          if (c.mime_type && !fits(*c.mime_type, b.identifier))
            c.mime_type.reset();
          // A link is nothing without its URI, and a cut URI would point elsewhere, so this field
          // decides whether the block is kept.
          return fits(c.uri, b.line);
        } else {
          return json_floor(c.resource) <= b.content;
        }
      },
      block);
}

bool bound_chunk(protocol::ContentChunk& chunk, const FieldBounds& b) {
  bound_meta(chunk.meta, b);
  // A missing message id is accepted; one that is present but too long refuses the chunk before
  // its content is looked at.
  if (chunk.message_id && !fits(*chunk.message_id, b.identifier))
    return false;
  return bound_block(chunk.content, b);
}

void bound_tool_content(std::vector<protocol::ToolCallContent>& content, const FieldBounds& b) {
  // The visitor answers "keep" while `erase_if` asks "remove", hence the negation.
  std::erase_if(content, [&](protocol::ToolCallContent& item) {
    return !std::visit(
        [&](auto& c) -> bool {
          using C = std::decay_t<decltype(c)>;
          // A kind that is not modelled has no separate metadata to bound, so its JSON value is
          // weighed whole against the tool limit.
          if constexpr (std::is_same_v<C, protocol::ToolCallContentOther>) {
            return json_floor(c.value) <= b.tool_io;
          } else {
            bound_meta(c.meta, b);
            // An absent old text in a diff counts as empty and therefore fits.
            if constexpr (std::is_same_v<C, protocol::ToolCallContentBlock>)
              return bound_block(c.content, b);
            else if constexpr (std::is_same_v<C, protocol::ToolCallDiff>)
              // A cut diff would show a change nobody made.
              return fits(c.path, b.line) && fits(c.old_text.value_or(""), b.content) &&
                     fits(c.new_text, b.content);
            else
              return fits(c.terminal_id, b.identifier);
          }
        },
        item);
  });
}

void bound_locations(std::vector<protocol::ToolCallLocation>& locations, const FieldBounds& b) {
  std::erase_if(locations, [&](protocol::ToolCallLocation& l) {
    bound_meta(l.meta, b);
    return !fits(l.path, b.line);
  });
}

// The closed-set words of a tool call: an unknown one is shown as absent, a long one is dropped.
void bound_word(std::optional<std::string>& word, const FieldBounds& b) {
  if (word && !fits(*word, b.identifier))
    word.reset();
}

// Works for both a tool call and a tool call update, which share these member names. Raw input and
// output get the tool limit, by default 64 MiB, against 64 KiB for metadata.
template <class Tool> void bound_tool(Tool& tool, const FieldBounds& b) {
  bound_word(tool.kind, b);
  bound_word(tool.status, b);
  bound_opaque(tool.raw_input, b.tool_io);
  bound_opaque(tool.raw_output, b.tool_io);
  bound_meta(tool.meta, b);
}

template <class List> void bound_list_metas(List& list, const FieldBounds& b) {
  for (auto& item : list)
    bound_meta(item.meta, b);
}

// Bounds only metadata and the fields of unmodelled kinds. Option ids, names and the number of
// choices pass through unchanged.
void bound_options(std::vector<protocol::SessionConfigOption>& options, const FieldBounds& b) {
  for (auto& option : options) {
    bound_meta(option.meta, b);
    if (auto* select = std::get_if<protocol::SessionConfigSelect>(&option.kind)) {
      if (auto* plain =
              std::get_if<std::vector<protocol::SessionConfigSelectOption>>(&select->options)) {
        bound_list_metas(*plain, b);
      } else {
        // Choices that are not a plain list are taken to be groups; a third alternative in that
        // variant would make `std::get` throw.
        for (auto& group :
             std::get<std::vector<protocol::SessionConfigSelectGroup>>(select->options)) {
          bound_meta(group.meta, b);
          bound_list_metas(group.options, b);
        }
      }
    } else if (auto* other = std::get_if<protocol::SessionConfigOther>(&option.kind)) {
      // Emptied rather than erased, so the option itself keeps its place in the list.
      if (json_floor(other->fields) > b.opaque)
        other->fields = Json::object();
    }
  }
}

void bound_modes(std::optional<protocol::SessionModeState>& modes, const FieldBounds& b) {
  if (!modes)
    return;
  bound_meta(modes->meta, b);
  bound_list_metas(modes->available_modes, b);
}

} // namespace

// An absent value stays absent, and a value weighing exactly the limit is kept.
void bound_opaque(std::optional<protocol::Json>& value, std::size_t limit) {
  if (value && json_floor(*value) > limit)
    value.reset();
}

bool bound_fields(protocol::SessionUpdate& update, const FieldBounds& b) {
  return std::visit(
      [&](auto& u) -> bool {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, protocol::UserMessageChunk> ||
                      std::is_same_v<U, protocol::AgentMessageChunk> ||
                      std::is_same_v<U, protocol::AgentThoughtChunk>) {
          return bound_chunk(u.chunk, b);
        } else if constexpr (std::is_same_v<U, protocol::ToolCall>) {
          // Checked before anything is edited, so a refused tool call is left as it came.
          if (!fits(u.tool_call_id, b.identifier))
            return false;
          cut_text(u.title, b.line);
          bound_tool_content(u.content, b);
          bound_locations(u.locations, b);
          bound_tool(u, b);
          return true;
        } else if constexpr (std::is_same_v<U, protocol::ToolCallUpdate>) {
          if (!fits(u.tool_call_id, b.identifier))
            return false;
          cut_text(u.title, b.line);
          // Absent and empty lists stay distinct: an absent one is skipped, and one whose items
          // are all erased remains present but empty.
          if (u.content)
            bound_tool_content(*u.content, b);
          if (u.locations)
            bound_locations(*u.locations, b);
          bound_tool(u, b);
          return true;
        } else if constexpr (std::is_same_v<U, protocol::Plan>) {
          bound_meta(u.meta, b);
          // A plan survives the loss of entries: only an entry whose priority or status is too
          // long goes, while long entry text is merely cut.
          std::erase_if(u.entries, [&](protocol::PlanEntry& e) {
            bound_meta(e.meta, b);
            cut_text(e.content, b.line);
            return !fits(e.priority, b.identifier) || !fits(e.status, b.identifier);
          });
          return true;
        } else if constexpr (std::is_same_v<U, protocol::AvailableCommandsUpdate>) {
          bound_meta(u.meta, b);
          for (auto& command : u.available_commands) {
            bound_meta(command.meta, b);
            bound_opaque(command.input, b.opaque);
          }
          return true;
        } else if constexpr (std::is_same_v<U, protocol::CurrentModeUpdate>) {
          bound_meta(u.meta, b);
          return fits(u.current_mode_id, b.identifier);
        } else if constexpr (std::is_same_v<U, protocol::ConfigOptionUpdate>) {
          bound_meta(u.meta, b);
          bound_options(u.config_options, b);
          return true;
        } else if constexpr (std::is_same_v<U, protocol::SessionInfoUpdate>) {
          bound_meta(u.meta, b);
          // Only a title that holds a value is cut, by assigning back a shortened copy; any other
          // state of the field is left alone.
          if (u.title.has_value())
            u.title = u.title.value().substr(0, util::utf8_floor(u.title.value(), b.title));
          // A time that is too long is replaced by a default-constructed value, and the rest of
          // the update still goes through.
          if (u.updated_at.has_value() && !fits(u.updated_at.value(), b.identifier))
            u.updated_at = protocol::MaybeUndefined<std::string>{};
          return true;
        } else if constexpr (std::is_same_v<U, protocol::UsageUpdate>) {
          // Usage, like the unmodelled updates below, is not taken apart: it passes whole or the
          // update is dropped.
          return json_floor(u.fields) <= b.opaque;
        } else {
          return json_floor(u.value) <= b.opaque;
        }
      },
      update);
}

bool bound_fields(protocol::RequestPermissionRequest& request, const FieldBounds& b) {
  bound_meta(request.meta, b);
  // The tool call is moved into an update variant to reuse the overload above, then moved back
  // even when refused, so the request never keeps a moved-from call. The visitor edits in place
  // and cannot switch the alternative, so the `std::get` finds the type that was put in.
  protocol::SessionUpdate tool = std::move(request.tool_call);
  const bool kept = bound_fields(tool, b);
  request.tool_call = std::get<protocol::ToolCallUpdate>(std::move(tool));
  if (!kept)
    return false;
  for (auto& option : request.options) {
    bound_meta(option.meta, b);
    cut_text(option.name, b.name);
  }
  // An option the agent could not recognise when chosen is no option.
  std::erase_if(request.options, [&](const protocol::PermissionOption& o) {
    return !fits(o.option_id, b.identifier) || !fits(o.kind, b.identifier);
  });
  // Losing options does not refuse the request, even when none is left.
  return true;
}

// Returns nothing because an answer is never refused here; only its opaque parts can be removed.
void bound_fields(protocol::NewSessionResponse& answer, const FieldBounds& b) {
  bound_meta(answer.meta, b);
  bound_modes(answer.modes, b);
  if (answer.config_options)
    bound_options(*answer.config_options, b);
}

void bound_fields(protocol::LoadSessionResponse& answer, const FieldBounds& b) {
  bound_meta(answer.meta, b);
  bound_modes(answer.modes, b);
  if (answer.config_options)
    bound_options(*answer.config_options, b);
}

} // namespace acp::session

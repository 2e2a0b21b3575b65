// What the server takes from an agent, field by field: the one table of bounds by kind of field
// (`FieldBounds`), applied by the session reader and to every answer before anything keeps a
// value (`bound_fields`), and how much of an agent's option lists, modes and commands a session
// keeps. What an agent offers reaches every client in each session it lists and is stored with
// the session, so one agent must not be able to make those lists larger than a client takes or
// slower to read than a click, nor any field larger than its kind needs.
//
//   if (!acp::session::bound_fields(update, bounds)) return;   // dropped: an id did not fit
//
//   if (!acp::session::id_fits(choice.value)) continue;   // dropped, never cut
//   acp::session::cut_text(choice.description, acp::session::kMaxTextBytes);
//
// The numbers are far above what real agents send: a handful of options (mode, model, reasoning
// effort), model lists of a few dozen to a few hundred entries (the largest we know, a gateway
// to many providers, lists about 500), a few modes, and slash commands by the dozen, up to a few
// hundred with many plugins. Names are a few words; descriptions a sentence or a paragraph. So a
// session's lists stay under about 4 MiB whatever the agent sends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/protocol/schema.h"
#include "util/utf8.h"

namespace acp::session {

inline constexpr std::size_t kMaxConfigOptions = 32;
inline constexpr std::size_t kMaxChoicesPerOption = 1024;
// Over all options of a session together: model lists are the only long ones.
inline constexpr std::size_t kMaxChoicesPerSession = 2048;
inline constexpr std::size_t kMaxModes = 64;
inline constexpr std::size_t kMaxCommands = 512;
// The longest of any of these lists, for readers that stop building an array past it.
inline constexpr std::size_t kMaxListLength =
    std::max({kMaxConfigOptions, kMaxChoicesPerOption, kMaxModes, kMaxCommands});

// Identifiers (option ids, choice values, mode ids, command names) and display names.
inline constexpr std::size_t kMaxIdBytes = 256;
// Descriptions, categories and input hints.
inline constexpr std::size_t kMaxTextBytes = 1024;
// The longest title a session keeps, as for a terminal's: every client's session list carries it.
inline constexpr std::size_t kMaxTitleBytes = 512;

// The bounds by kind of field. An identifier that does not fit drops what it names (cut, it would
// name something else); text is cut on a character boundary; opaque JSON, data and raw tool
// values that do not fit are left out. Lines from an agent are at most 64 MiB, so without these
// every field could be that long. Tests make them small.
struct FieldBounds {
  // Ids an agent gives things (tool calls, messages, modes, options, permission options,
  // terminals) and the words of a closed set (a tool call's kind and status, a plan entry's
  // priority, a MIME type, an updatedAt time): UUIDs and short words, a few dozen bytes.
  std::size_t identifier = kMaxIdBytes;
  // The agent's id for a session: a UUID for most agents, a file path for some. Every client's
  // session list carries each one: a longer one refuses the session.
  std::size_t session_id = 1024;
  // Display names (a permission option's, a resource link's): a few words.
  std::size_t name = kMaxIdBytes;
  // A session's title, as a terminal's.
  std::size_t title = kMaxTitleBytes;
  // A tool call's title, a plan entry, a location's path, a resource's URI: a line of text that
  // may quote a command line or a long path; a few hundred bytes in practice.
  std::size_t line = 64 * 1024;
  // One content block: a chunk of a message or thought (a few bytes to a few KiB each), a tool's
  // text, image or diff (a whole file now and then, rarely a MiB). A reply may quote a prompt
  // whole, and a prompt may be as large as a client's message (64 MiB): a chunk that size is kept
  // whole while the turn runs (the store keeps its first 16 MiB).
  std::size_t content = std::size_t{64} << 20;
  // JSON passed on without being read: `_meta`, annotations, a prompt's usage; a few hundred
  // bytes in practice.
  std::size_t opaque = 64 * 1024;
  // A tool call's raw input and output, and tool content of kinds not modelled here: a command
  // with its output, a file's text; as large as a content block.
  std::size_t tool_io = std::size_t{64} << 20;
};

// Applies the table to one update from an agent; false when the update is to be dropped (an
// identifier it depends on did not fit, or its only content did not).
[[nodiscard]] bool bound_fields(protocol::SessionUpdate& update, const FieldBounds& bounds);
// A permission request (its tool call and options); false when it is to be refused.
[[nodiscard]] bool bound_fields(protocol::RequestPermissionRequest& request,
                                const FieldBounds& bounds);
// The opaque members of an answer to session/new, load or resume (the lists are bounded by
// config_options.h on registration).
void bound_fields(protocol::NewSessionResponse& answer, const FieldBounds& bounds);
void bound_fields(protocol::LoadSessionResponse& answer, const FieldBounds& bounds);
// A value passed on unread: left out when it does not fit.
void bound_opaque(std::optional<protocol::Json>& value, std::size_t limit);

// A longer identifier drops its element: a cut one would name something the agent does not know.
[[nodiscard]] inline bool id_fits(std::string_view id) {
  return id.size() <= kMaxIdBytes;
}

// Display text is cut on a character boundary.
inline void cut_text(std::string& text, std::size_t limit) {
  text.resize(util::utf8_floor(text, limit));
}
inline void cut_text(std::optional<std::string>& text, std::size_t limit) {
  if (text)
    cut_text(*text, limit);
}

// Keeps the first `limit` elements of a list.
template <class List> void cut_list(List& list, std::size_t limit) {
  if (list.size() > limit)
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(limit), list.end());
}

// Drops the elements whose identifier does not fit, then keeps the first `limit`.
template <class T, class IdOf>
void keep_first(std::vector<T>& list, std::size_t limit, IdOf id_of) {
  std::erase_if(list, [&](const T& item) { return !id_fits(id_of(item)); });
  cut_list(list, limit);
}

// The live and the stored records share these member names.

// The choices of one select option (`value`, `name`, `description`): at most `limit` kept, and
// how many that is.
template <class Choice> std::size_t bound_choices(std::vector<Choice>& choices, std::size_t limit) {
  keep_first(choices, limit, [](const Choice& c) -> const std::string& { return c.value; });
  for (auto& choice : choices) {
    cut_text(choice.name, kMaxIdBytes);
    cut_text(choice.description, kMaxTextBytes);
  }
  return choices.size();
}

// An option's own texts (`name`, `description`, `category`).
template <class Option> void cut_option_texts(Option& option) {
  cut_text(option.name, kMaxIdBytes);
  cut_text(option.description, kMaxTextBytes);
  cut_text(option.category, kMaxTextBytes);
}

// A list of modes (`id`, `name`, `description`).
template <class Mode> void bound_mode_list(std::vector<Mode>& modes) {
  keep_first(modes, kMaxModes, [](const Mode& m) -> const std::string& { return m.id; });
  for (auto& mode : modes) {
    cut_text(mode.name, kMaxIdBytes);
    cut_text(mode.description, kMaxTextBytes);
  }
}

// A list of commands (`name`, `description`); what else a command holds is the caller's.
template <class Command> void bound_command_list(std::vector<Command>& commands) {
  keep_first(commands, kMaxCommands, [](const Command& c) -> const std::string& { return c.name; });
  for (auto& command : commands)
    cut_text(command.description, kMaxTextBytes);
}

} // namespace acp::session

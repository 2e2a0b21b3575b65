/*
 * Holds the rules for the option, mode and command lists an agent sends. Incoming lists go through
 * the bounded functions, which take them by value, shorten them in place and hand them back. The
 * choices of all select options in one list draw on a single budget, so the order of the options
 * decides which of them keep their choices. After a value is set, the known and the returned list
 * are combined before the chosen value is written in. Nothing here keeps state between calls.
 */
#include "acp/connection/config_options.h"

#include <algorithm>

#include "acp/session/bounds.h"

namespace acp::connection {

namespace {

namespace sb = acp::session;

// Takes the choices it keeps from what the session has left.
void bound_select(protocol::SessionConfigSelect& select, std::size_t& session_budget) {
  // The per-option count holds over all groups of the option.
  std::size_t left = std::min(sb::kMaxChoicesPerOption, session_budget);
  // Remembers the starting allowance, so that the last line can charge the session for what was
  // kept. With 30 left in the session and 50 allowed per option, this is 30; keeping 12 choices
  // leaves 18 here and 18 in the session.
  const std::size_t offered = left;
  if (auto* plain =
          std::get_if<std::vector<protocol::SessionConfigSelectOption>>(&select.options)) {
    left -= sb::bound_choices(*plain, left);
  } else {
    auto& groups = std::get<std::vector<protocol::SessionConfigSelectGroup>>(select.options);
    // The limit is the list's own length, so the number of groups is not what restricts them; the
    // choices inside are counted below.
    sb::keep_first(groups, groups.size(),
                   [](const auto& group) -> const std::string& { return group.group; });
    for (auto& group : groups) {
      sb::cut_text(group.name, sb::kMaxIdBytes);
      // What one group keeps is gone for the groups after it, so early groups are served first.
      left -= sb::bound_choices(group.options, left);
    }
    // Runs after the choices are bounded, so it removes groups that lost all their choices as well
    // as those that arrived empty.
    std::erase_if(groups, [](const auto& group) { return group.options.empty(); });
  }
  session_budget -= offered - left;
}

} // namespace

bool config_select_contains_value(const protocol::SessionConfigSelectOptions& options,
                                  std::string_view value_id) {
  auto has = [&](const std::vector<protocol::SessionConfigSelectOption>& list) {
    return std::ranges::any_of(list, [&](const auto& o) { return o.value == value_id; });
  };
  if (const auto* plain = std::get_if<std::vector<protocol::SessionConfigSelectOption>>(&options))
    return has(*plain);
  const auto& groups = std::get<std::vector<protocol::SessionConfigSelectGroup>>(options);
  return std::ranges::any_of(groups, [&](const auto& g) { return has(g.options); });
}

std::vector<protocol::SessionConfigOption>
session_config_options_after_set(const std::vector<protocol::SessionConfigOption>& known,
                                 const std::vector<protocol::SessionConfigOption>& returned,
                                 std::string_view option_id, std::string_view value_id) {
  std::vector<protocol::SessionConfigOption> list;
  if (returned.empty()) {
    list = known;
  } else if (returned.size() >= known.size()) {
    // A returned list of equal or greater length counts as complete, even when its ids differ from
    // the known ones.
    list = returned;
  } else {
    // Known a, b, c with returned b, d gives a, b (as returned), c, d: known options keep their
    // places. If an id is returned twice, the later entry overwrites the earlier one.
    list = known;
    for (const auto& entry : returned) {
      auto it = std::ranges::find_if(list, [&](const auto& o) { return o.id == entry.id; });
      if (it != list.end())
        *it = entry;
      else
        list.push_back(entry);
    }
  }
  // Done last, so the chosen value also wins over a different current value in the agent's answer.
  // An unknown id, or an option that is not a select, leaves the list as it is.
  auto it = std::ranges::find_if(list, [&](const auto& o) { return o.id == option_id; });
  if (it != list.end())
    if (auto* select = std::get_if<protocol::SessionConfigSelect>(&it->kind))
      select->current_value = std::string(value_id);
  return list;
}

std::vector<protocol::SessionConfigOption>
bounded_config_options(std::vector<protocol::SessionConfigOption> options) {
  // A select option whose current value is too long is dropped with it.
  std::erase_if(options, [](const auto& option) {
    // Runs before the count is applied, so a dropped option does not use up one of the counted
    // places. Options of other kinds pass.
    const auto* select = std::get_if<protocol::SessionConfigSelect>(&option.kind);
    return select && !sb::id_fits(select->current_value);
  });
  sb::keep_first(options, sb::kMaxConfigOptions,
                 [](const auto& option) -> const std::string& { return option.id; });
  // Shared by all options in list order. Once it is used up, later select options stay in the list
  // but have no allowance left for choices.
  std::size_t budget = sb::kMaxChoicesPerSession;
  for (auto& option : options) {
    sb::cut_option_texts(option);
    if (auto* select = std::get_if<protocol::SessionConfigSelect>(&option.kind))
      bound_select(*select, budget);
  }
  return options;
}

std::optional<protocol::SessionModeState>
bounded_modes(std::optional<protocol::SessionModeState> modes) {
  // Without a usable current mode the whole state is dropped, available modes included.
  if (!modes || !sb::id_fits(modes->current_mode_id))
    return std::nullopt;
  sb::bound_mode_list(modes->available_modes);
  return modes;
}

std::vector<protocol::AvailableCommand>
bounded_commands(std::vector<protocol::AvailableCommand> commands) {
  sb::bound_command_list(commands);
  for (auto& command : commands) {
    if (!command.input)
      continue;
    // Of the input only its hint is ever read.
    std::optional<std::string> hint;
    if (command.input->is_object())
      if (auto it = command.input->find("hint"); it != command.input->end() && it->is_string())
        hint = it->get<std::string>();
    // The hint was taken out first because this overwrites the object it came from. An input
    // without a text hint becomes an empty object rather than nothing, so the command still shows
    // that it takes input.
    command.input = protocol::Json::object();
    if (hint) {
      sb::cut_text(*hint, sb::kMaxTextBytes);
      (*command.input)["hint"] = std::move(*hint);
    }
  }
  return commands;
}

error::AcpError map_restore_protocol_error(const std::string& session_id,
                                           protocol::RpcError error) {
  if (error.code == protocol::codes::kResourceNotFound)
    return error::AcpError::session_not_found(session_id).caused_by(error);
  return error::AcpError::protocol(std::move(error));
}

} // namespace acp::connection

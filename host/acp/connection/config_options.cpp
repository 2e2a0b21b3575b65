#include "acp/connection/config_options.h"

#include <algorithm>

namespace acp::connection {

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
    list = returned;
  } else {
    list = known;
    for (const auto& entry : returned) {
      auto it = std::ranges::find_if(list, [&](const auto& o) { return o.id == entry.id; });
      if (it != list.end())
        *it = entry;
      else
        list.push_back(entry);
    }
  }
  auto it = std::ranges::find_if(list, [&](const auto& o) { return o.id == option_id; });
  if (it != list.end())
    if (auto* select = std::get_if<protocol::SessionConfigSelect>(&it->kind))
      select->current_value = std::string(value_id);
  return list;
}

error::AcpError map_restore_protocol_error(const std::string& session_id,
                                           protocol::RpcError error) {
  if (error.code == protocol::codes::kResourceNotFound)
    return error::AcpError::session_not_found(session_id).caused_by(error);
  return error::AcpError::protocol(std::move(error));
}

} // namespace acp::connection

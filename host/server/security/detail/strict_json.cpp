#include "server/security/detail/strict_json.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace server::security::detail {

namespace {

struct DuplicateKey {
  std::string key;
};

} // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
    case Event::object_start:
      open_objects.emplace_back();
      break;
    case Event::object_end:
      open_objects.pop_back();
      break;
    case Event::key: {
      auto key = value.get<std::string>();
      if (!open_objects.back().insert(key).second) {
        throw DuplicateKey{std::move(key)};
      }
      break;
    }
    default:
      break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, callback);
  } catch (const DuplicateKey& dup) {
    return std::unexpected(fmt::format("duplicate field \"{}\"", dup.key));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<const nlohmann::json*, std::string> member(const nlohmann::json& object,
                                                         const char* key) {
  if (!object.is_object()) {
    return std::unexpected(std::string("invalid type: expected an object"));
  }
  auto it = object.find(key);
  if (it == object.end()) {
    return std::unexpected(fmt::format("missing field \"{}\"", key));
  }
  return &*it;
}

std::expected<std::string, std::string> string_member(const nlohmann::json& object,
                                                      const char* key) {
  auto m = member(object, key);
  if (!m) {
    return std::unexpected(m.error());
  }
  if (!(*m)->is_string()) {
    return std::unexpected(fmt::format("invalid type for \"{}\": expected a string", key));
  }
  return (*m)->get<std::string>();
}

std::expected<std::uint64_t, std::string> u64_member(const nlohmann::json& object,
                                                     const char* key) {
  auto m = member(object, key);
  if (!m) {
    return std::unexpected(m.error());
  }
  if (!(*m)->is_number_unsigned()) {
    return std::unexpected(
        fmt::format("invalid type for \"{}\": expected an unsigned 64-bit integer", key));
  }
  return (*m)->get<std::uint64_t>();
}

std::expected<bool, std::string> bool_member(const nlohmann::json& object, const char* key) {
  auto m = member(object, key);
  if (!m) {
    return std::unexpected(m.error());
  }
  if (!(*m)->is_boolean()) {
    return std::unexpected(fmt::format("invalid type for \"{}\": expected a boolean", key));
  }
  return (*m)->get<bool>();
}

} // namespace server::security::detail

/*
 * Parses JSON while refusing repeated keys, and reads typed members from the result. Failures come
 * back as text, not as exceptions. The typed readers share one path: member() finds the value,
 * typed_member() checks its type and only then converts it.
 */
#include "server/security/detail/strict_json.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace server::security::detail {

namespace {

// Thrown from the parser callback to stop at the first repeated key. It is unrelated to the
// library's exceptions, so parse_strict() can give it its own message.
struct DuplicateKey {
  std::string key;
};

} // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  // One set of keys for each object still open, innermost last. In {"a":{"a":1},"a":2} the inner
  // "a" goes into its own set and is accepted; the second outer "a" meets the first and is
  // refused.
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
    // Returning true keeps the value; false would drop it from the result.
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

// The pointer refers into `object`, so it is valid only while that value lives and is not changed.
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

namespace {

// The member `key` of `object` as a T, when `has_type` accepts it; `expected` names the type in
// the error.
template <class T>
std::expected<T, std::string> typed_member(const nlohmann::json& object, const char* key,
                                           bool (nlohmann::json::*has_type)() const noexcept,
                                           std::string_view expected) {
  auto m = member(object, key);
  if (!m) {
    return std::unexpected(m.error());
  }
  if (!((*m)->*has_type)()) {
    return std::unexpected(fmt::format("invalid type for \"{}\": expected {}", key, expected));
  }
  return (*m)->get<T>();
}

} // namespace

std::expected<std::string, std::string> string_member(const nlohmann::json& object,
                                                      const char* key) {
  return typed_member<std::string>(object, key, &nlohmann::json::is_string, "a string");
}

// The check is on how the parser stored the number: 5 is accepted, while -5 and 5.0 are refused
// rather than converted.
std::expected<std::uint64_t, std::string> u64_member(const nlohmann::json& object,
                                                     const char* key) {
  return typed_member<std::uint64_t>(object, key, &nlohmann::json::is_number_unsigned,
                                     "an unsigned 64-bit integer");
}

std::expected<bool, std::string> bool_member(const nlohmann::json& object, const char* key) {
  return typed_member<bool>(object, key, &nlohmann::json::is_boolean, "a boolean");
}

} // namespace server::security::detail

// Indented writer of the index document (the cache file's form). Member order follows the
// records; optional members are left out when absent and lists and maps when empty, except
// where readers of the cache expect the key to be there.

#include "registry/index.h"

#include <nlohmann/json.hpp>

namespace registry {
namespace {

using Json = nlohmann::ordered_json;

Json env_json(const std::map<std::string, std::string>& env) {
  Json out = Json::object();
  for (const auto& [k, v] : env)
    out[k] = v;
  return out;
}

void put_optional(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value)
    out[key] = *value;
}

Json binary_target_json(const BinaryTarget& t) {
  Json out = Json::object();
  out["archive"] = t.archive;
  out["cmd"] = t.cmd;
  if (!t.args.empty())
    out["args"] = t.args;
  if (!t.env.empty())
    out["env"] = env_json(t.env);
  put_optional(out, "sha256", t.sha256);
  return out;
}

Json package_json(const PackageDistribution& p) {
  Json out = Json::object();
  out["package"] = p.package;
  if (!p.args.empty())
    out["args"] = p.args;
  if (!p.env.empty())
    out["env"] = env_json(p.env);
  return out;
}

Json distribution_json(const Distribution& d) {
  Json out = Json::object();
  if (!d.binary.empty()) {
    Json binary = Json::object();
    for (const auto& [platform, target] : d.binary)
      binary[platform] = binary_target_json(target);
    out["binary"] = std::move(binary);
  }
  if (d.npx)
    out["npx"] = package_json(*d.npx);
  if (d.uvx)
    out["uvx"] = package_json(*d.uvx);
  return out;
}

Json agent_json(const Agent& a) {
  Json out = Json::object();
  out["id"] = a.id;
  out["name"] = a.name;
  out["version"] = a.version;
  out["description"] = a.description;
  put_optional(out, "repository", a.repository);
  put_optional(out, "website", a.website);
  out["authors"] = Json::array();
  for (const auto& author : a.authors)
    out["authors"].push_back(author);
  put_optional(out, "license", a.license);
  put_optional(out, "icon", a.icon);
  out["distribution"] = distribution_json(a.distribution);
  return out;
}

} // namespace

std::string RegistryIndex::to_json_pretty() const {
  Json root = Json::object();
  root["version"] = version;
  root["agents"] = Json::array();
  for (const Agent& agent : agents)
    root["agents"].push_back(agent_json(agent));
  // Records read from a document hold UTF-8 only; replacing keeps the writer infallible for
  // records built in code.
  return root.dump(2, ' ', false, Json::error_handler_t::replace);
}

} // namespace registry

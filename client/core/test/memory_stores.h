// Preference and credential stores in memory, for tests of what keeps connections.
#pragma once

#include <map>
#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

#include "client/core/connection_history.h"

namespace client::core::test {

class MemoryPrefs : public PreferenceStore {
public:
  std::optional<QString> getString(const QString& key) const override {
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  void setString(const QString& key, const QString& value) override { values[key] = value; }
  void remove(const QString& key) override { values.erase(key); }
  std::map<QString, QString> values;
};

// Answers as a keyring that is not running when `unavailable` is set, and fails every read and
// write with `failure` when one is set.
class MemoryCredentials : public CredentialStore {
public:
  QCoro::Task<Result<std::optional<QString>>> read(QString id) override {
    if (unavailable) {
      co_return std::unexpected(
          CoreError(CoreError::Kind::Io, FallbackCredentialStore::kUnavailable));
    }
    if (failure) {
      co_return std::unexpected(*failure);
    }
    auto it = secrets.find(id);
    co_return it == secrets.end() ? std::optional<QString>() : std::optional(it->second);
  }
  QCoro::Task<Done> write(QString id, QString secret) override {
    if (unavailable) {
      co_return std::unexpected(
          CoreError(CoreError::Kind::Io, FallbackCredentialStore::kUnavailable));
    }
    if (failure) {
      co_return std::unexpected(*failure);
    }
    secrets[id] = secret;
    co_return Done{};
  }
  QCoro::Task<Done> remove(QString id) override {
    secrets.erase(id);
    co_return Done{};
  }
  std::map<QString, QString> secrets;
  bool unavailable = false;
  std::optional<CoreError> failure;
};

} // namespace client::core::test

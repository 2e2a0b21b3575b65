// Named method and event channels between the client and the shell, in one process. A call on a
// channel nobody handles fails with `missingHandler`, a method the handler does not know with
// `notImplemented`, and a handler's own refusal with `platform` and its code: the client tells
// these apart (an empty list of applications, a kept update failure).
//
//   MethodChannels channels;
//   channels.setHandler("varo/external_apps", [](const MethodCall& call, Reply reply) { ... });
//   channels.invoke("varo/external_apps", {"list", {}}, [](MethodResult r) { ... });
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QString>
#include <QVariant>

#include "util/error.h"

namespace client::desktop {

struct MethodCall {
  QString method;
  QVariant arguments;
};

struct ChannelError {
  enum class Kind { platform, notImplemented, missingHandler };
  Kind kind_ = Kind::platform;
  QString code; // platform errors: "not_found", "open_failed", ...
  QString message;

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }

  static ChannelError platform(QString code, QString message);
  static ChannelError notImplemented(const QString& channel, const QString& method);
  static ChannelError missingHandler(const QString& channel, const QString& method);
};
static_assert(util::Error<ChannelError>);

using MethodResult = std::expected<QVariant, ChannelError>;
// Called once, possibly later than the handler returns.
using Reply = std::function<void(MethodResult)>;
using MethodHandler = std::function<void(const MethodCall&, Reply)>;
using EventSink = std::function<void(const QVariant&)>;

// The arguments as a map with text keys; anything else counts as an empty map.
[[nodiscard]] QVariantMap argumentMap(const QVariant& arguments);

// What listens to an event channel's stream.
class EventStream {
public:
  virtual ~EventStream() = default;
  virtual void listen(EventSink sink) = 0;
  virtual void cancel() = 0;
};

class MethodChannels {
public:
  void setHandler(const QString& channel, MethodHandler handler);
  void removeHandler(const QString& channel);
  void invoke(const QString& channel, const MethodCall& call, Reply reply) const;

  void setStream(const QString& channel, EventStream* stream);
  // False when nothing serves the channel.
  bool listen(const QString& channel, EventSink sink) const;
  void cancel(const QString& channel) const;

private:
  std::map<QString, MethodHandler> handlers_;
  std::map<QString, EventStream*> streams_;
};

} // namespace client::desktop

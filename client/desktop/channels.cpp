#include "client/desktop/channels.h"

namespace client::desktop {

std::string ChannelError::to_string() const {
  switch (kind_) {
  case Kind::platform:
    return (code + QStringLiteral(": ") + message).toStdString();
  case Kind::notImplemented:
  case Kind::missingHandler:
    return message.toStdString();
  }
  return {};
}

ChannelError ChannelError::platform(QString code, QString message) {
  return {Kind::platform, std::move(code), std::move(message)};
}

ChannelError ChannelError::notImplemented(const QString& channel, const QString& method) {
  return {Kind::notImplemented, QString(),
          QStringLiteral("method %1 not implemented on channel %2").arg(method, channel)};
}

ChannelError ChannelError::missingHandler(const QString& channel, const QString& method) {
  return {Kind::missingHandler, QString(),
          QStringLiteral("no handler for method %1 on channel %2").arg(method, channel)};
}

QVariantMap argumentMap(const QVariant& arguments) {
  return arguments.typeId() == QMetaType::QVariantMap ? arguments.toMap() : QVariantMap();
}

void MethodChannels::setHandler(const QString& channel, MethodHandler handler) {
  handlers_[channel] = std::move(handler);
}

void MethodChannels::removeHandler(const QString& channel) {
  handlers_.erase(channel);
}

void MethodChannels::invoke(const QString& channel, const MethodCall& call, Reply reply) const {
  const auto it = handlers_.find(channel);
  if (it == handlers_.end() || !it->second) {
    reply(std::unexpected(ChannelError::missingHandler(channel, call.method)));
    return;
  }
  it->second(call, std::move(reply));
}

void MethodChannels::setStream(const QString& channel, EventStream* stream) {
  if (stream) {
    streams_[channel] = stream;
  } else {
    streams_.erase(channel);
  }
}

bool MethodChannels::listen(const QString& channel, EventSink sink) const {
  const auto it = streams_.find(channel);
  if (it == streams_.end()) {
    return false;
  }
  it->second->listen(std::move(sink));
  return true;
}

void MethodChannels::cancel(const QString& channel) const {
  if (const auto it = streams_.find(channel); it != streams_.end()) {
    it->second->cancel();
  }
}

} // namespace client::desktop

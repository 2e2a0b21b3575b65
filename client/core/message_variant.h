// Wire messages as plain QVariant values for the views, by reflection over the message's schema,
// so no message needs a hand-written adapter.
#pragma once

#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <google/protobuf/message.h>

namespace client::core {

// A map keyed by each field's lower-camel-case name:
// - a singular message field appears only when it is present; google.protobuf.Timestamp becomes a
//   UTC QDateTime;
// - a scalar with presence (an optional field or a oneof member) appears only when present; any
//   other scalar always, with its default while unset;
// - an enum is its schema name ("TOOL_KIND_READ"), or its number when the name is unknown;
// - 64-bit integers stay 64-bit, bytes are a QByteArray, strings a QString;
// - a repeated field is a QVariantList, a map field with string keys a QVariantMap;
// - each oneof adds "<oneof>Case" naming the member that is set, or "notSet".
QVariantMap messageToVariant(const google::protobuf::Message& message);

template <typename Range> QVariantList messagesToVariant(const Range& messages) {
  QVariantList out;
  for (const auto& m : messages) {
    out.append(messageToVariant(m));
  }
  return out;
}

} // namespace client::core

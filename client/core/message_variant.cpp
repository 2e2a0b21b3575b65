#include "client/core/message_variant.h"

#include <QDateTime>
#include <QString>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/timestamp.pb.h>

namespace client::core {

namespace gp = google::protobuf;

namespace {

QString camel(const std::string& snake) {
  QString out;
  out.reserve(static_cast<qsizetype>(snake.size()));
  bool raise = false;
  for (const char c : snake) {
    if (c == '_') {
      raise = true;
      continue;
    }
    out.append(raise ? QChar(c).toUpper() : QChar(c));
    raise = false;
  }
  return out;
}

QVariant messageValue(const gp::Message& m) {
  if (m.GetDescriptor()->full_name() == gp::Timestamp::descriptor()->full_name()) {
    const auto* refl = m.GetReflection();
    const auto* d = m.GetDescriptor();
    const qint64 seconds = refl->GetInt64(m, d->FindFieldByName("seconds"));
    const qint64 nanos = refl->GetInt32(m, d->FindFieldByName("nanos"));
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000 + nanos / 1'000'000, Qt::UTC);
  }
  return messageToVariant(m);
}

QVariant enumValue(const gp::EnumDescriptor* type, int number) {
  if (const auto* value = type->FindValueByNumber(number)) {
    return QString::fromStdString(value->name());
  }
  return number;
}

QVariant singular(const gp::Message& m, const gp::FieldDescriptor* f) {
  const auto* r = m.GetReflection();
  switch (f->cpp_type()) {
  case gp::FieldDescriptor::CPPTYPE_INT32:
    return r->GetInt32(m, f);
  case gp::FieldDescriptor::CPPTYPE_INT64:
    return static_cast<qint64>(r->GetInt64(m, f));
  case gp::FieldDescriptor::CPPTYPE_UINT32:
    return r->GetUInt32(m, f);
  case gp::FieldDescriptor::CPPTYPE_UINT64:
    return static_cast<quint64>(r->GetUInt64(m, f));
  case gp::FieldDescriptor::CPPTYPE_DOUBLE:
    return r->GetDouble(m, f);
  case gp::FieldDescriptor::CPPTYPE_FLOAT:
    return r->GetFloat(m, f);
  case gp::FieldDescriptor::CPPTYPE_BOOL:
    return r->GetBool(m, f);
  case gp::FieldDescriptor::CPPTYPE_ENUM:
    return enumValue(f->enum_type(), r->GetEnumValue(m, f));
  case gp::FieldDescriptor::CPPTYPE_STRING: {
    std::string scratch;
    const auto& s = r->GetStringReference(m, f, &scratch);
    if (f->type() == gp::FieldDescriptor::TYPE_BYTES) {
      return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
    }
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
  }
  case gp::FieldDescriptor::CPPTYPE_MESSAGE:
    return messageValue(r->GetMessage(m, f));
  }
  return {};
}

QVariant element(const gp::Message& m, const gp::FieldDescriptor* f, int i) {
  const auto* r = m.GetReflection();
  switch (f->cpp_type()) {
  case gp::FieldDescriptor::CPPTYPE_INT32:
    return r->GetRepeatedInt32(m, f, i);
  case gp::FieldDescriptor::CPPTYPE_INT64:
    return static_cast<qint64>(r->GetRepeatedInt64(m, f, i));
  case gp::FieldDescriptor::CPPTYPE_UINT32:
    return r->GetRepeatedUInt32(m, f, i);
  case gp::FieldDescriptor::CPPTYPE_UINT64:
    return static_cast<quint64>(r->GetRepeatedUInt64(m, f, i));
  case gp::FieldDescriptor::CPPTYPE_DOUBLE:
    return r->GetRepeatedDouble(m, f, i);
  case gp::FieldDescriptor::CPPTYPE_FLOAT:
    return r->GetRepeatedFloat(m, f, i);
  case gp::FieldDescriptor::CPPTYPE_BOOL:
    return r->GetRepeatedBool(m, f, i);
  case gp::FieldDescriptor::CPPTYPE_ENUM:
    return enumValue(f->enum_type(), r->GetRepeatedEnumValue(m, f, i));
  case gp::FieldDescriptor::CPPTYPE_STRING: {
    std::string scratch;
    const auto& s = r->GetRepeatedStringReference(m, f, i, &scratch);
    if (f->type() == gp::FieldDescriptor::TYPE_BYTES) {
      return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
    }
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
  }
  case gp::FieldDescriptor::CPPTYPE_MESSAGE:
    return messageValue(r->GetRepeatedMessage(m, f, i));
  }
  return {};
}

} // namespace

QVariantMap messageToVariant(const gp::Message& message) {
  QVariantMap out;
  const auto* d = message.GetDescriptor();
  const auto* r = message.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    const QString name = camel(f->name());
    if (f->is_map()) {
      // Map entries are messages of a key (1) and a value (2); the schema keys maps by text.
      QVariantMap map;
      const int n = r->FieldSize(message, f);
      for (int e = 0; e < n; ++e) {
        const auto& entry = r->GetRepeatedMessage(message, f, e);
        const auto* kd = entry.GetDescriptor()->map_key();
        const auto* vd = entry.GetDescriptor()->map_value();
        map.insert(singular(entry, kd).toString(), singular(entry, vd));
      }
      out.insert(name, map);
    } else if (f->is_repeated()) {
      QVariantList list;
      const int n = r->FieldSize(message, f);
      list.reserve(n);
      for (int e = 0; e < n; ++e) {
        list.append(element(message, f, e));
      }
      out.insert(name, list);
    } else if (f->has_presence()) {
      if (r->HasField(message, f)) {
        out.insert(name, singular(message, f));
      }
    } else {
      out.insert(name, singular(message, f));
    }
  }
  // Only real oneofs, which come first: the synthetic ones behind `optional` fields are not groups
  // of the schema.
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
    const auto* o = d->oneof_decl(i);
    const auto* set = r->GetOneofFieldDescriptor(message, o);
    out.insert(camel(o->name()) + QStringLiteral("Case"),
               set ? camel(set->name()) : QStringLiteral("notSet"));
  }
  return out;
}

} // namespace client::core

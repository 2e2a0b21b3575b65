// A list of wire messages as a list model for the views: each message is shown as its row (a
// map of named values, list_rows.h), one role per name of the row. A new list replaces the old one
// by key, so a view sees rows inserted, moved, changed and removed rather than a reset, and keeps
// its delegates and scroll position. An owner that keeps the rows in its own order changes one row
// at a time instead.
//
//   ProtoListModel<pb::Session> model([](const pb::Session& s) { return s.id(); }, sessionRow);
//   model.replace(sorted);   // rows whose id stays are moved or updated, not rebuilt
//   model.moveTo(7, 0); model.set(0, updated);
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QAbstractListModel>
#include <QHash>
#include <QVariantMap>

#include <google/protobuf/util/message_differencer.h>

#include "client/core/keyed_replace.h"

namespace client::core {

template <class Msg> class ProtoListModel : public QAbstractListModel {
public:
  using KeyOf = std::function<std::string(const Msg&)>;
  // Every row holds the same names (list_rows.h); the empty message's row names the roles.
  using RowOf = QVariantMap (*)(const Msg&);

  ProtoListModel(KeyOf keyOf, RowOf rowOf, QObject* parent = nullptr)
      : QAbstractListModel(parent), keyOf_(std::move(keyOf)), rowOf_(rowOf) {
    int role = Qt::UserRole;
    for (const QString& name : rowOf_(Msg{}).keys()) {
      roles_.insert(++role, name.toLatin1());
    }
  }

  [[nodiscard]] const std::vector<Msg>& items() const { return items_; }

  // Rows whose key is gone are removed, rows whose key stays are moved to their new place and
  // updated when their message differs, new keys are inserted. Repeated keys are matched in
  // order.
  void replace(std::vector<Msg> next) {
    replaceByKey(items_, std::move(next), keyOf_,
                 KeyedRowSteps<Msg>{
                     .remove = [this](int first, int last) { removeRange(first, last); },
                     .insert = [this](int at, Msg m) { insertAt(at, std::move(m)); },
                     .move = [this](int from, int to) { moveTo(from, to); },
                     .set = [this](int at, Msg m) { set(at, std::move(m)); },
                 });
  }

  void insertAt(int at, Msg message) {
    beginInsertRows(QModelIndex(), at, at);
    items_.insert(items_.begin() + at, std::move(message));
    cache_.insert(cache_.begin() + at, std::nullopt);
    endInsertRows();
  }

  void removeAt(int row) { removeRange(row, row); }

  // `to` is the row's place once moved.
  void moveTo(int from, int to) {
    if (from == to) {
      return;
    }
    beginMoveRows(QModelIndex(), from, from, QModelIndex(), to > from ? to + 1 : to);
    moveOne(items_, from, to);
    moveOne(cache_, from, to);
    endMoveRows();
  }

  // The row takes the message; views hear of it only when it differs.
  void set(int row, Msg message) {
    auto& held = items_[static_cast<std::size_t>(row)];
    if (!google::protobuf::util::MessageDifferencer::Equals(held, message)) {
      held = std::move(message);
      cache_[static_cast<std::size_t>(row)].reset();
      emit dataChanged(index(row), index(row));
    }
  }

  [[nodiscard]] int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
  }

  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) ||
        !roles_.contains(role)) {
      return {};
    }
    const auto row = static_cast<std::size_t>(index.row());
    if (!cache_[row]) {
      cache_[row] = rowOf_(items_[row]);
    }
    return cache_[row]->value(QString::fromLatin1(roles_.value(role)));
  }

  [[nodiscard]] QHash<int, QByteArray> roleNames() const override { return roles_; }

private:
  void removeRange(int first, int last) {
    beginRemoveRows(QModelIndex(), first, last);
    items_.erase(items_.begin() + first, items_.begin() + last + 1);
    cache_.erase(cache_.begin() + first, cache_.begin() + last + 1);
    endRemoveRows();
  }

  KeyOf keyOf_;
  RowOf rowOf_;
  QHash<int, QByteArray> roles_;
  std::vector<Msg> items_;
  // Each message's row, made when a view first reads it.
  mutable std::vector<std::optional<QVariantMap>> cache_;
};

} // namespace client::core

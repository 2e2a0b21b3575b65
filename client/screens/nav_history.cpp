#include "client/screens/nav_history.h"

namespace client::screens {

void NavHistory::record(const QString& location) {
  if (!location.startsWith(u'/') || location == QStringLiteral("/settings") ||
      location.startsWith(QStringLiteral("/settings/"))) {
    return;
  }
  // Back and forward land here too: the router reports where it was sent, which is the entry.
  if (index_ >= 0 && entries_[index_] == location) {
    return;
  }
  entries_.resize(index_ + 1);
  entries_.push_back(location);
  if (entries_.size() > kMaxEntries) {
    entries_.removeFirst();
  }
  index_ = entries_.size() - 1;
  emit changed();
}

std::optional<QString> NavHistory::back() {
  if (index_ < 1) {
    return std::nullopt;
  }
  --index_;
  emit changed();
  return entries_[index_];
}

std::optional<QString> NavHistory::forward() {
  if (index_ < 0 || index_ >= entries_.size() - 1) {
    return std::nullopt;
  }
  ++index_;
  emit changed();
  return entries_[index_];
}

QString NavHistory::returnLocation() const {
  return index_ < 0 ? QStringLiteral("/sessions") : entries_[index_];
}

} // namespace client::screens
#include "moc_nav_history.cpp"

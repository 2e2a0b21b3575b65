// A session's transcript as the chat's list shows it: one row per stored message, plus a last
// row for the reply while it streams in, each row carrying the QML form of its view records
// (text, thought, tool call, plan and image parts, with the gaps between activity and prose).
// The streaming row is updated in place (dataChanged), so the list keeps its delegates and its
// scroll position while a reply grows. A turn that stops without its reply stored (the server
// went away) leaves what was shown of the reply in place until the stored messages change: the
// server's history replaces it. Beside it, the rules of the list: its bottom padding under
// a floating composer and the loop that opens it at its end.
//
//   TranscriptModel model;
//   model.setMessages(state.messages());
//   model.setStreaming(state.isRunning(), state.streamingParts());
//   // QML: ListView { model: model; delegate: VaroMessageBlock { row: model } }
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "client/chat/message_view_data.h"
#include "client/core/session_state.h"
#include "client/kit/flickable_geometry.h"
#include "varo/session/v1/session.pb.h"

class QQuickWindow;

namespace client::chat {

inline constexpr double kMessageLaneWidth = 680;
inline constexpr double kMessageListPadding = 24;
inline constexpr double kMessageActivityGap = 16;
inline constexpr int kSettleMaxAttempts = 12;

// The list's bottom padding: the last message can always scroll clear of a composer of
// `bottom_inset` pixels floating over the list's bottom edge.
[[nodiscard]] double message_list_bottom_padding(double bottom_inset);

// For each part, whether a gap comes before it: exactly when it and the part before it differ in
// being an activity (a tool call or a thought).
[[nodiscard]] std::vector<bool> activity_gaps(const std::vector<MessagePartData>& parts);

// "2 / 5 done".
[[nodiscard]] QString plan_progress(const std::vector<PlanEntryData>& entries);

// The QML form of a message's parts: {type: "text"|"thought"|"toolCall"|"plan"|"image",
// gapBefore, proseAfterProse (two non-activity parts in a row), ...}: text and thought carry
// `text`, a tool call `block` (tool_call_block_map), a plan `progress` and `entries` ({text, state:
// 0 pending, 1 active, 2 completed}), an image its `source` (empty when the bytes are no picture).
[[nodiscard]] QVariantList message_parts_list(const std::vector<MessagePartData>& parts,
                                              const std::optional<QString>& working_dir);

// The parts of a message as a row of the transcript hands them to its view: the list of their
// QML forms (message_parts_list) held as one value, so that passing them from view to view never
// turns them (a long reply's whole text among them) into JavaScript values: a copy of a long
// text there starts a garbage collection on the GUI thread.
class MessageContents {
  Q_GADGET
  QML_VALUE_TYPE(messageContents)
public:
  MessageContents() = default;
  explicit MessageContents(QVariantList list) : list_(std::move(list)) {}
  [[nodiscard]] const QVariantList& list() const { return list_; }
  bool operator==(const MessageContents&) const = default;

private:
  QVariantList list_;
};

// What the copy action of a message puts on the clipboard: its text parts, a blank line apart.
[[nodiscard]] QString message_copy_text(const std::vector<MessagePartData>& parts);

// What a transcript shows instead of its list, the first that applies: the loading state while
// the session loads with nothing to show (no message, no turn running, no reply kept from one
// that stopped); the empty state when a loaded session has nothing to show; else the list.
enum class TranscriptPlaceholder { none, loading, empty };
[[nodiscard]] TranscriptPlaceholder transcript_placeholder(bool session_loading,
                                                           bool session_loaded, int rows);

// Opening a list at its end: the list's final length is known only once its items were built
// and measured, so it stays hidden while each frame jumps to the newest maximum extent, until
// the extent held still and the view sits at the end, or after 12 attempts.
class LatestSettle {
public:
  struct Step {
    std::optional<double> jump_to; // move the view to this offset
    bool reveal = false;
  };
  // One attempt with the list's current maximum extent and offset.
  Step attempt(double max_extent, double offset);
  void reset();
  [[nodiscard]] bool revealed() const { return revealed_; }
  [[nodiscard]] int attempts() const { return attempts_; }

private:
  std::optional<double> last_extent_;
  int attempts_ = 0;
  bool revealed_ = false;
};

class TranscriptModel : public QAbstractListModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroTranscriptModel)
  Q_PROPERTY(int messageCount READ messageCount NOTIFY shapeChanged)
  Q_PROPERTY(bool streaming READ streaming NOTIFY shapeChanged)
  // How many parts the reply coming in has, as last published.
  Q_PROPERTY(int streamingPartCount READ streamingPartCount NOTIFY streamingPartCountChanged)
  Q_PROPERTY(QString workingDirectory READ workingDirectory WRITE setWorkingDirectory NOTIFY
                 workingDirectoryChanged)
  // Follows a session's stored messages, its streaming reply and its working directory.
  Q_PROPERTY(
      client::core::SessionState* session READ session WRITE setSession NOTIFY sessionChanged)
  // The session's transcript_placeholder, in both layouts.
  Q_PROPERTY(bool loading READ loading NOTIFY placeholderChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY placeholderChanged)

public:
  // `streaming` marks the reply that is still coming in; `role` is "user" or "agent"; `copyText`
  // is what the message's copy action copies.
  enum Role { PartsRole = Qt::UserRole + 1, RoleRole, StreamingRole, CopyTextRole, MessageIdRole };
  using QAbstractListModel::QAbstractListModel;

  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

  // Rows both lists share stay (and so do their delegates); only what changed after them is
  // removed and inserted.
  void setMessages(const std::vector<varo::session::v1::Message>& messages);
  // A streaming row is shown while the turn runs or parts remain; its content changes in place.
  // Once neither holds, a row that showed parts stays (no longer streaming) unless the stored
  // messages changed since it last did, which is how a stored reply takes its place.
  void setStreaming(bool running, const std::vector<varo::session::v1::MessagePart>& parts);

  [[nodiscard]] int messageCount() const { return static_cast<int>(messages_.size()); }
  [[nodiscard]] bool streaming() const { return streaming_.has_value() && !held_; }
  [[nodiscard]] int streamingPartCount() const { return streamingPartCount_; }
  [[nodiscard]] QString workingDirectory() const { return workingDirectory_; }
  void setWorkingDirectory(const QString& dir);
  [[nodiscard]] core::SessionState* session() const { return session_; }
  void setSession(core::SessionState* session);
  [[nodiscard]] bool loading() const { return placeholder_ == TranscriptPlaceholder::loading; }
  [[nodiscard]] bool empty() const { return placeholder_ == TranscriptPlaceholder::empty; }

  // The view records of a row, built afresh on every call.
  [[nodiscard]] std::vector<MessagePartData> rowParts(int row) const;

signals:
  void shapeChanged();
  void streamingPartCountChanged();
  void workingDirectoryChanged();
  void sessionChanged();
  void placeholderChanged();

private:
  void updatePlaceholder();
  // The reply coming in, kept part by part with the QML form of each, so that a publish redoes
  // only the parts that changed (and a growing text only what it gained).
  struct StreamingRow {
    std::vector<StreamedPart> parts;
    std::vector<QVariantMap> maps;           // of each part's view; empty for a part without one
    QVariantList list;                       // the row's parts as the view reads them
    mutable std::optional<QString> copyText; // built when first asked for
  };
  void pullSession();
  // Takes the parts as they are now; false when none changed.
  bool updateStreaming(StreamingRow& row, const std::vector<varo::session::v1::MessagePart>& parts);
  // The row's list (and copy text) after its parts or their QML forms changed.
  static void relist(StreamingRow& row);
  [[nodiscard]] static std::vector<MessagePartData> views_of(const StreamingRow& row);
  [[nodiscard]] std::optional<QString> workingDir() const;

  QPointer<core::SessionState> session_;
  std::vector<QMetaObject::Connection> sessionConnections_;
  // The session's stored messages were read since they last changed.
  bool messagesPulled_ = false;
  std::vector<varo::session::v1::Message> messages_;
  std::vector<std::string> encoded_;
  // The last row: the reply coming in, or what was shown of one whose turn stopped (`held_`).
  std::optional<StreamingRow> streaming_;
  int streamingPartCount_ = 0;
  bool held_ = false;
  // The stored messages changed after the streaming row last did.
  bool messagesMovedSinceStream_ = false;
  QString workingDirectory_;
  TranscriptPlaceholder placeholder_ = TranscriptPlaceholder::none;
};

// The parts of one message for its view: a new list of parts changes the rows it shares with the
// old one in place (same position, same type), so a growing reply keeps its part views and only
// the changed ones update; parts of another type from some position on are replaced. A text's
// or a thought's text is not in its row's `part`: the view that shows it is handed to
// `showText` and given the text from here as it changes, without a copy in JavaScript.
class MessagePartsModel : public QAbstractListModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroMessagePartsModel)
  // A MessageContents, or the same list of QML forms as written in QML.
  Q_PROPERTY(QVariant parts READ partsValue WRITE setPartsValue NOTIFY partsChanged)
  Q_PROPERTY(int count READ count NOTIFY partsChanged)
  Q_PROPERTY(bool hasImage READ hasImage NOTIFY partsChanged)

public:
  // `part`: the QML form without its `text`; `text`: a text's or a thought's text.
  enum Role { PartRole = Qt::UserRole + 1, TypeRole, TextRole };
  using QAbstractListModel::QAbstractListModel;
  [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
  [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
  [[nodiscard]] QVariantList parts() const { return parts_; }
  void setParts(const QVariantList& parts);
  [[nodiscard]] QVariant partsValue() const { return QVariant::fromValue(MessageContents(parts_)); }
  void setPartsValue(const QVariant& parts);
  [[nodiscard]] int count() const { return static_cast<int>(parts_.size()); }
  [[nodiscard]] bool hasImage() const;
  // `view` (its `text` property) shows the text of row `row` from now on.
  Q_INVOKABLE void showText(int row, QObject* view);

signals:
  void partsChanged();

private:
  void tell(qsizetype row);

  QVariantList parts_;
  // What shows each row's text, if anything does.
  std::vector<QPointer<QObject>> textViews_;
};

// Hides a list until it settled at its end (see LatestSettle), one attempt per frame after two
// frames of waiting; a new flickable starts over.
class InitialLatestScroll : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VaroInitialLatestScrollDriver)
  // A Flickable (a ListView): its window paces the attempts; its scroll geometry is read and
  // moved through `geometry`.
  Q_PROPERTY(QQuickItem* flickable READ flickable WRITE setFlickable NOTIFY flickableChanged)
  Q_PROPERTY(client::kit::FlickableGeometry* geometry MEMBER geometry_ NOTIFY geometryChanged)
  Q_PROPERTY(bool revealed READ revealed NOTIFY revealedChanged)
  Q_PROPERTY(int attempts READ attempts NOTIFY revealedChanged)

public:
  using QObject::QObject;
  ~InitialLatestScroll() override;
  [[nodiscard]] QQuickItem* flickable() const { return flickable_; }
  void setFlickable(QQuickItem* flickable);
  [[nodiscard]] bool revealed() const { return settle_.revealed(); }
  [[nodiscard]] int attempts() const { return settle_.attempts(); }

signals:
  void flickableChanged();
  void geometryChanged();
  void revealedChanged();

private:
  void restart();
  void watchWindow(QQuickWindow* window);
  void onFrame();
  void settleOnce();

  QPointer<QQuickItem> flickable_;
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection frameConnection_;
  QMetaObject::Connection windowConnection_;
  // Waits for a list laid out at no height to get one.
  QMetaObject::Connection heightConnection_;
  LatestSettle settle_;
  QPointer<kit::FlickableGeometry> geometry_;
  int framesToWait_ = 0;
  bool active_ = false;
};

} // namespace client::chat

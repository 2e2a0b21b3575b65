// The owner of everything a chat on one agent session needs besides the session's own state:
// the composer's text and image attachments, sending, the rule that keeps the transcript at its
// latest message, and the opener of live terminal streams for terminal blocks in tool calls.
// Qt Quick has no inherited scopes, so a page makes one `SessionChatScope` and hands it (or its
// `chatScope`, what message blocks read) to the views explicitly.
//
//   SessionChatScope { id: chat; store: services.sessionStates; sessionList: services.sessionList
//                      sessionId: page.sessionId }
//   ChatComposer { scope: chat }       // text, attachments, send
//   chat.attachTranscript(geometry)    // follow-latest, over the list's VaroFlickableGeometry
//   chat.followListChanges(count, running, streamingParts)  // on every transcript change
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "client/chat/image_attachments.h"
#include "client/core/grpc_calls.h"
#include "client/core/session_list_state.h"
#include "client/core/session_state.h"
#include "client/core/session_state_store.h"
#include "client/kit/flickable_geometry.h"

namespace client::chat {

namespace spb = core::spb;

// The transcript list as the scope moves it: a ListView in the app, a scripted one in tests.
// Offsets count from the list's start; the implementation tells the scope about every scroll
// through `SessionChatScope::onScrolled`.
class TranscriptScroller {
public:
  virtual ~TranscriptScroller() = default;
  [[nodiscard]] virtual bool attached() const = 0;
  [[nodiscard]] virtual double offset() const = 0;
  [[nodiscard]] virtual double maxExtent() const = 0;
  // Shows the end: the last row's bottom, and the margin under it, at the view's bottom. The
  // list's extent is an estimate while rows past the view are unmeasured; the end is not.
  virtual void jumpToEnd() = 0;
  // Eases out (cubic) toward the end as it stands now, and lands on it as `jumpToEnd` does;
  // `done` runs when it ends, also when it was interrupted.
  virtual void animateToEnd(std::chrono::milliseconds duration, std::function<void()> done) = 0;
  // Runs `fn` once after the next frame, which it asks for.
  virtual void afterNextFrame(std::function<void()> fn) = 0;
};

// The system's image picker: the files the user chose (an empty list when nothing was), or the
// picker's failure text. The application makes one and the pages hand it to their chat scopes.
class ImagePicker : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")

public:
  using QObject::QObject;
  using Done = std::function<void(std::expected<QStringList, QString>)>;
  // Calls `done` once, later or at once.
  virtual void pickImages(Done done) = 0;
};

// Opens the live output of a terminal that a tool call runs, for this session; none while there
// is no connection to open it on.
using TerminalStreamOpener = std::function<std::optional<core::ResponseStream<spb::TerminalEvent>>(
    const QString& sessionId, const QString& terminalId)>;
// The opener over the session service's StreamTerminal call.
[[nodiscard]] TerminalStreamOpener terminalStreamsFrom(std::shared_ptr<core::SessionService> s);

// An opener that QML can hand from the page that knows the connection to the chat scope it
// makes (`SessionChatScope { terminalStreams: page.terminalStreams }`).
class TerminalStreamSource : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the page over its connection")

public:
  explicit TerminalStreamSource(TerminalStreamOpener opener, QObject* parent = nullptr)
      : QObject(parent), opener_(std::move(opener)) {}
  [[nodiscard]] const TerminalStreamOpener& opener() const { return opener_; }

private:
  TerminalStreamOpener opener_;
};

// What message blocks read of the chat around them: the session, its working folder and the
// terminal opener. `changed` is emitted only when one of them differs.
class VaroChatSessionScope : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by SessionChatScope")
  Q_PROPERTY(QString sessionId READ sessionId NOTIFY changed)
  Q_PROPERTY(QString workingDirectory READ workingDirectory NOTIFY changed)
  Q_PROPERTY(bool canOpenTerminalStreams READ canOpenTerminalStreams NOTIFY changed)

public:
  using QObject::QObject;
  [[nodiscard]] const QString& sessionId() const { return sessionId_; }
  [[nodiscard]] const QString& workingDirectory() const { return workingDirectory_; }
  [[nodiscard]] bool canOpenTerminalStreams() const { return static_cast<bool>(opener_); }
  // None without an opener: the terminal block then shows itself as unavailable.
  [[nodiscard]] std::optional<core::ResponseStream<spb::TerminalEvent>>
  openTerminalStream(const QString& terminalId) const;

  void update(QString sessionId, QString workingDirectory, TerminalStreamOpener opener,
              bool openerChanged);

signals:
  void changed();

private:
  QString sessionId_;
  QString workingDirectory_;
  TerminalStreamOpener opener_;
};

class SessionChatScope : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sessionIdChanged)
  Q_PROPERTY(client::core::SessionStateStore* store READ store WRITE setStore NOTIFY storeChanged)
  Q_PROPERTY(client::core::SessionListState* sessionList READ sessionList WRITE setSessionList
                 NOTIFY sessionListChanged)
  Q_PROPERTY(client::core::SessionState* sessionState READ sessionState NOTIFY sessionStateChanged)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QVariantList attachments READ attachmentsVariant NOTIFY attachmentsChanged)
  Q_PROPERTY(int attachmentCount READ attachmentCount NOTIFY attachmentsChanged)
  Q_PROPERTY(bool picking READ picking NOTIFY pickingChanged)
  Q_PROPERTY(bool followingLatest READ followingLatest NOTIFY followingLatestChanged)
  Q_PROPERTY(bool composerEnabled READ composerEnabled NOTIFY composerStateChanged)
  Q_PROPERTY(bool canSend READ canSend NOTIFY composerStateChanged)
  // The input's placeholder: empty leaves the composer's own.
  Q_PROPERTY(QString composerHint READ composerHint NOTIFY composerStateChanged)
  Q_PROPERTY(client::chat::VaroChatSessionScope* chatScope READ chatScope CONSTANT)
  // Where terminal blocks in tool calls get their output; none: they show it as unavailable.
  Q_PROPERTY(client::chat::TerminalStreamSource* terminalStreams READ terminalStreams WRITE
                 setTerminalStreams NOTIFY terminalStreamsChanged)
  // Where the attach button gets its images; none: the button does nothing.
  Q_PROPERTY(client::chat::ImagePicker* picker READ picker WRITE setPicker NOTIFY pickerChanged)

public:
  using Attachment = std::shared_ptr<const ComposerAttachment>;
  static constexpr double kFollowDistance = 120;
  static constexpr std::chrono::milliseconds kScrollDuration{120};
  static inline const QString kPickerFailedPrefix =
      QStringLiteral("Could not open the image picker: ");

  explicit SessionChatScope(QObject* parent = nullptr);
  ~SessionChatScope() override;

  [[nodiscard]] const QString& sessionId() const { return sessionId_; }
  void setSessionId(const QString& id);
  [[nodiscard]] core::SessionStateStore* store() const { return store_; }
  void setStore(core::SessionStateStore* store);
  [[nodiscard]] core::SessionListState* sessionList() const { return sessionList_; }
  void setSessionList(core::SessionListState* list);
  [[nodiscard]] core::SessionState* sessionState() const { return state_; }

  [[nodiscard]] const QString& text() const { return text_; }
  void setText(const QString& text);
  [[nodiscard]] const std::vector<Attachment>& attachments() const { return attachments_; }
  [[nodiscard]] std::vector<ComposerAttachment> attachmentValues() const;
  [[nodiscard]] QVariantList attachmentsVariant() const;
  [[nodiscard]] int attachmentCount() const { return static_cast<int>(attachments_.size()); }
  void setAttachments(std::vector<Attachment> list);
  [[nodiscard]] bool picking() const { return picking_; }
  [[nodiscard]] bool followingLatest() const { return following_; }
  [[nodiscard]] bool autoScrolling() const { return autoScrolling_; }
  // A session is loaded, it is not loading and no turn runs.
  [[nodiscard]] bool composerEnabled() const;
  [[nodiscard]] bool canSend() const;
  // "Ask a follow-up" once the session has messages.
  [[nodiscard]] QString composerHint() const;
  [[nodiscard]] VaroChatSessionScope* chatScope() { return &chatScope_; }

  void setScroller(TranscriptScroller* scroller);
  [[nodiscard]] ImagePicker* picker() const { return picker_; }
  void setPicker(ImagePicker* picker);
  void setTerminalStreamOpener(TerminalStreamOpener opener);
  [[nodiscard]] TerminalStreamSource* terminalStreams() const { return terminalStreams_; }
  void setTerminalStreams(TerminalStreamSource* source);

  // The transcript's list (a Flickable, through its bound geometry) becomes the list the scope
  // follows; null detaches.
  Q_INVOKABLE void attachTranscript(client::kit::FlickableGeometry* list);

  // Sends the trimmed text and the attachments; clears both once the state took the prompt.
  QCoro::Task<void> send();
  Q_INVOKABLE void requestSend();
  // Asks the picker for images and appends what it accepted.
  Q_INVOKABLE void addAttachments();
  // Only this object goes, not an equal one.
  void removeAttachment(const Attachment& attachment);
  Q_INVOKABLE void removeAttachmentAt(int index);
  Q_INVOKABLE void followListChanges(int messageCount, bool running, int streamingPartCount);
  Q_INVOKABLE void scrollToLatest(bool jump = false);
  // From the scroller: the list moved; `towardStart` when the user scrolls toward older messages.
  void onScrolled(bool towardStart);
  // From the scroller: the list's end moved (a reply grew, rows were measured) while no person
  // held the list, or while one did and has let go. While following, the list goes on to its
  // new end.
  void onExtentChanged();

signals:
  void sessionIdChanged();
  void storeChanged();
  void sessionListChanged();
  void sessionStateChanged();
  void textChanged();
  void attachmentsChanged();
  void pickingChanged();
  void followingLatestChanged();
  void composerStateChanged();
  void terminalStreamsChanged();
  void pickerChanged();

private:
  void bindSession();
  void unbindSession(bool notify = true);
  void watchFailedSend();
  void onFailedSend();
  void onPicked(std::expected<QStringList, QString> picked);
  void setPicking(bool on);
  void setFollowing(bool on);
  [[nodiscard]] bool isNearLatest() const;
  void followIfNear();
  void endAutoScroll();
  void updateChatScope(bool openerChanged);

  QString sessionId_;
  QPointer<core::SessionStateStore> store_;
  QPointer<core::SessionListState> sessionList_;
  QPointer<core::SessionState> state_;
  std::vector<QMetaObject::Connection> stateConnections_;
  QString text_;
  std::vector<Attachment> attachments_;
  bool picking_ = false;
  int recordedMessages_ = 0;
  int recordedStreamingParts_ = 0;
  bool recordedRunning_ = false;
  bool following_ = true;
  bool autoScrolling_ = false;
  // The list's end moved while the scope was moving the list there.
  bool endMovedWhileScrolling_ = false;
  int scrollToken_ = 0;
  TranscriptScroller* scroller_ = nullptr;
  std::unique_ptr<TranscriptScroller> ownedScroller_;
  QPointer<ImagePicker> picker_;
  TerminalStreamOpener opener_;
  QPointer<TerminalStreamSource> terminalStreams_;
  VaroChatSessionScope chatScope_;
};

} // namespace client::chat

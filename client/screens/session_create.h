// The forms that start a new agent or terminal session: the agent or preset, the project and its
// worktree, the new session's mode and configuration options, the prompt, and the create call
// (create, then the mode change, then the first prompt). The desktop creation page drives a
// SessionCreatePageForm, the phone creation sheet a SessionCreateSheetForm; both share
// SessionCreateForm. Navigation stays with the view (`created`).
//
//   SessionCreatePageForm form({.registry = ..., .workspaces = ..., .sessions = ...,
//                               .states = ..., .service = ...});
//   form.start(std::nullopt);            // loads agents, presets, projects, then defaults
//   form.setPromptText("fix the tests");
//   co_await form.create();              // emits created(id) on success
//
// The phone's sheet differs where a small screen asks for it: no project until the user picks
// one, no "!" shortcut (a segmented control switches), an agent session may start without a
// prompt, each listing reports its own loading and failure in its own field, the agent and preset
// stay changeable while a create runs, and worktrees read as their branch.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "client/chat/composer_controls.h"
#include "client/core/connection_scope.h"
#include "client/core/registry_state.h"
#include "client/core/services.h"
#include "client/core/session_list_state.h"
#include "client/core/session_state_store.h"
#include "client/core/workspace_state.h"

namespace client::screens {

namespace spb = varo::session::v1;

// The last segment of a path split at "/" and "\"; the whole text when there is none.
[[nodiscard]] QString pathBasename(const QString& path);
// A worktree's branch, else its commit (cut to 7 characters), else "detached".
[[nodiscard]] QString worktreeBranchLabel(const varo::workspace::v1::Worktree& worktree);
// The phone sheet's worktree label: the branch (with " (main)" for the main worktree), else the
// last segment of its path.
[[nodiscard]] QString sheetWorktreeLabel(const varo::workspace::v1::Worktree& worktree);

// The phone sheet's texts that follow its state.
struct SheetTexts {
  QString agentLabel;
  QString manageAgents;
  QString presetLabel;
  QString promptLabel;
  QString promptHint;
  QString action;
  bool operator==(const SheetTexts&) const = default;
};
// Said before a terminal starts whose program the server did not find: the program and the
// server it is missing on ("this server" when the server has no name).
[[nodiscard]] QString missingProgramText(const QString& program, const QString& host);

// The preset a form starts a terminal with until the person picks one, by the terminal switch
// and by "!" alike: the first whose program the server found (a plain shell, whose command is
// empty, always is), so that the first terminal opened runs; the first preset when none was
// found; none without presets.
[[nodiscard]] const varo::registry::v1::TerminalPreset*
preselectedPreset(const std::vector<varo::registry::v1::TerminalPreset>& presets);

[[nodiscard]] SheetTexts sheetTexts(bool terminal, bool busy, bool agentsInstalled,
                                    bool presetsListed, const QString& presetCommand);

// What both forms choose, show and send. Every property has a notify of its own, emitted when
// what it shows changed.
class SessionCreateForm : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the page's or the sheet's form")
  Q_PROPERTY(bool terminalMode READ terminalMode NOTIFY terminalModeChanged)
  Q_PROPERTY(QString promptText READ promptText WRITE setPromptText NOTIFY promptTextChanged)
  Q_PROPERTY(QString agentId READ agentIdText NOTIFY agentIdChanged)
  Q_PROPERTY(QString presetId READ presetIdText NOTIFY presetIdChanged)
  Q_PROPERTY(QVariant projectPath READ projectPathVariant NOTIFY projectPathChanged)
  Q_PROPERTY(QString shownWorktreePath READ shownWorktreePath NOTIFY shownWorktreePathChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QVariantList projectItems READ projectItems NOTIFY projectItemsChanged)
  Q_PROPERTY(bool showsWorktrees READ showsWorktrees NOTIFY showsWorktreesChanged)
  Q_PROPERTY(QVariantList worktreeItems READ worktreeItems NOTIFY worktreeItemsChanged)
  Q_PROPERTY(QVariantList agentItems READ agentItems NOTIFY agentItemsChanged)
  Q_PROPERTY(QVariantList presetItems READ presetItems NOTIFY presetItemsChanged)
  Q_PROPERTY(client::chat::ComposerControls* controls READ controls CONSTANT)
  Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY canSubmitChanged)
  Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
  // The name of the server the session would start on, for the preset warning.
  Q_PROPERTY(QString hostName READ hostName WRITE setHostName NOTIFY hostNameChanged)
  // In terminal mode, what is wrong with the chosen preset before it starts; empty when nothing.
  Q_PROPERTY(QString presetWarning READ presetWarning NOTIFY presetWarningChanged)
  // The holders of the open connection; the form starts with `begin`.
  // (An AppServices; anything else leaves the form without services.)
  Q_PROPERTY(QObject* appServices READ appServicesObject WRITE setAppServicesObject NOTIFY
                 appServicesChanged)

public:
  enum class Mode { Agent, Terminal };

  struct Services {
    core::RegistryState* registry = nullptr;
    core::WorkspaceState* workspaces = nullptr;
    core::SessionListState* sessions = nullptr;
    core::SessionStateStore* states = nullptr;
    core::SessionService* service = nullptr;
  };

  ~SessionCreateForm() override;
  void setServices(Services services);
  [[nodiscard]] core::AppServices* appServices() const { return appServices_; }
  void setAppServices(core::AppServices* services);
  [[nodiscard]] QObject* appServicesObject() const { return appServices_; }
  void setAppServicesObject(QObject* services) {
    setAppServices(qobject_cast<core::AppServices*>(services));
  }

  [[nodiscard]] Mode mode() const { return mode_; }
  [[nodiscard]] bool terminalMode() const { return mode_ == Mode::Terminal; }
  [[nodiscard]] const QString& promptText() const { return promptText_; }
  void setPromptText(const QString& text);
  [[nodiscard]] const std::optional<QString>& agentId() const { return agentId_; }
  [[nodiscard]] QString agentIdText() const { return agentId_.value_or(QString()); }
  [[nodiscard]] const std::optional<QString>& presetId() const { return presetId_; }
  [[nodiscard]] QString presetIdText() const { return presetId_.value_or(QString()); }
  [[nodiscard]] const std::optional<QString>& projectPath() const { return projectPath_; }
  [[nodiscard]] QVariant projectPathVariant() const;
  [[nodiscard]] const std::optional<QString>& worktreePath() const { return worktreePath_; }
  [[nodiscard]] bool busy() const { return busy_; }
  [[nodiscard]] const std::optional<spb::GetNewSessionDefaultsResponse>& defaults() const {
    return defaults_;
  }

  // What the form shows and sends.
  [[nodiscard]] std::optional<spb::SessionModeState> effectiveModes() const;
  [[nodiscard]] std::vector<spb::SessionConfigOption> effectiveConfigOptions() const;
  // The worktree the select shows: the chosen one, else the first listed.
  [[nodiscard]] QString shownWorktreePath() const;
  // The worktree a create sends: none for "Chats"; the one picked; else the project's folder
  // (whatever the select shows).
  [[nodiscard]] QString worktreePathToSend() const;

  [[nodiscard]] QVariantList projectItems() const;
  [[nodiscard]] bool showsWorktrees() const;
  [[nodiscard]] QVariantList worktreeItems() const;
  [[nodiscard]] QVariantList agentItems() const;
  [[nodiscard]] QVariantList presetItems() const;
  [[nodiscard]] chat::ComposerControls* controls() { return &controls_; }
  [[nodiscard]] bool canSubmit() const;
  [[nodiscard]] bool canSend() const;
  [[nodiscard]] const QString& hostName() const { return hostName_; }
  void setHostName(const QString& name);
  [[nodiscard]] QString presetWarning() const;

  Q_INVOKABLE void selectAgent(const QString& agentId);
  Q_INVOKABLE void selectPreset(const QString& presetId);
  Q_INVOKABLE void setTerminalMode(bool terminal);
  Q_INVOKABLE void selectWorkspace(const QString& path);
  Q_INVOKABLE void selectWorktree(const QString& path);
  Q_INVOKABLE void pickMode(const QString& modeId);
  Q_INVOKABLE void pickConfigValue(const QString& optionId, const QString& value);
  // A project that the add-project flow registered.
  Q_INVOKABLE void projectAdded(const QString& workspacePath);
  // Enter in the field: nothing in agent mode with an empty prompt.
  Q_INVOKABLE void submit();
  Q_INVOKABLE void requestCreate();
  QCoro::Task<void> create();

signals:
  void terminalModeChanged();
  void promptTextChanged();
  void agentIdChanged();
  void presetIdChanged();
  void projectPathChanged();
  void shownWorktreePathChanged();
  void busyChanged();
  void projectItemsChanged();
  void showsWorktreesChanged();
  void worktreeItemsChanged();
  void agentItemsChanged();
  void presetItemsChanged();
  void canSubmitChanged();
  void canSendChanged();
  void hostNameChanged();
  void presetWarningChanged();
  void appServicesChanged();
  // A create succeeded: the view goes to "/session/<id>".
  void created(const QString& sessionId);

protected:
  explicit SessionCreateForm(Services services, QObject* parent);

  // Emits the notify of every property whose value differs from the one it last notified.
  void publish();
  QCoro::Task<void> loadOptionDefaults();
  // Loads the chosen project's worktrees.
  virtual void publishProject();
  [[nodiscard]] bool listsWorktree(const QString& path) const;
  [[nodiscard]] const std::optional<QString>& createError() const { return createError_; }

  Services services_;
  std::optional<QString> agentId_;
  std::optional<QString> presetId_;
  std::optional<QString> projectPath_;
  std::optional<QString> worktreePath_;
  Mode mode_ = Mode::Agent;

private:
  // Where the two forms differ.
  [[nodiscard]] virtual bool choicesLockedWhileBusy() const = 0;
  [[nodiscard]] virtual bool promptRequired() const = 0;
  [[nodiscard]] virtual bool showsChosenWorktree(const QString& path) const = 0;
  [[nodiscard]] virtual QString worktreeLabel(const varo::workspace::v1::Worktree& w) const = 0;
  virtual void promptEdited() {}

  void followServices(Services services);
  void refreshControls();
  void setBusy(bool on);
  void setCreateError(std::optional<QString> error);

  QPointer<core::AppServices> appServices_;
  std::vector<QMetaObject::Connection> serviceConnections_;
  QString promptText_;
  QString hostName_;
  std::optional<spb::GetNewSessionDefaultsResponse> defaults_;
  std::map<QString, QString> configPicks_;
  std::optional<QString> modePick_;
  bool busy_ = false;
  std::optional<QString> createError_;
  chat::ComposerControls controls_;
  // What each property last notified, by property index.
  std::vector<std::optional<QVariant>> published_;
};

// The desktop creation page's form: the first load chooses the agent, the preset and the project
// the route asks for; "!" as the prompt switches to a shell preset; the choices stay while a
// create runs; the project being drafted is marked in the sidebar. (The base is named in full:
// QML's type registration finds a base only by its qualified name.)
class SessionCreatePageForm : public client::screens::SessionCreateForm {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
  Q_PROPERTY(QString projectPlaceholder READ projectPlaceholder NOTIFY projectPlaceholderChanged)
  Q_PROPERTY(QString agentPlaceholder READ agentPlaceholder NOTIFY agentPlaceholderChanged)
  Q_PROPERTY(QString presetPlaceholder READ presetPlaceholder NOTIFY presetPlaceholderChanged)
  Q_PROPERTY(QString hint READ hint NOTIFY hintChanged)
  Q_PROPERTY(QString leadingLabel READ leadingLabel NOTIFY leadingLabelChanged)
  Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY sendLabelChanged)
  Q_PROPERTY(int sendIcon READ sendIcon NOTIFY sendIconChanged)

public:
  explicit SessionCreatePageForm(QObject* parent = nullptr);
  explicit SessionCreatePageForm(Services services, QObject* parent = nullptr);

  // The route's "workspace" value: null for none.
  Q_INVOKABLE void begin(const QVariant& requestedProject);
  // The first load, after the current event; `requestedProject` as the route gives it.
  void start(std::optional<QString> requestedProject);
  QCoro::Task<void> loadInitialData();
  // The route named another project while the form stays on screen.
  Q_INVOKABLE void routeProjectChanged(const QVariant& path);

  [[nodiscard]] bool loading() const;
  [[nodiscard]] QString errorText() const;
  [[nodiscard]] QString projectPlaceholder() const;
  [[nodiscard]] QString agentPlaceholder() const;
  [[nodiscard]] QString presetPlaceholder() const;
  [[nodiscard]] QString hint() const;
  [[nodiscard]] QString leadingLabel() const;
  [[nodiscard]] QString sendLabel() const;
  [[nodiscard]] int sendIcon() const;

signals:
  void loadingChanged();
  void errorTextChanged();
  void projectPlaceholderChanged();
  void agentPlaceholderChanged();
  void presetPlaceholderChanged();
  void hintChanged();
  void leadingLabelChanged();
  void sendLabelChanged();
  void sendIconChanged();

private:
  [[nodiscard]] bool choicesLockedWhileBusy() const override { return true; }
  [[nodiscard]] bool promptRequired() const override { return mode_ == Mode::Agent; }
  [[nodiscard]] bool showsChosenWorktree(const QString&) const override { return true; }
  [[nodiscard]] QString worktreeLabel(const varo::workspace::v1::Worktree& w) const override;
  void promptEdited() override;
  void publishProject() override;

  std::optional<QString> requestedProject_;
};

// The phone creation sheet's form: each listing fills in its own choice as it ends and reports
// its loading and failure in its own field; values are null where a field shows none.
class SessionCreateSheetForm : public client::screens::SessionCreateForm {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant projectFieldValue READ projectFieldValue NOTIFY projectFieldValueChanged)
  Q_PROPERTY(QVariant presetFieldValue READ presetFieldValue NOTIFY presetFieldValueChanged)
  Q_PROPERTY(bool agentsLoading READ agentsLoading NOTIFY agentsLoadingChanged)
  Q_PROPERTY(QString agentsError READ agentsError NOTIFY agentsErrorChanged)
  Q_PROPERTY(bool presetsLoading READ presetsLoading NOTIFY presetsLoadingChanged)
  Q_PROPERTY(QString presetsError READ presetsError NOTIFY presetsErrorChanged)
  Q_PROPERTY(bool projectsLoading READ projectsLoading NOTIFY projectsLoadingChanged)
  Q_PROPERTY(QString projectsError READ projectsError NOTIFY projectsErrorChanged)
  Q_PROPERTY(QString createError READ createErrorText NOTIFY createErrorChanged)
  Q_PROPERTY(QVariantMap sheetTexts READ sheetTextsVariant NOTIFY sheetTextsChanged)

public:
  explicit SessionCreateSheetForm(QObject* parent = nullptr);
  explicit SessionCreateSheetForm(Services services, QObject* parent = nullptr);

  // `project` is where the sheet begins (none: the first listed project, Chats without one;
  // "": Chats).
  void start(std::optional<QString> project);
  Q_INVOKABLE void begin(const QVariant& project);

  [[nodiscard]] QVariant projectFieldValue() const;
  [[nodiscard]] QVariant presetFieldValue() const;
  [[nodiscard]] bool agentsLoading() const;
  [[nodiscard]] QString agentsError() const;
  [[nodiscard]] bool presetsLoading() const;
  [[nodiscard]] QString presetsError() const;
  [[nodiscard]] bool projectsLoading() const;
  [[nodiscard]] QString projectsError() const;
  [[nodiscard]] QString createErrorText() const { return createError().value_or(QString()); }
  [[nodiscard]] SheetTexts currentSheetTexts() const;
  [[nodiscard]] QVariantMap sheetTextsVariant() const;

signals:
  void projectFieldValueChanged();
  void presetFieldValueChanged();
  void agentsLoadingChanged();
  void agentsErrorChanged();
  void presetsLoadingChanged();
  void presetsErrorChanged();
  void projectsLoadingChanged();
  void projectsErrorChanged();
  void createErrorChanged();
  void sheetTextsChanged();

private:
  QCoro::Task<void> loadAgents();
  QCoro::Task<void> loadPresets();
  // Without a project to begin with, the first listed one as on the desktop's page (Chats when
  // there is none), once the list is in and nothing was chosen meanwhile.
  QCoro::Task<void> loadProjects();
  [[nodiscard]] bool choicesLockedWhileBusy() const override { return false; }
  [[nodiscard]] bool promptRequired() const override { return false; }
  [[nodiscard]] bool showsChosenWorktree(const QString& path) const override;
  [[nodiscard]] QString worktreeLabel(const varo::workspace::v1::Worktree& w) const override;
};

} // namespace client::screens

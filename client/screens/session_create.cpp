/*
 * Keeps the choices made while drafting a new session (agent or terminal preset, project,
 * worktree, prompt, option picks) and turns them into a create request. Setters change a field and
 * call publish(), which compares the Qt properties with what was last published and fires the
 * notify signals of those that differ; change signals from the registry and workspace states lead
 * to the same publish(). create() copies the choices, runs the request and emits created() with
 * the new id. The page and sheet subclasses differ in how they load lists, pick first choices and
 * word labels. Lists load only when registry and workspaces are both set. Coroutines hold a
 * QPointer to the form, as it can be destroyed while they wait.
 */
#include "client/screens/session_create.h"

#include <algorithm>

#include <QMetaProperty>
#include <QRegularExpression>
#include <QTimer>
#include <QVariantMap>

#include "client/core/grpc_request.h"
#include "client/core/session_groups.h"

namespace client::screens {
namespace {

constexpr int kChatsIcon = 0xE116;
constexpr int kFolderIcon = 0xE0D7;
constexpr int kBranchIcon = 0xE0E2;
constexpr int kTerminalIcon = 0xE181;
constexpr int kAgentIcon = 0xE1BB;
constexpr int kOpenTerminalIcon = 0xE13C;

// Builds one row of a choice list. The value is the id or path that the form stores when the row
// is chosen, so it must stay exact, while the label may be shortened for display.
QVariantMap item(const QString& value, const QString& label, int icon,
                 const QString& iconUrl = {}) {
  return {{QStringLiteral("value"), value},
          {QStringLiteral("label"), label},
          {QStringLiteral("icon"), icon},
          {QStringLiteral("iconUrl"), iconUrl}};
}

// Create, then the mode change, then the first prompt, in this order.
QCoro::Task<core::Result<spb::Session>>
createAgentSession(core::SessionListState* sessions, core::SessionService* service,
                   core::SessionStateStore* states, QString agent, QString project,
                   QString worktree, std::map<QString, QString> desired,
                   std::optional<QString> modePick, QString prompt) {
  // The strings and the map are by-value parameters, so they live in the coroutine frame across
  // each wait. The three pointers are used after waits too and must stay valid until the last step
  // ends.
  auto session = co_await sessions->createSession(agent, project, worktree, desired);
  // A failed creation ends here with its error, as the mode change and the prompt both need the
  // new session's id.
  if (!session) {
    co_return session;
  }
  const QString id = QString::fromStdString(session->id());
  if (modePick && service) {
    // The new session keeps the agent's own mode when this fails.
    (void)co_await service->setMode(id, *modePick);
  }
  // The outcome of sending is dropped: the session exists by now, so the caller still gets it even
  // if the first prompt did not go through.
  if (!prompt.isEmpty() && states) {
    core::SessionState* state = states->getSession(id);
    // Counts as loaded, so the first prompt can go before the session was ever opened.
    state->setSession(*session);
    (void)co_await state->sendMessage(prompt);
  }
  co_return session;
}

// Gives null without a registry, without a choice, or when the chosen id is not in the list. The
// result points into the registry's own list, so use it at once and do not keep it across a wait
// or a reload.
const core::RegistryState::TerminalPreset* selectedPreset(const core::RegistryState* registry,
                                                          const std::optional<QString>& presetId) {
  if (!registry || !presetId) {
    return nullptr;
  }
  for (const auto& p : registry->terminalPresets()) {
    if (QString::fromStdString(p.id()) == *presetId) {
      return &p;
    }
  }
  return nullptr;
}

// An empty result covers both a preset that was not found and one whose command is blank after
// trimming. The label code treats the two alike and shows a bare "$".
QString selectedPresetCommand(const core::RegistryState* registry,
                              const std::optional<QString>& presetId) {
  const auto* preset = selectedPreset(registry, presetId);
  return preset ? QString::fromStdString(preset->command()).trimmed() : QString();
}
} // namespace

// Both values go into a single arg() call, so a "%2" inside the program text is not replaced by
// the host. With program "htop" and an empty host the text is "htop is not installed on this
// server."
QString missingProgramText(const QString& program, const QString& host) {
  return QStringLiteral("%1 is not installed on %2.")
      .arg(program, host.isEmpty() ? QStringLiteral("this server") : host);
}

// Takes the first preset whose program is present. If the programs of all are missing it still
// returns the first, so null means an empty list and nothing else. For presets A (missing), B and
// C it picks B. The pointer is into the vector passed in, which must outlive its use.
const varo::registry::v1::TerminalPreset*
preselectedPreset(const std::vector<varo::registry::v1::TerminalPreset>& presets) {
  if (presets.empty()) {
    return nullptr;
  }
  const auto found =
      std::ranges::find_if(presets, [](const auto& p) { return !p.program_missing(); });
  return found != presets.end() ? &*found : &presets.front();
}

// Cuts at both slash kinds, so either path style works. Empty pieces are skipped, which makes
// "/srv/repo/" give "repo"; "/" has no pieces at all and comes back unchanged.
QString pathBasename(const QString& path) {
  const QStringList pieces =
      path.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
  return pieces.isEmpty() ? path : pieces.last();
}

// Without a branch the commit stands in, cut to 7 characters: "0123456789" becomes "0123456",
// while a commit of 7 or fewer is shown whole. With neither, the label is "detached".
QString worktreeBranchLabel(const varo::workspace::v1::Worktree& worktree) {
  if (worktree.has_branch() && !worktree.branch().empty()) {
    return QString::fromStdString(worktree.branch());
  }
  const QString commit = QString::fromStdString(worktree.commit());
  if (commit.size() > 7) {
    return commit.left(7);
  }
  return commit.isEmpty() ? QStringLiteral("detached") : commit;
}

// Only a worktree with a branch gets the " (main)" mark. Without a branch the folder name is shown
// instead, for the main worktree too.
QString sheetWorktreeLabel(const varo::workspace::v1::Worktree& worktree) {
  if (worktree.has_branch() && !worktree.branch().empty()) {
    return QString::fromStdString(worktree.branch()) +
           (worktree.is_main() ? QStringLiteral(" (main)") : QString());
  }
  return pathBasename(QString::fromStdString(worktree.worktree_path()));
}

// Depends on its arguments alone. In terminal mode the command decides what the typed text means:
// for "htop" the label is "$ htop" and the text is a prompt for it, while for an empty command the
// label is "$" and the text is itself the command. In agent mode the command is ignored.
SheetTexts sheetTexts(bool terminal, bool busy, bool agentsInstalled, bool presetsListed,
                      const QString& presetCommand) {
  SheetTexts t;
  t.agentLabel =
      agentsInstalled ? QStringLiteral("Agent") : QStringLiteral("Agent (none installed)");
  t.manageAgents =
      agentsInstalled ? QStringLiteral("Manage agents") : QStringLiteral("Install an agent");
  t.presetLabel = presetsListed ? QStringLiteral("Preset") : QStringLiteral("Preset (none)");
  if (terminal) {
    t.promptLabel =
        presetCommand.isEmpty() ? QStringLiteral("$") : QStringLiteral("$ ") + presetCommand;
    t.promptHint = presetCommand.isEmpty() ? QStringLiteral("Command (optional)")
                                           : QStringLiteral("Prompt (optional)");
    t.action = busy ? QStringLiteral("Opening") : QStringLiteral("Open Terminal");
  } else {
    t.promptLabel = QStringLiteral("Prompt");
    t.promptHint = QStringLiteral("Sent as the first message (optional)");
    t.action = busy ? QStringLiteral("Starting") : QStringLiteral("Start Session");
  }
  return t;
}

// Nothing is published here: some getters call the subclass's overrides, not made yet.
SessionCreateForm::SessionCreateForm(Services services, QObject* parent) : QObject(parent) {
  followServices(services);
  refreshControls();
}

SessionCreateForm::~SessionCreateForm() = default;

// metaObject() is virtual, so on a finished object the loop also covers properties declared by the
// subclass. The first call fires each notify signal, as nothing is stored yet. A property without
// a notify signal is skipped and its slot stays empty. Any method that changes a field behind a
// property must end up here, or the change stays unseen.
void SessionCreateForm::publish() {
  const QMetaObject* meta = metaObject();
  // QObject's own properties are left out. It declares one, objectName, so first is 1 and property
  // 1 is kept in slot 0.
  const int first = QObject::staticMetaObject.propertyCount();
  // The count is fixed for a given class, so a nested publish() from a notify handler resizes to
  // the same size and the slots stay where they are.
  published_.resize(static_cast<std::size_t>(meta->propertyCount() - first));
  for (int i = first; i < meta->propertyCount(); ++i) {
    const QMetaProperty property = meta->property(i);
    if (!property.hasNotifySignal()) {
      continue;
    }
    QVariant now = property.read(this);
    auto& last = published_[static_cast<std::size_t>(i - first)];
    // Stored before the notify goes out, as a handler may change the form again.
    if (!last || *last != now) {
      last = std::move(now);
      property.notifySignal().invoke(this);
    }
  }
}

void SessionCreateForm::setServices(Services services) {
  followServices(services);
  publish();
}

// Old connections are cut before new ones are made, so a replaced service no longer triggers
// publish() and a repeated call does not connect twice. This does not publish by itself, which is
// what lets the constructor use it.
void SessionCreateForm::followServices(Services services) {
  for (const auto& c : serviceConnections_) {
    disconnect(c);
  }
  serviceConnections_.clear();
  services_ = services;
  // Generic because the senders are of different classes. Each signal leads to a full publish(),
  // whose comparison keeps unchanged properties quiet.
  auto follow = [this](auto* sender, auto signal) {
    serviceConnections_.push_back(connect(sender, signal, this, &SessionCreateForm::publish));
  };
  if (auto* r = services_.registry) {
    follow(r, &core::RegistryState::agentsChanged);
    follow(r, &core::RegistryState::loadingChanged);
    follow(r, &core::RegistryState::errorChanged);
    follow(r, &core::RegistryState::fetchFailureChanged);
    follow(r, &core::RegistryState::terminalPresetsChanged);
    follow(r, &core::RegistryState::presetsLoadingChanged);
    follow(r, &core::RegistryState::presetsErrorChanged);
  }
  if (auto* w = services_.workspaces) {
    follow(w, &core::WorkspaceState::workspacesChanged);
    follow(w, &core::WorkspaceState::loadingChanged);
    follow(w, &core::WorkspaceState::errorChanged);
    follow(w, &core::WorkspaceState::worktreesChanged);
  }
}

// Services are looked up only when the app pointer changes; passing the same one again does
// nothing. A null app, or one without an open connection scope, sets all services to null, and the
// form then offers little more than the Chats row.
void SessionCreateForm::setAppServices(core::AppServices* app) {
  if (appServices_ == app) {
    return;
  }
  appServices_ = app;
  Services next;
  if (app && app->hasOpenConnectionScope()) {
    auto* scope = app->scope();
    // A lookup that failed becomes a null pointer, so one absent service turns off only the parts
    // that test for it and the rest stay usable.
    auto pick = [](auto result) { return result ? *result : nullptr; };
    next = {.registry = pick(scope->registryState()),
            .workspaces = pick(scope->workspaceState()),
            .sessions = pick(scope->sessionListState()),
            .states = pick(scope->sessionStateStore()),
            .service = pick(scope->sessionService())};
  }
  setServices(next);
}

// Asks for the modes and config options that a new session of the chosen agent would start with.
// selectAgent() starts it without waiting, so several calls may be under way at once.
QCoro::Task<void> SessionCreateForm::loadOptionDefaults() {
  if (!agentId_ || !services_.service) {
    co_return;
  }
  QPointer<SessionCreateForm> self(this);
  // Copied so it can be compared after the wait. If A is chosen and then B before A's answer
  // arrives, agentId_ is B by then and A's answer is dropped.
  const QString asked = *agentId_;
  auto answer =
      co_await services_.service->getNewSessionDefaults(asked, projectPath_.value_or(QString()));
  // Only the answer for the agent still chosen counts; a failure leaves the form without them.
  if (!self || self->agentId_ != asked || !answer) {
    co_return;
  }
  // Picks are left alone here, so one made while the answer was on its way is laid over the new
  // defaults by effectiveModes() and effectiveConfigOptions().
  self->defaults_ = std::move(*answer);
  self->refreshControls();
  self->publish();
}

// The hook runs after publish() and may call this method again with another text, as the page form
// does for "!". The equality test above stops a call that would change nothing.
void SessionCreateForm::setPromptText(const QString& text) {
  if (promptText_ == text) {
    return;
  }
  promptText_ = text;
  publish();
  promptEdited();
}

// An invalid variant means no project was chosen yet, while an empty string is the Chats choice.
// Callers must keep the two apart.
QVariant SessionCreateForm::projectPathVariant() const {
  return projectPath_ ? QVariant(*projectPath_) : QVariant();
}

// Works on a copy, so defaults_ keeps the answer as it came and dropping the pick brings the
// original mode back. Until defaults arrive there is no mode state, even if a mode was picked.
std::optional<spb::SessionModeState> SessionCreateForm::effectiveModes() const {
  if (!defaults_ || !defaults_->has_modes()) {
    return std::nullopt;
  }
  spb::SessionModeState modes = defaults_->modes();
  if (modePick_) {
    modes.set_current_mode_id(modePick_->toStdString());
  }
  return modes;
}

// Same layering for options: one with current value "a" and a pick "b" comes back with "b", and
// defaults_ is untouched. A pick for an option the defaults do not list has no effect. create()
// builds its request from this list, so what is shown is also what is sent.
std::vector<spb::SessionConfigOption> SessionCreateForm::effectiveConfigOptions() const {
  std::vector<spb::SessionConfigOption> out;
  if (!defaults_) {
    return out;
  }
  for (auto option : defaults_->config_options()) {
    if (auto it = configPicks_.find(QString::fromStdString(option.id()));
        it != configPicks_.end()) {
      option.set_current_value(it->second.toStdString());
    }
    out.push_back(std::move(option));
  }
  return out;
}

// True only for a non-empty project that is among the registered workspaces, with at least one
// worktree listed. A true result also proves that services_.workspaces is set, which callers rely
// on.
bool SessionCreateForm::showsWorktrees() const {
  if (!projectPath_ || projectPath_->isEmpty() || !services_.workspaces ||
      services_.workspaces->worktrees().empty()) {
    return false;
  }
  for (const auto& w : services_.workspaces->workspaces()) {
    if (QString::fromStdString(w.workspace_path()) == *projectPath_) {
      return true;
    }
  }
  return false;
}

// Uses services_.workspaces without a null test, so call it only after showsWorktrees() has
// returned true.
bool SessionCreateForm::listsWorktree(const QString& path) const {
  for (const auto& w : services_.workspaces->worktrees()) {
    if (QString::fromStdString(w.worktree_path()) == path) {
      return true;
    }
  }
  return false;
}

// The chosen worktree if it still counts as shown, else the first listed one, else empty. This is
// for display; worktreePathToSend() falls back differently.
QString SessionCreateForm::shownWorktreePath() const {
  if (worktreePath_ && showsChosenWorktree(*worktreePath_)) {
    return *worktreePath_;
  }
  if (!showsWorktrees()) {
    return {};
  }
  return QString::fromStdString(services_.workspaces->worktrees().front().worktree_path());
}

// Take registered project "/repo/app" with nothing picked and "/repo" listed first:
// shownWorktreePath() gives "/repo", but this gives "/repo/app". For Chats, or with no project,
// the result is empty.
QString SessionCreateForm::worktreePathToSend() const {
  if (!projectPath_ || projectPath_->isEmpty()) {
    return {};
  }
  // With none picked the session starts in the project's own folder: the first listed worktree
  // is the repository's, which for a project registered at a subfolder is another folder.
  return worktreePath_ && showsChosenWorktree(*worktreePath_) ? *worktreePath_ : *projectPath_;
}

// The Chats row is added even without a workspace service, so the list has at least one row. Its
// empty value becomes an empty projectPath_, which means a session without a project.
QVariantList SessionCreateForm::projectItems() const {
  QVariantList items;
  if (services_.workspaces) {
    for (const auto& w : services_.workspaces->workspaces()) {
      const QString path = QString::fromStdString(w.workspace_path());
      items << item(path, w.name().empty() ? pathBasename(path) : QString::fromStdString(w.name()),
                    kFolderIcon);
    }
  }
  items << item(QString(), QStringLiteral("Chats"), kChatsIcon);
  return items;
}

// The rows take their text from worktreeLabel(), which the page and the sheet word differently.
QVariantList SessionCreateForm::worktreeItems() const {
  QVariantList items;
  if (!showsWorktrees()) {
    return items;
  }
  for (const auto& w : services_.workspaces->worktrees()) {
    items << item(QString::fromStdString(w.worktree_path()), worktreeLabel(w), kBranchIcon);
  }
  return items;
}

QVariantList SessionCreateForm::agentItems() const {
  QVariantList items;
  if (!services_.registry) {
    return items;
  }
  for (const auto& a : services_.registry->installedAgents()) {
    items << item(QString::fromStdString(a.id()),
                  a.name().empty() ? QString::fromStdString(a.id())
                                   : QString::fromStdString(a.name()),
                  kAgentIcon, a.has_icon() ? QString::fromStdString(a.icon()) : QString());
  }
  return items;
}

QVariantList SessionCreateForm::presetItems() const {
  QVariantList items;
  if (services_.registry) {
    for (const auto& p : services_.registry->terminalPresets()) {
      items << item(QString::fromStdString(p.id()), QString::fromStdString(p.name()),
                    kTerminalIcon);
    }
  }
  return items;
}

// An empty project path passes, as that is the Chats choice; only a missing one blocks. The busy
// test keeps a second request from starting while one runs.
bool SessionCreateForm::canSubmit() const {
  if (busy_ || !projectPath_) {
    return false;
  }
  return mode_ == Mode::Terminal ? presetId_.has_value() : agentId_.has_value();
}

void SessionCreateForm::setHostName(const QString& name) {
  hostName_ = name;
  publish();
}

// Only a warning: canSubmit() does not look at program_missing, so a preset with a missing program
// can still be opened.
QString SessionCreateForm::presetWarning() const {
  if (mode_ != Mode::Terminal) {
    return {};
  }
  const auto* preset = selectedPreset(services_.registry, presetId_);
  if (!preset || !preset->program_missing()) {
    return {};
  }
  return missingProgramText(QString::fromStdString(preset->command()).trimmed(), hostName_);
}

// Adds the prompt rule on top of canSubmit(): where promptRequired() holds, text made of blanks
// alone does not count.
bool SessionCreateForm::canSend() const {
  return canSubmit() && (!promptRequired() || !promptText_.trimmed().isEmpty());
}

// Defaults and picks belong to the previous agent, so they go before the controls are rebuilt. The
// controls are therefore empty until loadOptionDefaults() brings the new agent's options.
void SessionCreateForm::selectAgent(const QString& agentId) {
  if (busy_ && choicesLockedWhileBusy()) {
    return;
  }
  agentId_ = agentId;
  defaults_.reset();
  configPicks_.clear();
  modePick_.reset();
  refreshControls();
  publish();
  // The task is not awaited; QCoro starts it at once and it runs on by itself, so selectAgent()
  // returns before the options are there.
  loadOptionDefaults();
}

void SessionCreateForm::selectPreset(const QString& presetId) {
  if (busy_ && choicesLockedWhileBusy()) {
    return;
  }
  presetId_ = presetId;
  publish();
}

// The agent, its defaults and its picks are kept while in terminal mode, so switching back shows
// them again. The controls must be rebuilt here because terminal mode empties them.
void SessionCreateForm::setTerminalMode(bool terminal) {
  const Mode next = terminal ? Mode::Terminal : Mode::Agent;
  if (mode_ != next) {
    mode_ = next;
    refreshControls();
    publish();
  }
}

// The worktree choice belongs to the old project and is dropped, even when the same path is
// selected again. publishProject() then loads the worktrees of the new one.
void SessionCreateForm::selectWorkspace(const QString& path) {
  projectPath_ = path;
  worktreePath_.reset();
  publish();
  publishProject();
}

void SessionCreateForm::projectAdded(const QString& workspacePath) {
  selectWorkspace(workspacePath);
}

void SessionCreateForm::publishProject() {
  if (projectPath_ && !projectPath_->isEmpty() && services_.workspaces) {
    services_.workspaces->loadWorktrees(*projectPath_);
  }
}

void SessionCreateForm::selectWorktree(const QString& path) {
  worktreePath_ = path;
  publish();
}

// Stores the pick only. It reaches the session after creation, through the separate setMode() call
// in createAgentSession().
void SessionCreateForm::pickMode(const QString& modeId) {
  modePick_ = modeId;
  refreshControls();
  publish();
}

void SessionCreateForm::pickConfigValue(const QString& optionId, const QString& value) {
  configPicks_[optionId] = value;
  refreshControls();
  publish();
}

// Hands the controls a fresh source, so it must run after each change to the mode, defaults, picks
// or busy state. The callbacks hold a QPointer and do nothing once the form is gone. In terminal
// mode the source is emptied, as a preset has no agent options.
void SessionCreateForm::refreshControls() {
  if (mode_ == Mode::Terminal) {
    controls_.setSource({}, std::nullopt, {}, {});
    return;
  }
  QPointer<SessionCreateForm> self(this);
  controls_.setEnabled(!busy_);
  controls_.setSource(
      effectiveConfigOptions(), effectiveModes(),
      [self](const QString& id, const QString& value) {
        if (self) {
          self->pickConfigValue(id, value);
        }
      },
      [self](const QString& id) {
        if (self) {
          self->pickMode(id);
        }
      });
}

void SessionCreateForm::setBusy(bool on) {
  if (busy_ != on) {
    busy_ = on;
    refreshControls();
    publish();
  }
}

void SessionCreateForm::setCreateError(std::optional<QString> error) {
  if (createError_ != error) {
    createError_ = std::move(error);
    publish();
  }
}

// In agent mode this demands a prompt whatever promptRequired() says. requestCreate() goes by
// canSend() instead, so there a subclass may let an agent session start without one.
void SessionCreateForm::submit() {
  if (!canSubmit() || (mode_ == Mode::Agent && promptText_.trimmed().isEmpty())) {
    return;
  }
  create();
}

void SessionCreateForm::requestCreate() {
  if (canSend()) {
    create();
  }
}

// All choices are copied before the first wait, so edits made while the request runs do not alter
// it. The request lambdas capture those copies and service pointers but not the form, which may be
// destroyed meanwhile; only the callbacks reach back to it, through self.
QCoro::Task<void> SessionCreateForm::create() {
  if (!projectPath_ || busy_ || !services_.sessions) {
    co_return;
  }
  QPointer<SessionCreateForm> self(this);
  const QString project = *projectPath_;
  const QString worktree = worktreePathToSend();
  const QString prompt = promptText_.trimmed();
  const auto setError = [self](std::optional<QString> e) {
    if (self) {
      self->setCreateError(std::move(e));
    }
  };
  const core::RunGrpcRequestOptions options{.setLoading = [self](bool on) {
    if (self) {
      self->setBusy(on);
    }
  }};
  core::SessionListState* sessions = services_.sessions;

  if (mode_ == Mode::Terminal) {
    if (!presetId_) {
      co_return;
    }
    const QString preset = *presetId_;
    // A prompt of blanks was trimmed to nothing and is passed as no input at all, not as an empty
    // string.
    const std::optional<QString> input =
        prompt.isEmpty() ? std::nullopt : std::optional<QString>(prompt);
    std::function<QCoro::Task<core::Result<spb::Session>>()> request = [sessions, preset, project,
                                                                        worktree, input] {
      return sessions->createTerminalSession(preset, project, worktree, input);
    };
    auto running = core::runGrpcRequest<spb::Session>(std::move(request), setError, options);
    auto made = co_await std::move(running);
    // Two layers are checked: whether a result came back, and whether it holds a session. If the
    // form is gone no signal is sent, though the session may have been created.
    if (self && made && *made) {
      emit self->created(QString::fromStdString((*made)->id()));
    }
    co_return;
  }

  if (!agentId_) {
    co_return;
  }
  const QString agent = *agentId_;
  std::map<QString, QString> desired;
  // Sends the values in effect, defaults as well as picks, and leaves out blank ones. Options
  // a="x" and b="" with no picks give just a="x".
  for (const auto& option : effectiveConfigOptions()) {
    if (!option.current_value().empty()) {
      desired[QString::fromStdString(option.id())] = QString::fromStdString(option.current_value());
    }
  }
  // Only an explicit pick is passed on. Without one setMode() is not called, even though the
  // defaults name a current mode.
  const std::optional<QString> modePick = modePick_;
  core::SessionService* service = services_.service;
  core::SessionStateStore* states = services_.states;
  // Creation, mode change and first prompt go in as one request, so they share one loading
  // callback and one error callback.
  std::function<QCoro::Task<core::Result<spb::Session>>()> request =
      [sessions, service, states, agent, project, worktree, desired, modePick, prompt] {
        return createAgentSession(sessions, service, states, agent, project, worktree, desired,
                                  modePick, prompt);
      };
  auto running = core::runGrpcRequest<spb::Session>(std::move(request), setError, options);
  auto made = co_await std::move(running);
  if (self && made && *made) {
    emit self->created(QString::fromStdString((*made)->id()));
  }
}

SessionCreatePageForm::SessionCreatePageForm(QObject* parent)
    : SessionCreatePageForm(Services{}, parent) {}

SessionCreatePageForm::SessionCreatePageForm(Services services, QObject* parent)
    : SessionCreateForm(services, parent) {}

// A null or invalid variant means that no project was asked for, whereas an empty text asks for
// Chats. loadInitialData() depends on that difference.
void SessionCreatePageForm::begin(const QVariant& requestedProject) {
  start(requestedProject.isNull() || !requestedProject.isValid()
            ? std::nullopt
            : std::optional<QString>(requestedProject.toString()));
}

// Loading waits for the next turn of the event loop, and the services are read only then, so
// services set right after this call are still used.
void SessionCreatePageForm::start(std::optional<QString> requestedProject) {
  requestedProject_ = std::move(requestedProject);
  QPointer<SessionCreatePageForm> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) {
      self->loadInitialData();
    }
  });
}

// Fills in the first choices once all three lists are in. The user may have chosen something
// during the wait, so each field is set only if it is still empty.
QCoro::Task<void> SessionCreatePageForm::loadInitialData() {
  QPointer<SessionCreatePageForm> self(this);
  core::RegistryState* registry = services_.registry;
  core::WorkspaceState* workspaces = services_.workspaces;
  if (!registry || !workspaces) {
    co_return;
  }
  // All three run together; each reports its own failure and ends normally.
  auto agents = registry->loadAgents();
  auto presets = registry->loadTerminalPresets();
  auto projects = workspaces->loadWorkspaces();
  (void)co_await std::move(agents);
  (void)co_await std::move(presets);
  (void)co_await std::move(projects);
  if (!self) {
    co_return;
  }
  if (!agentId_) {
    const auto installed = registry->installedAgents();
    if (!installed.empty()) {
      agentId_ = QString::fromStdString(installed.front().id());
    }
  }
  if (const auto* preset = preselectedPreset(registry->terminalPresets()); !presetId_ && preset) {
    presetId_ = QString::fromStdString(preset->id());
  }
  // With projects "/a" and "/b": a request for "/b" gives "/b", an empty request gives Chats, and
  // an unknown "/x" or no request gives "/a". With no projects the result is Chats.
  if (!projectPath_) {
    const auto& list = workspaces->workspaces();
    if (requestedProject_ && requestedProject_->isEmpty()) {
      projectPath_ = QString();
    } else {
      projectPath_ =
          list.empty() ? QString() : QString::fromStdString(list.front().workspace_path());
      for (const auto& w : list) {
        if (requestedProject_ && QString::fromStdString(w.workspace_path()) == *requestedProject_) {
          projectPath_ = QString::fromStdString(w.workspace_path());
          break;
        }
      }
    }
  }
  publish();
  // Needed because projectPath_ was set directly and not through selectWorkspace(), so its
  // worktrees have not been asked for yet.
  publishProject();
  co_await loadOptionDefaults();
}

// A path equal to the current one is ignored, as selecting it again would throw away the chosen
// worktree.
void SessionCreatePageForm::routeProjectChanged(const QVariant& path) {
  if (path.isNull() || !path.isValid()) {
    return;
  }
  const QString next = path.toString();
  if (projectPath_ != next) {
    selectWorkspace(next);
  }
}

// Typing a lone "!" in agent mode switches to a terminal; longer text such as "!ls" set in one go
// does not. It replaces an earlier preset choice. Without presets the "!" stays as ordinary text.
void SessionCreatePageForm::promptEdited() {
  if (mode_ != Mode::Agent || promptText() != u"!" || !services_.registry) {
    return;
  }
  const auto* chosen = preselectedPreset(services_.registry->terminalPresets());
  if (chosen == nullptr) {
    return;
  }
  // The preset is set before the mode so that one publish() shows both. Clearing the text comes
  // last: it calls this hook again, which returns at once as the mode is now terminal.
  presetId_ = QString::fromStdString(chosen->id());
  setTerminalMode(true);
  setPromptText({});
}

void SessionCreatePageForm::publishProject() {
  // The sidebar marks the project being drafted.
  core::creationWorkspacePath().set(projectPath_);
  SessionCreateForm::publishProject();
}

// The folder name identifies the worktree here, so "/w/fix-1" shows as "fix-1". Branch or commit
// is used only when the path yields no name.
QString SessionCreatePageForm::worktreeLabel(const varo::workspace::v1::Worktree& w) const {
  const QString label = w.is_main() ? QStringLiteral("main")
                                    : pathBasename(QString::fromStdString(w.worktree_path()));
  return label.isEmpty() ? worktreeBranchLabel(w) : label;
}

// Counts only while there is nothing to show, so reloading a list that already has entries does
// not bring the loading state back.
bool SessionCreatePageForm::loading() const {
  const bool agents =
      services_.registry && services_.registry->loading() && services_.registry->agents().empty();
  const bool projects = services_.workspaces && services_.workspaces->loading() &&
                        services_.workspaces->workspaces().empty();
  return agents || projects;
}

// The first match wins: the error of the last create attempt, then the projects, then the
// registry.
QString SessionCreatePageForm::errorText() const {
  if (createError()) {
    return *createError();
  }
  if (services_.workspaces && services_.workspaces->error()) {
    return *services_.workspaces->error();
  }
  if (services_.registry && services_.registry->error()) {
    return *services_.registry->error();
  }
  // With nothing installed, "No agents installed" alone would hide that the list could not be
  // fetched at all.
  if (services_.registry && services_.registry->installedAgents().empty()) {
    return services_.registry->fetchFailure();
  }
  return {};
}

QString SessionCreatePageForm::projectPlaceholder() const {
  return services_.workspaces && !services_.workspaces->workspaces().empty()
             ? QStringLiteral("Project")
             : QStringLiteral("Add a project");
}

QString SessionCreatePageForm::agentPlaceholder() const {
  return services_.registry && !services_.registry->installedAgents().empty()
             ? QStringLiteral("Agent")
             : QStringLiteral("No agents installed");
}

QString SessionCreatePageForm::presetPlaceholder() const {
  return services_.registry && !services_.registry->terminalPresets().empty()
             ? QStringLiteral("Preset")
             : QStringLiteral("No presets");
}

QString SessionCreatePageForm::hint() const {
  if (mode_ == Mode::Agent) {
    return {};
  }
  return selectedPresetCommand(services_.registry, presetId_).isEmpty()
             ? QStringLiteral("Run a command, or leave empty for a shell")
             : QStringLiteral("Optional prompt, appended as the last argument");
}

QString SessionCreatePageForm::leadingLabel() const {
  if (mode_ == Mode::Agent) {
    return {};
  }
  const QString command = selectedPresetCommand(services_.registry, presetId_);
  return command.isEmpty() ? QStringLiteral("$") : QStringLiteral("$ ") + command;
}

QString SessionCreatePageForm::sendLabel() const {
  if (mode_ == Mode::Terminal) {
    return busy() ? QStringLiteral("Opening terminal") : QStringLiteral("Open terminal");
  }
  return busy() ? QStringLiteral("Starting session") : QStringLiteral("Start session");
}

int SessionCreatePageForm::sendIcon() const {
  return mode_ == Mode::Terminal ? kOpenTerminalIcon : 0;
}

SessionCreateSheetForm::SessionCreateSheetForm(QObject* parent)
    : SessionCreateSheetForm(Services{}, parent) {}

SessionCreateSheetForm::SessionCreateSheetForm(Services services, QObject* parent)
    : SessionCreateForm(services, parent) {}

void SessionCreateSheetForm::begin(const QVariant& project) {
  start(project.isNull() || !project.isValid() ? std::nullopt
                                               : std::optional<QString>(project.toString()));
}

// Loading starts at once, so the services must be set before this call. The project is taken as
// given, unchecked; projectFieldValue() stays invalid until the project shows up in the list.
// Agent and preset choices from an earlier start are kept.
void SessionCreateSheetForm::start(std::optional<QString> project) {
  projectPath_ = std::move(project);
  worktreePath_.reset();
  publish();
  if (!services_.registry || !services_.workspaces) {
    return;
  }
  // Side by side; each listing fills in its own choice when it ends.
  loadAgents();
  loadPresets();
  loadProjects();
  if (projectPath_ && !projectPath_->isEmpty()) {
    services_.workspaces->loadWorktrees(*projectPath_);
  }
}

QCoro::Task<void> SessionCreateSheetForm::loadProjects() {
  QPointer<SessionCreateSheetForm> self(this);
  core::WorkspaceState* workspaces = services_.workspaces;
  auto loading = workspaces->loadWorkspaces();
  (void)co_await std::move(loading);
  // A project given to start() or picked during the wait wins. Otherwise the first listed one is
  // selected, or Chats if there is none, and selectWorkspace() also loads its worktrees.
  if (!self || self->projectPath_) {
    co_return;
  }
  const auto& list = workspaces->workspaces();
  self->selectWorkspace(list.empty() ? QString()
                                     : QString::fromStdString(list.front().workspace_path()));
}

QCoro::Task<void> SessionCreateSheetForm::loadAgents() {
  QPointer<SessionCreateSheetForm> self(this);
  core::RegistryState* registry = services_.registry;
  auto loading = registry->loadAgents();
  (void)co_await std::move(loading);
  // An agent chosen during the wait is kept; selectAgent() has already asked for its defaults, so
  // nothing is left to do.
  if (!self || self->agentId_) {
    co_return;
  }
  const auto installed = registry->installedAgents();
  if (installed.empty()) {
    co_return;
  }
  self->agentId_ = QString::fromStdString(installed.front().id());
  self->publish();
  co_await self->loadOptionDefaults();
}

QCoro::Task<void> SessionCreateSheetForm::loadPresets() {
  QPointer<SessionCreateSheetForm> self(this);
  core::RegistryState* registry = services_.registry;
  auto loading = registry->loadTerminalPresets();
  (void)co_await std::move(loading);
  if (!self || self->presetId_) {
    co_return;
  }
  const auto* preset = preselectedPreset(registry->terminalPresets());
  if (preset == nullptr) {
    co_return;
  }
  self->presetId_ = QString::fromStdString(preset->id());
  self->publish();
}

// The order matters: showsWorktrees() guards the pointer that listsWorktree() uses. A chosen
// worktree that is not in the current list counts as not chosen.
bool SessionCreateSheetForm::showsChosenWorktree(const QString& path) const {
  return showsWorktrees() && listsWorktree(path);
}

QString SessionCreateSheetForm::worktreeLabel(const varo::workspace::v1::Worktree& w) const {
  return sheetWorktreeLabel(w);
}

// Returns a path only if projectItems() has a row for it, an empty string for the Chats row, and
// an invalid value otherwise, so the field does not name a project missing from its list.
QVariant SessionCreateSheetForm::projectFieldValue() const {
  if (!projectPath_) {
    return {};
  }
  if (projectPath_->isEmpty()) {
    return QString();
  }
  if (services_.workspaces) {
    for (const auto& w : services_.workspaces->workspaces()) {
      if (QString::fromStdString(w.workspace_path()) == *projectPath_) {
        return *projectPath_;
      }
    }
  }
  return {};
}

QVariant SessionCreateSheetForm::presetFieldValue() const {
  if (presetId_ && services_.registry) {
    for (const auto& p : services_.registry->terminalPresets()) {
      if (QString::fromStdString(p.id()) == *presetId_) {
        return *presetId_;
      }
    }
  }
  return {};
}

bool SessionCreateSheetForm::agentsLoading() const {
  return services_.registry && services_.registry->loading() &&
         services_.registry->installedAgents().empty();
}

// The error is shown only while no installed agent is listed; once there are some, a failed reload
// stays out of sight. The preset and project versions below follow the same rule with their own
// lists.
QString SessionCreateSheetForm::agentsError() const {
  const auto* r = services_.registry;
  return r && r->error() && r->installedAgents().empty() ? *r->error() : QString();
}

bool SessionCreateSheetForm::presetsLoading() const {
  return services_.registry && services_.registry->presetsLoading() &&
         services_.registry->terminalPresets().empty();
}

QString SessionCreateSheetForm::presetsError() const {
  const auto* r = services_.registry;
  return r && r->presetsError() && r->terminalPresets().empty() ? *r->presetsError() : QString();
}

bool SessionCreateSheetForm::projectsLoading() const {
  return services_.workspaces && services_.workspaces->loading() &&
         services_.workspaces->workspaces().empty();
}

QString SessionCreateSheetForm::projectsError() const {
  const auto* w = services_.workspaces;
  return w && w->error() && w->workspaces().empty() ? *w->error() : QString();
}

// A missing registry reads as no agents and no presets, so the texts then offer to install an
// agent.
SheetTexts SessionCreateSheetForm::currentSheetTexts() const {
  const auto* r = services_.registry;
  return sheetTexts(mode_ == Mode::Terminal, busy(), r && !r->installedAgents().empty(),
                    r && !r->terminalPresets().empty(), selectedPresetCommand(r, presetId_));
}

// The keys repeat the field names of SheetTexts by hand, so a new field must be added here as well
// to reach readers of the map.
QVariantMap SessionCreateSheetForm::sheetTextsVariant() const {
  const auto t = currentSheetTexts();
  return {{QStringLiteral("agentLabel"), t.agentLabel},
          {QStringLiteral("manageAgents"), t.manageAgents},
          {QStringLiteral("presetLabel"), t.presetLabel},
          {QStringLiteral("promptLabel"), t.promptLabel},
          {QStringLiteral("promptHint"), t.promptHint},
          {QStringLiteral("action"), t.action}};
}

} // namespace client::screens
#include "moc_session_create.cpp"

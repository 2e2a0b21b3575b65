// Every holder of the client core as a view binds to it: its properties are readable from QML and
// follow the server, and each holder's operations start from QML and end with their own signals.
// `app` (the application's objects), `sidecar` (a desktop server service that never starts a
// process) and `pairingUrl` (of the demo server the test started) come from the test's main.
import QtQuick
import QtTest

Item {
    id: root
    width: 100
    height: 100
    visible: true

    // What a connection screen binds to.
    QtObject {
        id: storeView
        property bool connecting: app.store.connecting
        property string error: app.store.error
        property bool connected: app.store.connected
        property string activeServerName: app.store.activeServerName
        property var activeServer: app.store.activeServer
        property var history: app.store.history
        property bool reconnecting: app.store.reconnecting
        property bool bootstrapping: app.store.bootstrapping
        property int reconnectGeneration: app.store.reconnectGeneration
        property string pendingLinkName: app.store.pendingLinkName
        property var pendingLinks: app.store.pendingLinks
        property bool hasOpenConnectionScope: app.hasOpenConnectionScope
        property bool startRequested: sidecar.startRequested
        property bool bundledStartDisabled: sidecar.bundledStartDisabled
    }

    // What the lists of the open connection bind to; null while no connection is open.
    QtObject {
        id: scopeView
        property var sessions: app.sessionList ? app.sessionList.sessions : null
        property bool sessionsLoading: app.sessionList ? app.sessionList.isLoading : false
        property string sessionsError: app.sessionList ? app.sessionList.error : ""
        property var agents: app.registry ? app.registry.agents : null
        property var installedAgents: app.registry ? app.registry.installedAgents : null
        property bool agentsLoading: app.registry ? app.registry.loading : false
        property string agentsError: app.registry ? app.registry.error : ""
        property var busyAgentIds: app.registry ? app.registry.busyAgentIds : []
        property var terminalPresets: app.registry ? app.registry.terminalPresets : null
        property bool presetsLoading: app.registry ? app.registry.presetsLoading : false
        property string presetsError: app.registry ? app.registry.presetsError : ""
        property var workspaces: app.workspaces ? app.workspaces.workspaces : null
        property bool workspacesLoading: app.workspaces ? app.workspaces.loading : false
        property string workspacesError: app.workspaces ? app.workspaces.error : ""
        property var worktrees: app.workspaces ? app.workspaces.worktrees : null
        property bool worktreesLoading: app.workspaces ? app.workspaces.worktreesLoading : false
    }

    // What a chat view binds to, once it has a session's state.
    QtObject {
        id: chatView
        property var state: null
        property string sessionId: state ? state.sessionId : ""
        property var session: state ? state.session : ({})
        property bool hasSession: state ? state.hasSession : false
        property bool isRunning: state ? state.isRunning : false
        property bool isLoading: state ? state.isLoading : false
        property int fileChangeCount: state ? state.fileChangeCount : 0
        property bool isLoadingFileChanges: state ? state.isLoadingFileChanges : false
        property string fileChangesError: state ? state.fileChangesError : ""
        property bool isAgentReady: state ? state.isAgentReady : false
        property string error: state ? state.error : ""
        property bool isMissing: state ? state.isMissing : false
        property bool isInView: state ? state.isInView : false
        property bool unread: state ? state.unread : false
        property var configUpdating: state ? state.configUpdating : []
        property int streamingPartCount: state ? state.streamingPartCount : 0
        property var failedSend: state ? state.failedSend : ({})
        property int activityStatus: state ? state.activityStatus : 0
    }

    SignalSpy { id: connectDone; target: app.store; signalName: "connectFinished" }
    SignalSpy { id: disconnectDone; target: app.store; signalName: "disconnectFinished" }
    SignalSpy { id: startDone; target: sidecar; signalName: "startFinished" }
    SignalSpy { id: agentsDone; target: app.registry; signalName: "loadAgentsFinished" }
    SignalSpy { id: workspacesDone; target: app.workspaces; signalName: "loadWorkspacesFinished" }
    SignalSpy { id: createDone; target: app.sessionList; signalName: "createSessionFinished" }
    SignalSpy { id: loadedDone; target: chatView.state; signalName: "ensureLoadedFinished" }
    SignalSpy { id: sentDone; target: chatView.state; signalName: "sendMessageFinished" }

    TestCase {
        name: "CoreFromQml"
        when: windowShown

        // The arguments of the one end of an operation a spy saw, after checking it worked.
        function finished(spy) {
            tryCompare(spy, "count", 1, 60000);
            const args = spy.signalArguments[0];
            verify(args[0], spy.signalName + " failed: " + args[1]);
            spy.clear();
            return args;
        }

        function expectReadable(object, names) {
            for (const name of names)
                verify(object[name] !== undefined, name + " is not readable from QML");
        }

        function test_1_connectThenEveryHolder() {
            verify(pairingUrl.length > 0, "the demo server gave no pairing URL");
            compare(storeView.connected, false);
            compare(storeView.hasOpenConnectionScope, false);
            compare(scopeView.agents, null);

            // A link from outside waits; the pairing itself is an operation of the store.
            app.store.offerLink(pairingUrl);
            compare(storeView.pendingLinks.length, 1);
            verify(storeView.pendingLinks[0].fingerprint.length > 0);
            app.store.dismissPendingLink(storeView.pendingLinks[0].id);
            compare(storeView.pendingLinks.length, 0);

            app.store.requestConnect(pairingUrl);
            finished(connectDone);
            compare(storeView.connected, true);
            compare(storeView.connecting, false);
            compare(storeView.error, "");
            compare(storeView.hasOpenConnectionScope, true);
            compare(storeView.activeServerName,
                    storeView.activeServer.host + ":" + storeView.activeServer.port);
            compare(storeView.history.length, 1);
            compare(storeView.history[0].name, storeView.activeServerName);
            expectReadable(storeView, ["reconnecting", "bootstrapping", "reconnectGeneration",
                                       "pendingLinkName"]);

            sidecar.requestStart();
            finished(startDone);
            compare(storeView.startRequested, false, "no server executable: nothing remembered");
            sidecar.bundledStartDisabled = true;
            compare(storeView.bundledStartDisabled, true);

            verify(app.registry !== null);
            app.registry.requestLoadAgents();
            finished(agentsDone);
            verify(scopeView.agents.rowCount() > 0, "the demo agent is listed");
            compare(scopeView.agentsLoading, false);
            compare(scopeView.agentsError, "");
            expectReadable(scopeView, ["installedAgents", "busyAgentIds", "terminalPresets",
                                       "presetsLoading", "presetsError"]);

            app.workspaces.requestLoadWorkspaces();
            finished(workspacesDone);
            compare(scopeView.workspacesLoading, false);
            compare(scopeView.workspacesError, "");
            expectReadable(scopeView, ["workspaces", "worktrees", "worktreesLoading"]);

            app.sessionList.requestCreateSession("varo-demo-agent", "", "");
            const created = finished(createDone)[2];
            verify(created.length > 0);
            tryVerify(() => scopeView.sessions.rowCount() === 1, 10000);
            compare(scopeView.sessionsError, "");

            chatView.state = app.sessionStates.getSession(created);
            verify(chatView.state !== null);
            compare(chatView.sessionId, created);
            chatView.state.enterView();
            compare(chatView.isInView, true);
            chatView.state.requestEnsureLoaded();
            finished(loadedDone);
            compare(chatView.hasSession, true);
            compare(chatView.session.id, created);

            chatView.state.requestSendMessage("hello from qml");
            finished(sentDone);
            tryVerify(() => !chatView.isRunning, 60000);
            compare(chatView.error, "");
            compare(chatView.activityStatus, 0);
            compare(chatView.streamingPartCount, 0);
            expectReadable(chatView, ["isLoading", "fileChangeCount", "isLoadingFileChanges",
                                      "fileChangesError", "isAgentReady", "isMissing", "unread",
                                      "configUpdating", "failedSend",
                                      "activityStatus"]);

            chatView.state = null;
            app.store.requestDisconnect();
            finished(disconnectDone);
            compare(storeView.connected, false);
            compare(storeView.hasOpenConnectionScope, false);
            compare(scopeView.agents, null);
        }
    }
}

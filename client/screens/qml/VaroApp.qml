import QtQuick
import Varo.Kit
import Varo.Screens

// The root of the desktop client: the theme the user chose, the frame of the current route (one
// fixed key per frame, so moving inside a frame keeps it), the confirmation of pairing links
// that arrived from outside, and the updater's word after a check the person asked for.
VaroPage {
    id: root
    objectName: "varoApp"
    readonly property string pageKey: App.router.pageKey

    Binding { target: Theme; property: "dark"; value: App.dark }

    Loader {
        id: frame
        objectName: "routeFrame"
        anchors.fill: parent
        focus: true
        sourceComponent: root.pageKey === "session-shell" ? sessionShell
                       : root.pageKey === "settings-shell" ? settingsShell
                       : notFound
    }
    Component { id: sessionShell; DesktopShell {} }
    // By file: the settings' pages compile when they are first opened, not before the first frame.
    Component { id: settingsShell; Loader { focus: true; source: "DesktopSettingsShell.qml" } }
    Component { id: notFound; NotFoundPage { location: App.router.location } }

    PendingLinkPrompt { host: root }
    UpdateNoticePrompt { host: root }
}

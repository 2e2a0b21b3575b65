import QtQuick
import Varo.Screens

// A session's row in the session sidebar: opens, deletes or (a terminal's) kills the session.
// A list's delegate: the row's roles arrive as its required properties, set again on reuse.
VaroSidebarContentItem {
    id: tile
    // The sidebar's answers to the row's asks.
    property SidebarRowActions host: null
    required property string sessionId
    required property string age
    required property bool canKill
    required title
    required selected
    required indented
    required marker
    required markerLabel
    required markerPulses
    objectName: "sessionTile"
    trailingText: age
    onTapped: tile.host.openSession(tile.sessionId)
    VaroSidebarActionButton {
        objectName: "sessionDelete"
        icon: 0xE18E
        label: "Delete session"
        onPressed: tile.host.deleteSession(tile.sessionId)
    }
    menuActions: (tile.canKill
                  ? [{ label: "Kill Process", icon: 0xE181, destructive: true, handler: () => tile.host.killSession(tile.sessionId) }]
                  : []).concat([{ label: "Delete Session", icon: 0xE18E, destructive: true, handler: () => tile.host.deleteSession(tile.sessionId) }])
}

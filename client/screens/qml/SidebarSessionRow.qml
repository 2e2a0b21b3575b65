import QtQuick
import Varo.Screens

// A session's row in the session sidebar: opens, deletes or (a terminal's) kills the session.
VaroSidebarContentItem {
    id: tile
    // The sidebar whose session this is.
    property SessionSidebar owner: null
    // The model's row, handed over by the list's delegate.
    property var row: ({ title: "", selected: false, indented: false, age: "", marker: -1,
                         markerLabel: "", markerPulses: false, canKill: false, sessionId: "" })
    objectName: "sessionTile"
    title: row.title
    selected: row.selected
    indented: row.indented
    trailingText: row.age
    marker: row.marker
    markerLabel: row.markerLabel
    markerPulses: row.markerPulses
    onTapped: tile.owner.selectSession(row.sessionId)
    VaroSidebarActionButton {
        objectName: "sessionDelete"
        icon: 0xE18E
        label: "Delete session"
        onPressed: tile.owner.confirmDelete(tile.row.sessionId)
    }
    menuActions: (tile.row.canKill
                  ? [{ label: "Kill Process", icon: 0xE181, destructive: true, handler: () => tile.owner.sessionList.requestKillTerminalSession(tile.row.sessionId) }]
                  : []).concat([{ label: "Delete Session", icon: 0xE18E, destructive: true, handler: () => tile.owner.confirmDelete(tile.row.sessionId) }])
}

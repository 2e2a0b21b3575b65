import QtQuick
import Varo.Screens

// A project's row in the session sidebar: folds the project open and shut, starts a session in
// it, offers its removal.
VaroSidebarRepositoryHeader {
    id: head
    // The sidebar whose project this is.
    property SessionSidebar owner: null
    // The model's row, handed over by the list's delegate.
    property var row: ({ key: "", title: "", expanded: false, selected: false })
    objectName: "projectHeader"
    title: row.title
    expanded: row.expanded
    selected: row.selected
    onToggled: head.owner.sidebar.toggleWorkspace(row.key)
    VaroSidebarActionButton {
        objectName: "projectNewAgent"
        icon: 0xE13D
        label: "New Agent in " + head.row.title
        onPressed: head.owner.newSessionInProject(head.row.key)
    }
    menuActions: [
        { label: "New Agent", icon: 0xE13D, handler: () => head.owner.newSessionInProject(head.row.key) },
        { label: "Remove project", icon: 0xE18E, destructive: true, handler: () => head.owner.confirmRemove(head.row.key) }
    ]
}

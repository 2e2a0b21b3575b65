import QtQuick
import Varo.Screens

// A project's row in the session sidebar: folds the project open and shut, starts a session in
// it, offers its removal. A list's delegate: the row's roles arrive as its required properties,
// set again on reuse.
VaroSidebarRepositoryHeader {
    id: head
    // The sidebar's answers to the row's asks.
    property SidebarRowActions host: null
    required property string key
    required title
    required expanded
    required selected
    objectName: "projectHeader"
    onToggled: head.host.toggleProject(head.key)
    VaroSidebarActionButton {
        objectName: "projectNewAgent"
        icon: 0xE13D
        label: "New Agent in " + head.title
        onPressed: head.host.newSessionIn(head.key)
    }
    menuActions: [
        { label: "New Agent", icon: 0xE13D, handler: () => head.host.newSessionIn(head.key) },
        { label: "Remove project", icon: 0xE18E, destructive: true, handler: () => head.host.removeProject(head.key) }
    ]
}

import QtQuick
import Varo.Kit

// Opens a folder in an installed application, remembering the last one used.
VaroSplitMenuButton {
    id: root
    property alias port: model.port
    property alias folderPath: model.folderPath
    label: "Open in"
    items: model.items
    selectedId: model.selectedId
    selectHandler: (item) => model.open(item.id)

    OpenInAppModel { id: model }
}

import QtQuick
import Varo.Kit
import Varo.Chat

// One pending permission request as a callout: the header with a dismiss button, the tool call
// in question (open), and one button per option the agent offers ("Deny" first when it offers
// no way to reject). Answers leave as `respond` and `cancel`; the callout holds no state of its
// own.
VaroCalloutSurface {
    id: root
    objectName: "permissionInline"
    property string permissionId: ""
    property var buttons: []
    property var toolCall: ({})
    signal respond(string permissionId, string optionId)
    signal cancel(string permissionId)

    VaroCalloutHeader {
        icon: 0xE158
        title: "Permission Required"
        VaroCalloutIconButton {
            objectName: "permissionDismiss"
            icon: 0xE1B2
            label: "Dismiss permission request"
            handler: () => root.cancel(root.permissionId)
            VaroTooltip { message: "Dismiss permission request" }
        }
    }
    Item { visible: toolCallLoader.active; width: 1; height: Theme.calloutSectionGap }
    Loader {
        id: toolCallLoader
        active: root.toolCall && root.toolCall.label !== undefined
        visible: active
        width: parent.width
        sourceComponent: toolCallView
        onLoaded: root.showToolCall(item)
    }
    Component {
        id: toolCallView
        VaroToolCallBlock { objectName: "permissionToolCall" }
    }
    function showToolCall(view) { view.block = Qt.binding(() => root.toolCall) }
    Item { width: 1; height: Theme.calloutSectionGap }
    VaroCalloutActions {
        objectName: "permissionActions"
        Repeater {
            model: root.buttons
            delegate: VaroCalloutButton {
                required property var modelData
                objectName: "permissionButton"
                label: modelData.label
                primary: modelData.primary
                handler: () => {
                    if (modelData.deny)
                        root.cancel(root.permissionId)
                    else
                        root.respond(root.permissionId, modelData.optionId)
                }
            }
        }
    }
}

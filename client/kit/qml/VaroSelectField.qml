pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Varo.Kit

// The phone's labelled drop-down ({value, label} items); disabled without a change handler.
T.ComboBox {
    id: root
    property string label: ""
    property var value: undefined
    property var items: []
    property var changeHandler: null

    enabled: changeHandler !== null
    model: items
    textRole: "label"
    valueRole: "value"
    currentIndex: Placement.indexOf(items.map(it => it.value), value)
    onActivated: (index) => { if (changeHandler) changeHandler.call(null, items[index].value) }
    implicitWidth: 280
    implicitHeight: 56
    font: Theme.tokens.bodyMedium.font

    contentItem: Text {
        textFormat: Text.PlainText
        leftPadding: 12
        rightPadding: 32
        topPadding: 14
        text: root.currentIndex >= 0 ? root.displayText : ""
        font: root.font
        color: Theme.tokens.text
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
    indicator: VaroIcon { x: root.width - 28; y: (root.height - height) / 2; icon: 0xE06D; size: 18; tone: VaroIconTone.Muted }
    background: Rectangle {
        radius: 6
        color: "transparent"
        border.color: root.activeFocus ? Theme.tokens.accent : Theme.tokens.outline
        opacity: root.enabled ? 1 : 0.5
        Text {
            textFormat: Text.PlainText
            x: 12
            y: 6
            text: root.label
            font: Theme.tokens.font(VaroTextStyle.BodySmall, 11, 0)
            color: Theme.tokens.textSecondary
        }
    }
    delegate: T.ItemDelegate {
        id: option
        required property var modelData
        required property int index
        width: root.popup.width
        height: 40
        contentItem: Text {
            textFormat: Text.PlainText
            leftPadding: 12
            text: option.modelData.label
            elide: Text.ElideRight
            maximumLineCount: 1
            verticalAlignment: Text.AlignVCenter
            font: root.font
            color: Theme.tokens.text
        }
        background: Rectangle { color: option.highlighted ? Theme.tokens.selected : "transparent" }
        highlighted: root.highlightedIndex === index
    }
    popup: T.Popup {
        y: root.height
        width: root.width
        implicitHeight: Math.min(320, contentItem.implicitHeight)
        padding: 0
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: root.popup.visible ? root.delegateModel : null
            currentIndex: root.highlightedIndex
        }
        background: Rectangle { radius: 6; color: Theme.tokens.card; border.color: Theme.tokens.border }
    }
}

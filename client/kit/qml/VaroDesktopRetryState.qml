import QtQuick
import Varo.Kit

VaroDesktopStateView {
    id: root
    property string message: ""
    property var retryHandler: null
    title: message
    tone: VaroTextTone.Error
    VaroButton { objectName: "retryButton"; text: "Retry"; handler: root.retryHandler }
}

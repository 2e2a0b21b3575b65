import QtQuick
import Varo.Kit

// A line under a group.
VaroText {
    topPadding: 8
    width: parent ? parent.width : implicitWidth
    variant: VaroTextVariant.BodySmall
    tone: VaroTextTone.Muted
}

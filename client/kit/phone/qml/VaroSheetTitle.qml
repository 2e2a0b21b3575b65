import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

VaroText {
    width: parent ? parent.width : implicitWidth
    variant: Kit.VaroTextVariant.TitleLarge
}

import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

VaroMobileText {
    width: parent ? parent.width : implicitWidth
    variant: Kit.VaroTextVariant.TitleLarge
}

import QtQuick
import Varo.Kit

VaroText { variant: VaroTextVariant.BodyMedium; width: parent ? parent.width : implicitWidth }

import QtQuick
import Varo.Kit

VaroText { variant: VaroTextVariant.TitleMedium; fontWeight: 600; width: parent ? parent.width : implicitWidth }

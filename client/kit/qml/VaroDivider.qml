import QtQuick
import Varo.Kit

Rectangle { width: parent ? parent.width : 1; height: 1; implicitHeight: 1; color: Theme.tokens.at(Theme.tokens.border, 56) }

import QtQuick
import Varo.Kit

Rectangle { color: Theme.tokens.background }

import QtQuick
import Varo.Kit

// A window control: a desktop icon button with a 14-pixel icon in the normal tone.
VaroIconButton {
    iconSize: 14
    tone: VaroIconButtonTone.Normal
}

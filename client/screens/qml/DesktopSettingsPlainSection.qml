import QtQuick
import Varo.Kit

// A settings section with its header and nothing yet below it.
Item {
    property string title: ""
    VaroDetailHeader { title: parent.title }
}

import QtQuick
import Varo.Kit as Kit
import Varo.Kit.Phone

// A titled column of rows, each followed by 8 pt.
Column {
    id: section
    property string title: ""
    default property alias rows: rowColumn.data
    spacing: 8
    VaroMobileText {
        width: parent.width
        text: section.title
        variant: Kit.VaroTextVariant.TitleMedium
    }
    Column {
        id: rowColumn
        width: parent.width
        spacing: 8
    }
}

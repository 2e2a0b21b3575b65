import QtQuick
import Varo.Kit

Item { property int size: VaroDialogGapSize.Description; width: 1; height: Theme.dialogGap(size); implicitHeight: height }

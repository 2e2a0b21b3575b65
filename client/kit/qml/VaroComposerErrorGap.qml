import QtQuick

// The gap between a composer and the error line under it.
Item { implicitWidth: 1; implicitHeight: 12 }

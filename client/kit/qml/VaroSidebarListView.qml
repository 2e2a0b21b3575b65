import QtQuick

Column { width: parent ? parent.width : implicitWidth }

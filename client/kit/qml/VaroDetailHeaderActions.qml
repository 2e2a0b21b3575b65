import QtQuick

Row { spacing: 2 }

// For tests that a view shows outside strings as text: strings that read as markup, what a view
// tree shows of one, and a web server on loopback that records every path asked of it (answering
// 404), to prove a view never fetches what a string names. Silence alone proves nothing (a fetch
// may still be on its way), so `fetched_besides_control` has a rich text item of the same window
// fetch a picture of its own and waits for that request: what the views asked before it has arrived
// by then.
//
//   ImageListener listener;
//   view->setProperty("text", "<img src=\"" + listener.base() + "/x.png\">");
//   EXPECT_EQ(listener.fetched_besides_control(h.engine(), h.window()), "");
#pragma once

#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest/QTest>

#include <memory>
#include <string>
#include <utility>

namespace client::kit::test {

// What the text items under `root` show, and which of them read `hostile` as markup to get there.
struct ShownText {
  int literal = 0; // items whose shown text holds `hostile` as it is
  QStringList as_markup;
};

inline ShownText shown_text(QQuickItem* root, const QString& hostile) {
  ShownText out;
  QList<QQuickItem*> items{root};
  while (!items.isEmpty()) {
    QQuickItem* item = items.takeLast();
    items += item->childItems();
    const bool text = item->inherits("QQuickText");
    if (!text && !item->inherits("QQuickTextEdit"))
      continue;
    const int format = item->property("textFormat").toInt();
    const QString source = item->property("text").toString();
    QString literal = source;
    if (format != Qt::PlainText) {
      if (source.contains(hostile) && (format != Qt::AutoText || Qt::mightBeRichText(source)))
        out.as_markup << item->objectName() + ": " + source;
      QTextDocument document;
      document.setHtml(source);
      literal = document.toPlainText();
      if (!text)
        QMetaObject::invokeMethod(item, "getText", Q_RETURN_ARG(QString, literal), Q_ARG(int, 0),
                                  Q_ARG(int, item->property("length").toInt()));
    }
    literal.replace(QChar::Nbsp, u' ');
    if (literal.contains(hostile))
      ++out.literal;
  }
  return out;
}

class ImageListener {
public:
  ImageListener() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(&server_);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          buffer_[socket] += socket->readAll();
          if (!buffer_[socket].contains("\r\n\r\n"))
            return;
          const QList<QByteArray> words = buffer_.take(socket).split(' ');
          paths_ << (words.size() > 1 ? QString::fromUtf8(words[1]) : QString());
          socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          socket->disconnectFromHost();
        });
      }
    });
    QImage picture(4, 4, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    picture.save(picture_path(), "PNG");
  }

  // "http://127.0.0.1:<port>"
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
  // A picture on disk, for file:// addresses that would load.
  QString picture_path() const { return dir_.filePath(QStringLiteral("picture.png")); }
  // A page's markup, pictures on this server and on disk, and code that reads as tags.
  QStringList hostile_strings() const {
    return {
        QStringLiteral("<h1>Heading</h1><p>a web page</p>"),
        QStringLiteral("<img src=\"%1/x.png\"> and <b>bold</b>").arg(base()),
        QStringLiteral("<img src=\"file://%1\">").arg(picture_path()),
        QStringLiteral("if (a < b && c > d) return a<b>c;"),
    };
  }

  // The paths fetched since the last call except the control's, once a control fetch arrived.
  std::string fetched_besides_control(QQmlEngine& engine, QQuickWindow& window) {
    const QString control = QStringLiteral("/control-%1.png").arg(++controls_);
    QQmlComponent component(&engine);
    component.setData(QStringLiteral("import QtQuick\nText { textFormat: Text.RichText; text: "
                                     "'<img src=\"%1%2\">' }")
                          .arg(base(), control)
                          .toUtf8(),
                      {});
    std::unique_ptr<QObject> item(component.create());
    if (auto* quick = qobject_cast<QQuickItem*>(item.get()))
      quick->setParentItem(window.contentItem());
    if (!QTest::qWaitFor([&] { return paths_.contains(control); }, 20000))
      return "(the control picture was never fetched)";
    QStringList others;
    for (const QString& path : std::exchange(paths_, {}))
      if (path != control)
        others << path;
    return others.join(u' ').toStdString();
  }

private:
  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffer_;
  QStringList paths_;
  QTemporaryDir dir_;
  int controls_ = 0;
};

} // namespace client::kit::test

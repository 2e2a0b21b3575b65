// A throwaway self-signed certificate for the tests' TLS servers, made with the openssl command.
#pragma once

#include <string>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace client::core::test {

struct TestCert {
  std::string certPem;
  std::string keyPem;
};

inline TestCert makeTestCert() {
  QTemporaryDir dir;
  const QString key = dir.filePath(QStringLiteral("k.pem"));
  const QString cert = dir.filePath(QStringLiteral("c.pem"));
  QProcess openssl;
  openssl.setStandardOutputFile(QProcess::nullDevice());
  openssl.setStandardErrorFile(QProcess::nullDevice());
  openssl.start(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                 QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                 QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                 QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
                 QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                 QStringLiteral("/CN=varo.local"), QStringLiteral("-addext"),
                 QStringLiteral("subjectAltName=DNS:varo.local")});
  openssl.waitForFinished();
  auto read = [](const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll().toStdString();
  };
  return {read(cert), read(key)};
}

} // namespace client::core::test

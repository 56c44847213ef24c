// The local test server (http_server.py beside this file) for the network
// and browser tests: started on 127.0.0.1 by the test, never the internet.
// Also makes a self-signed certificate for its HTTPS mode with openssl.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <QElapsedTimer>
#include <QVector>
#include <memory>

namespace kvtest {

// What the server saw of one request.
struct SeenRequest {
    QString method, path, version, body;
    QJsonObject headers;
    QString Header(const QString& name) const { return headers.value(name.toLower()).toString(); }
    bool Has(const QString& name) const { return headers.contains(name.toLower()); }
};

class TestServer {
public:
    // root: the folder served below /files/; cert/key: HTTPS when given.
    bool Start(const QString& root = QString(), const QString& cert = QString(), const QString& key = QString()) {
        if (QStandardPaths::findExecutable("python3").isEmpty()) return false;
        log_ = dir_.path() + "/requests.log";
        QStringList args{QStringLiteral(KV_TEST_SERVER), "--log", log_};
        if (!root.isEmpty()) args << "--root" << root;
        if (!cert.isEmpty()) args << "--cert" << cert << "--key" << key;
        proc_ = std::make_unique<QProcess>();
        proc_->setProcessChannelMode(QProcess::SeparateChannels);
        proc_->start("python3", args);
        if (!proc_->waitForStarted(10000)) return false;
        QElapsedTimer t;
        t.start();
        QByteArray out;
        while (!out.contains('\n') && t.elapsed() < 20000) {
            proc_->waitForReadyRead(200);
            out += proc_->readAllStandardOutput();
        }
        if (!out.startsWith("PORT ")) return false;
        port_ = out.mid(5).trimmed().toInt();
        scheme_ = cert.isEmpty() ? "http" : "https";
        return port_ > 0;
    }
    ~TestServer() {
        if (proc_) {
            proc_->kill();
            proc_->waitForFinished(5000);
        }
    }
    int Port() const { return port_; }
    // "http://127.0.0.1:PORT" + path.
    QString Url(const QString& path) const {
        return QString("%1://127.0.0.1:%2%3").arg(scheme_).arg(port_).arg(path);
    }
    QVector<SeenRequest> Requests() const {
        QVector<SeenRequest> out;
        QFile f(log_);
        if (!f.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.trimmed().isEmpty()) continue;
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            out.push_back({o["method"].toString(), o["path"].toString(), o["version"].toString(),
                           o["body"].toString(), o["headers"].toObject()});
        }
        return out;
    }
    // The requests whose path starts with prefix.
    QVector<SeenRequest> RequestsFor(const QString& prefix) const {
        QVector<SeenRequest> out;
        for (const SeenRequest& r : Requests())
            if (r.path.startsWith(prefix)) out.push_back(r);
        return out;
    }
    void ClearLog() { QFile(log_).resize(0); }

private:
    QTemporaryDir dir_;
    QString log_;
    QString scheme_ = "http";
    std::unique_ptr<QProcess> proc_;
    int port_ = 0;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl.
struct TestCertificate {
    QTemporaryDir dir;
    QString cert, key;
    bool Make() {
        cert = dir.path() + "/cert.pem";
        key = dir.path() + "/key.pem";
        QProcess p;
        p.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                            key, "-out", cert});
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
};

// The server's byte pattern: byte i is (31 i + i / 1024) mod 256 within
// each MiB, the MiB repeating.
inline QByteArray PatternBlock() {
    static const QByteArray block = [] {
        QByteArray b(1 << 20, '\0');
        for (int i = 0; i < b.size(); ++i) b[i] = static_cast<char>(((i * 31) + (i >> 10)) & 0xFF);
        return b;
    }();
    return block;
}
inline QByteArray Pattern(qint64 n) {
    QByteArray out;
    while (n > 0) {
        const qint64 k = qMin<qint64>(n, PatternBlock().size());
        out += PatternBlock().left(static_cast<int>(k));
        n -= k;
    }
    return out;
}
inline QByteArray PatternSha256(qint64 n) {
    QCryptographicHash h(QCryptographicHash::Sha256);
    while (n > 0) {
        const qint64 k = qMin<qint64>(n, PatternBlock().size());
        h.addData(QByteArrayView(PatternBlock().constData(), k));
        n -= k;
    }
    return h.result().toHex();
}
inline QByteArray FileSha256(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

}  // namespace kvtest

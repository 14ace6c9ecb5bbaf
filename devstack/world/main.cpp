// devstack_world: the local token service and positions feed for `scripts/run`.
#include "devstack/world/world.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSslKey>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local Grimwold token service and positions feed"));
    parser.addHelpOption();
    const QCommandLineOption port("port", "Port on 127.0.0.1", "port", "8443");
    const QCommandLineOption cert("cert", "Server certificate (PEM)", "file");
    const QCommandLineOption key("key", "Server private key (PEM)", "file");
    const QCommandLineOption livekit("livekit-url", "LiveKit server address handed to clients", "url");
    const QCommandLineOption apiKey("api-key", "LiveKit API key", "key");
    const QCommandLineOption apiSecretFile("api-secret-file", "File holding the LiveKit API secret", "file");
    parser.addOptions({port, cert, key, livekit, apiKey, apiSecretFile});
    parser.process(app);

    auto readFile = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    tesselvoice::devstack::WorldOptions options;
    options.port = static_cast<quint16>(parser.value(port).toUInt());
    options.livekitUrl = parser.value(livekit);
    options.apiKey = parser.value(apiKey);
    options.apiSecret = QString::fromUtf8(readFile(parser.value(apiSecretFile))).trimmed();
    options.tls = QSslConfiguration::defaultConfiguration();
    options.tls.setLocalCertificate(QSslCertificate(readFile(parser.value(cert))));
    options.tls.setPrivateKey(QSslKey(readFile(parser.value(key)), QSsl::Ec));
    if (options.tls.privateKey().isNull())
        options.tls.setPrivateKey(QSslKey(readFile(parser.value(key)), QSsl::Rsa));
    if (options.tls.localCertificate().isNull() || options.tls.privateKey().isNull() || options.apiSecret.isEmpty()) {
        std::fprintf(stderr, "devstack_world: need --cert, --key and --api-secret-file\n");
        return 2;
    }

    // Ids in the feed as the game would send them; the last walker stays out of hearing range.
    std::vector<tesselvoice::devstack::Walker> walkers{
        {QStringLiteral("111-111-111"), false, 1500, 4500, 40},
        {QStringLiteral("222-222-222"), true, 4000, 11000, 60},
        {QStringLiteral("333-333-333"), false, 12000, 20000, 90},
    };
    tesselvoice::devstack::World world(options, walkers);
    if (!world.start()) {
        std::fprintf(stderr, "devstack_world: cannot listen on 127.0.0.1:%u\n", options.port);
        return 1;
    }
    std::fprintf(stdout, "[grimwold] token service and positions feed on https://127.0.0.1:%u\n", world.port());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

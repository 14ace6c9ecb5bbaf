// devstack_world: the local token service and positions feed for `scripts/run`. Reads commands
// from standard input, one a line ("help" lists them), and answers each on standard output.
#include "devstack/world/world.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QSslKey>
#include <QStandardPaths>

#include <cstdio>
#include <unistd.h>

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
    const QCommandLineOption rate("rate", "Positions messages per second", "hz", "10");
    // Under the user's data folder ($XDG_DATA_HOME, else ~/.local/share), as the real service
    // remembers a verified device from one day to the next.
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QCommandLineOption deviceTokens(
        "device-tokens", "File that keeps the device tokens' hashes between runs (empty: only while running)", "file",
        dataFolder.isEmpty() ? QString() : dataFolder + QStringLiteral("/tessel-voice-devstack/device-tokens.json"));
    parser.addOptions({port, cert, key, livekit, apiKey, apiSecretFile, rate, deviceTokens});
    parser.process(app);

    auto readFile = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    tesselvoice::devstack::WorldOptions options;
    options.port = static_cast<quint16>(parser.value(port).toUInt());
    options.livekitUrl = parser.value(livekit);
    options.apiKey = parser.value(apiKey);
    options.deviceTokenFile = parser.value(deviceTokens);
    bool rateOk = false;
    options.feedRateHz = parser.value(rate).toDouble(&rateOk);
    if (!rateOk || options.feedRateHz <= 0 || options.feedRateHz > 100) {
        std::fprintf(stderr, "devstack_world: --rate takes messages per second, above 0 and at most 100\n");
        return 2;
    }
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

    tesselvoice::devstack::World world(options, tesselvoice::devstack::defaultWalkers());
    if (!world.start()) {
        std::fprintf(stderr, "devstack_world: cannot listen on 127.0.0.1:%u\n", options.port);
        return 1;
    }
    std::fprintf(stdout, "[grimwold] token service and positions feed on https://127.0.0.1:%u\n", world.port());
    if (!options.deviceTokenFile.isEmpty())
        std::fprintf(stdout, "[grimwold] verified devices are kept in %s (revoke ID forgets a player's)\n",
                     qPrintable(options.deviceTokenFile));
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&world, &input, &pending] {
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            input.setEnabled(false); // no more input: the world runs on until it is stopped
            return;
        }
        pending.append(chunk, got);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QString reply = world.command(QString::fromUtf8(pending.left(end)));
            pending.remove(0, end + 1);
            if (!reply.isEmpty()) {
                std::fprintf(stdout, "%s\n", qPrintable(reply));
                std::fflush(stdout);
            }
        }
    });
    return QCoreApplication::exec();
}

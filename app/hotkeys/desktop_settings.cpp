#include "app/hotkeys/desktop_settings.h"

#include "app/platform/failure.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>

#include <cctype>
#include <charconv>
#include <string_view>
#include <thread>
#include <vector>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tesselvoice {

DesktopSettingsLocation DesktopSettingsLocation::fromEnvironment()
{
    DesktopSettingsLocation location;
    if (qEnvironmentVariableIsSet("APPDATA"))
        location.appData = qEnvironmentVariable("APPDATA");
#ifdef Q_OS_WIN
    location.fallbackFolder = QDir::currentPath();
#else
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    location.fallbackFolder = configHome.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : configHome;
#endif
    return location;
}

QString DesktopSettingsLocation::filePath() const
{
#ifdef Q_OS_WIN
    const QString separator = QStringLiteral("\\");
#else
    const QString separator = QStringLiteral("/");
#endif
    const QString base = appData && !appData->isEmpty() ? *appData : fallbackFolder;
    if (base.isEmpty())
        return {}; // no folder is known: nothing is read or stored
    return base + separator + QStringLiteral("TesselVoice") + separator + QStringLiteral("settings.json");
}

void SettingsUpdateLock::Guard::release()
{
    if (auto* lock = std::exchange(m_lock, nullptr))
        lock->unlock();
}

bool SettingsUpdateLock::Awaiter::await_ready()
{
    if (lock.m_held)
        return false;
    lock.m_held = true;
    return true;
}

void SettingsUpdateLock::unlock()
{
    if (m_waiters.empty()) {
        m_held = false;
        return;
    }
    // The lock passes straight to the next cycle, which runs until its first wait.
    const auto next = m_waiters.front();
    m_waiters.pop_front();
    next.resume();
}

namespace {

// The keys whose values the program itself reads, as texts.
constexpr std::string_view kOwnKeys[] = {"tesselvoice.saved_identity", "tesselvoice.desktop_hotkey"};

// The subtype of a kept member: the bytes are the whole member, key included.
constexpr std::uint8_t kKeptMember = 1;

// How deep the values of the file may nest, the file's own object counting as one level. A
// deeper file reads as broken: nothing that walks a value (copies, comparisons, the writer)
// then meets more levels than this, whatever the file held.
constexpr std::size_t kDeepest = 64;

// A checker of JSON text that walks it without recursion and knows where each of the top-level
// object's members begins and ends. Whatever it passes is well-formed JSON in UTF-8; what
// nlohmann still refuses after that is a value it cannot hold (a number past the range of a
// double, half a surrogate pair), which is then carried along as it was written.
class JsonText {
public:
    explicit JsonText(std::string_view text) : m_text(text) {}

    struct Member {
        std::string_view key;   // the key's string token, quotes included
        std::string_view value; // the value's text
    };

    /// The members of a text that is one JSON object; none when it is not one, is not
    /// well-formed or nests deeper than kDeepest.
    std::optional<std::vector<Member>> objectMembers()
    {
        std::vector<Member> members;
        skipSpace();
        if (!take('{'))
            return std::nullopt;
        skipSpace();
        if (!take('}')) {
            for (;;) {
                const std::size_t keyStart = m_at;
                if (!string())
                    return std::nullopt;
                const std::string_view key = m_text.substr(keyStart, m_at - keyStart);
                skipSpace();
                if (!take(':'))
                    return std::nullopt;
                skipSpace();
                const std::size_t valueStart = m_at;
                if (!value(1))
                    return std::nullopt;
                members.push_back({key, m_text.substr(valueStart, m_at - valueStart)});
                skipSpace();
                if (take('}'))
                    break;
                if (!take(','))
                    return std::nullopt;
                skipSpace();
            }
        }
        skipSpace();
        if (m_at != m_text.size())
            return std::nullopt;
        return members;
    }

private:
    [[nodiscard]] bool atEnd() const { return m_at >= m_text.size(); }
    [[nodiscard]] unsigned char peek() const { return atEnd() ? 0 : static_cast<unsigned char>(m_text[m_at]); }
    bool take(char c)
    {
        if (atEnd() || m_text[m_at] != c)
            return false;
        ++m_at;
        return true;
    }
    void skipSpace()
    {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++m_at;
    }
    bool literal(std::string_view word)
    {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }
    bool digits()
    {
        const std::size_t start = m_at;
        while (peek() >= '0' && peek() <= '9')
            ++m_at;
        return m_at > start;
    }
    bool number()
    {
        take('-');
        if (take('0')) {
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits())
            return false;
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        }
        return true;
    }
    // One UTF-8 sequence that encodes a scalar value, in its shortest form.
    bool utf8()
    {
        const unsigned char lead = peek();
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (m_at + length > m_text.size())
            return false;
        for (std::size_t i = 1; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(m_text[m_at + i]);
            if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF))
                return false;
        }
        m_at += length;
        return true;
    }
    bool string()
    {
        if (!take('"'))
            return false;
        for (;;) {
            if (atEnd())
                return false;
            const unsigned char c = peek();
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                if (!utf8())
                    return false;
                continue;
            }
            ++m_at;
            if (c != '\\')
                continue;
            const unsigned char escaped = peek();
            ++m_at;
            if (escaped == 'u') {
                for (int i = 0; i < 4; ++i, ++m_at) {
                    if (!std::isxdigit(peek()))
                        return false;
                }
            } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(escaped)) == std::string_view::npos ||
                       escaped == 0) {
                return false;
            }
        }
    }
    // One value, at `level` levels inside the file's object. Nested arrays and objects are kept
    // on a stack of their own, not on the call stack.
    bool value(std::size_t level)
    {
        std::vector<char> open; // the closing bracket of each array or object the value is in
        for (;;) {
            // A value is expected here.
            skipSpace();
            bool done = true;
            const unsigned char c = peek();
            if (c == '{' || c == '[') {
                if (level + open.size() + 1 > kDeepest)
                    return false;
                ++m_at;
                skipSpace();
                const char close = c == '{' ? '}' : ']';
                if (!take(close)) {
                    open.push_back(close);
                    done = false;
                    if (close == '}' && !memberKey())
                        return false;
                }
            } else if (c == '"') {
                if (!string())
                    return false;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!number())
                    return false;
            } else if (!literal("true") && !literal("false") && !literal("null")) {
                return false;
            }
            if (!done)
                continue;
            // A value ended: close what it ends, or go on to the next element.
            for (;;) {
                if (open.empty())
                    return true;
                skipSpace();
                if (take(open.back())) {
                    open.pop_back();
                    continue;
                }
                if (!take(','))
                    return false;
                if (open.back() == '}' && !memberKey())
                    return false;
                break;
            }
        }
    }
    // An object member's key and its colon; the value comes next.
    bool memberKey()
    {
        skipSpace();
        if (!string())
            return false;
        skipSpace();
        return take(':');
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

// Builds one value from well-formed text through nlohmann's own document builder, and tells
// whether the value holds all the text said: a number past a double's range or half a surrogate
// pair fails the parse, and an integer too long for 64 bits would come back as a number with a
// fraction.
class ValueReader {
public:
    using number_integer_t = DesktopSettings::number_integer_t;
    using number_unsigned_t = DesktopSettings::number_unsigned_t;
    using number_float_t = DesktopSettings::number_float_t;
    using string_t = DesktopSettings::string_t;
    using binary_t = DesktopSettings::binary_t;

    explicit ValueReader(DesktopSettings& out) : m_builder(out, /*allow_exceptions=*/false) {}

    bool null() { return m_builder.null(); }
    bool boolean(bool v) { return m_builder.boolean(v); }
    bool number_integer(number_integer_t v) { return m_builder.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return m_builder.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s)
    {
        if (s.find_first_of(".eE") == string_t::npos)
            m_lossy = true;
        return m_builder.number_float(v, s);
    }
    bool string(string_t& v) { return m_builder.string(v); }
    bool binary(binary_t& v) { return m_builder.binary(v); }
    bool start_object(std::size_t n) { return m_builder.start_object(n); }
    bool key(string_t& k) { return m_builder.key(k); }
    bool end_object() { return m_builder.end_object(); }
    bool start_array(std::size_t n) { return m_builder.start_array(n); }
    bool end_array() { return m_builder.end_array(); }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e)
    {
        m_failed = true;
        return m_builder.parse_error(position, token, e);
    }

    /// Whether the value read holds what the text said.
    [[nodiscard]] bool faithful() const { return !m_failed && !m_lossy; }

private:
    nlohmann::detail::json_sax_dom_parser<DesktopSettings> m_builder;
    bool m_failed = false;
    bool m_lossy = false;
};

std::optional<DesktopSettings> readFaithfully(std::string_view text)
{
    DesktopSettings value;
    ValueReader reader(value);
    const bool parsed = DesktopSettings::sax_parse(text.begin(), text.end(), &reader);
    if (!parsed || !reader.faithful())
        return std::nullopt;
    return value;
}

DesktopSettings::binary_t::container_type bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

// A member whose key cannot be read is kept whole, under a key that no file's key reads as
// (decoded keys are always valid UTF-8; this one is not).
std::string keptMemberKey(std::size_t index)
{
    return "\xFF" + std::to_string(index);
}

// A string token with every half of a surrogate pair that stands alone escaped as U+FFFD
// instead. The token is well-formed (JsonText passed it).
std::string withLoneSurrogatesReplaced(std::string_view token)
{
    const auto unitAt = [&token](std::size_t at) -> std::optional<unsigned> {
        if (at + 6 > token.size() || token[at] != '\\' || token[at + 1] != 'u')
            return std::nullopt;
        unsigned unit = 0;
        std::from_chars(token.data() + at + 2, token.data() + at + 6, unit, 16);
        return unit;
    };
    std::string out;
    out.reserve(token.size());
    for (std::size_t at = 0; at < token.size();) {
        if (token[at] != '\\') {
            out += token[at++];
            continue;
        }
        const auto unit = unitAt(at);
        if (!unit) { // any other escape: two characters
            out.append(token.substr(at, 2));
            at += 2;
            continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            if (const auto low = unitAt(at + 6); low && *low >= 0xDC00 && *low <= 0xDFFF) {
                out.append(token.substr(at, 12));
                at += 12;
                continue;
            }
        }
        if (*unit >= 0xD800 && *unit <= 0xDFFF)
            out += "\\uFFFD";
        else
            out.append(token.substr(at, 6));
        at += 6;
    }
    return out;
}

// The program's own keys hold texts that it reads: a text there with half a surrogate pair reads
// with U+FFFD in its place, so that its reader still finds a text.
bool isOwnKey(const std::string& key)
{
    return key == kOwnKeys[0] || key == kOwnKeys[1];
}

DesktopSettings parseSettings(std::string_view text)
{
    auto members = JsonText(text).objectMembers();
    if (!members)
        return DesktopSettings::object();
    DesktopSettings settings = DesktopSettings::object();
    for (std::size_t i = 0; i < members->size(); ++i) {
        const auto& [keyText, valueText] = (*members)[i];
        const auto key = readFaithfully(keyText);
        if (!key) {
            const std::string whole = std::string(keyText) + ':' + std::string(valueText);
            settings[keptMemberKey(i)] = DesktopSettings::binary(bytesOf(whole), kKeptMember);
            continue;
        }
        auto value = readFaithfully(valueText);
        if (!value && valueText.front() == '"' && isOwnKey(key->get_ref<const std::string&>()))
            value = readFaithfully(withLoneSurrogatesReplaced(valueText));
        settings[key->get<std::string>()] = value ? std::move(*value) : DesktopSettings::binary(bytesOf(valueText));
    }
    return settings;
}

#ifdef Q_OS_UNIX
// Opening does not wait (a FIFO would wait for a writer for good), and only a regular file is
// read: a FIFO, a device or a socket reads as no file.
std::optional<QByteArray> regularFileContent(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    QFile file;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}
#else
std::optional<QByteArray> regularFileContent(const QString& path)
{
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}
#endif

DesktopSettings readNow(const QString& path)
{
    const auto bytes = regularFileContent(path);
    if (!bytes)
        return DesktopSettings::object();
    // A byte-order mark is not part of the JSON text.
    const QByteArray text = bytes->startsWith("\xEF\xBB\xBF") ? bytes->sliced(3) : *bytes;
    return parseSettings(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
}

// Compact JSON in map order; kept members and values go out as they came in.
std::string encodeSettings(const DesktopSettings& settings)
{
    constexpr auto replace = DesktopSettings::error_handler_t::replace;
    if (!settings.is_object())
        return settings.dump(-1, ' ', false, replace);
    std::string text = "{";
    for (const auto& [key, value] : settings.items()) {
        if (text.size() > 1)
            text += ',';
        if (value.is_binary()) {
            const auto& bytes = value.get_binary();
            if (!(bytes.has_subtype() && bytes.subtype() == kKeptMember))
                text += DesktopSettings(key).dump(-1, ' ', false, replace) + ':';
            text.append(bytes.begin(), bytes.end());
            continue;
        }
        text += DesktopSettings(key).dump(-1, ' ', false, replace) + ':' + value.dump(-1, ' ', false, replace);
    }
    return text + '}';
}

QString writeNow(const QString& path, const QByteArray& content)
{
    if (path.isEmpty())
        return QStringLiteral("no folder for the settings file is known");
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("Cannot create the folder %1").arg(QDir::toNativeSeparators(folder));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // Flushed and checked here: QSaveFile's commit looks only at errors of its own writes, and a
    // buffered write that fails in the flush (a full disk) would otherwise be renamed over the
    // old file, empty.
    if (file.write(content) != content.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    if (!file.commit())
        return file.errorString();
    return {};
}

} // namespace

namespace {
constexpr const char* kHotKeyModeKey = "tesselvoice.desktop_hotkey_mode";
constexpr std::string_view kPushToTalk = "push_to_talk";
} // namespace

HotKeyMode hotKeyModeIn(const DesktopSettings& settings)
{
    if (!settings.is_object())
        return HotKeyMode::Toggle;
    const auto stored = settings.find(kHotKeyModeKey);
    if (stored != settings.end() && stored->is_string() && stored->get_ref<const std::string&>() == kPushToTalk)
        return HotKeyMode::PushToTalk;
    return HotKeyMode::Toggle;
}

void setHotKeyModeIn(DesktopSettings& settings, HotKeyMode mode)
{
    settings[kHotKeyModeKey] = mode == HotKeyMode::PushToTalk ? std::string(kPushToTalk) : std::string("toggle");
}

QCoro::Task<DesktopSettings> readDesktopSettings(QString path)
{
    // On a thread of its own that nothing waits for at exit: a read that never returns (a file
    // system that stopped answering) must not keep the program from ending.
    QPromise<DesktopSettings> promise;
    // The future is a named local: GCC 12 destroys a temporary of a co_await expression twice.
    QFuture<DesktopSettings> reading = promise.future();
    std::thread([path, promise = std::move(promise)]() mutable {
        promise.start();
        promise.addResult(readNow(path));
        promise.finish();
    }).detach();
    DesktopSettings settings = co_await reading;
    co_return settings;
}

QCoro::Task<> writeDesktopSettings(QString path, DesktopSettings settings)
{
    // Invalid UTF-8 cannot come from the program's own texts; a stray byte read from an old file
    // is written as U+FFFD rather than failing the write.
    const std::string text = encodeSettings(settings);
    const QByteArray content(text.data(), static_cast<qsizetype>(text.size()));
    auto writing = QtConcurrent::run([path, content] { return writeNow(path, content); });
    const QString failure = co_await writing;
    if (!failure.isEmpty())
        throw ServiceError(QStringLiteral("Không lưu được cài đặt: ") + failure);
}

} // namespace tesselvoice

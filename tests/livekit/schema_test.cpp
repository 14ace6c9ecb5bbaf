// Our slice of the engine's FFI protocol against the definitions packaged with the pinned engine
// (the serialized descriptors inside its Python modules). Every message, field and enum value we
// declare must exist there under the same name and number, with the same type and cardinality,
// and in a oneof where the engine has one; otherwise a version bump has moved the wire format.

#include "livekit_ffi.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace gp = google::protobuf;

// The argument of AddSerializedFile(b'...') in a generated _pb2.py, unescaped.
std::optional<std::string> serializedDescriptor(const QByteArray& module)
{
    // The marker ends with the literal's opening quote, so the scan below begins on its first
    // content byte. Only the first such literal in the module is read.
    const QByteArray marker = "AddSerializedFile(b'";
    const qsizetype start = module.indexOf(marker);
    if (start < 0)
        return std::nullopt;
    std::string out;
    for (qsizetype i = start + marker.size(); i < module.size(); ++i) {
        const char c = module[i];
        // Tested before escapes are decoded: an escaped quote is consumed by the escape branch and
        // never gets here, so a quote seen here closes the literal.
        if (c == '\'')
            return out;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // Each branch leaves `i` on the last character of its escape, because the loop's own `++i`
        // then moves past it.
        const char e = module[++i];
        switch (e) {
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'a':
            out.push_back('\a');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'v':
            out.push_back('\v');
            break;
        case 'x':
            // Two hex digits follow the x: for \x1f, `mid` yields "1f", 31 is appended, and `i`
            // moves on to the f.
            out.push_back(static_cast<char>(module.mid(i + 1, 2).toInt(nullptr, 16)));
            i += 2;
            break;
        default:
            if (e >= '0' && e <= '7') {
                int value = 0, digits = 0;
                // An octal escape has one to three digits. For \12 followed by x, value goes 1,
                // then 1 * 8 + 2 = 10, and the x ends the loop.
                while (digits < 3 && module[i] >= '0' && module[i] <= '7') {
                    value = value * 8 + (module[i] - '0');
                    ++i;
                    ++digits;
                }
                // The digit loop stops one past the escape; stepping back keeps the outer `++i`
                // from swallowing the next character.
                --i;
                out.push_back(static_cast<char>(value));
            } else {
                out.push_back(e); // \\ \' \"
            }
        }
    }
    // The text ran out before a closing quote, so the partial bytes are dropped rather than
    // returned as a descriptor.
    return std::nullopt;
}

// Loads the packaged descriptors into a pool of their own, apart from the generated code's pool,
// so that both sides can hold the same full names and be compared by them.
class PackagedSchema : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString folder = qEnvironmentVariable("TV_LIVEKIT_PACKAGED_PROTO");
        const auto modules = QDir(folder).entryInfoList({"*_pb2.py"}, QDir::Files);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so `m_pool` is not used
        // before it is built.
        ASSERT_FALSE(modules.isEmpty()) << "no packaged definitions in '" << folder.toStdString()
                                        << "': run scripts/setup";
        for (const auto& info : modules) {
            QFile file(info.filePath());
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const auto bytes = serializedDescriptor(file.readAll());
            ASSERT_TRUE(bytes) << info.fileName().toStdString();
            gp::FileDescriptorProto proto;
            ASSERT_TRUE(proto.ParseFromString(*bytes)) << info.fileName().toStdString();
            ASSERT_TRUE(m_database.Add(proto));
        }
        // The pool builds files from the database on lookup, imports included, so the order in
        // which the modules were added doesn't matter.
        m_pool = std::make_unique<gp::DescriptorPool>(&m_database);
    }

    const gp::Descriptor* packaged(const std::string& name) const { return m_pool->FindMessageTypeByName(name); }
    const gp::EnumDescriptor* packagedEnum(const std::string& name) const { return m_pool->FindEnumTypeByName(name); }

    // Checks one way only: fields that the engine has and we don't declare pass. A failed ASSERT
    // leaves just this call, so the caller goes on to the next message.
    void compareMessage(const gp::Descriptor& ours)
    {
        SCOPED_TRACE(ours.full_name());
        const gp::Descriptor* theirs = packaged(ours.full_name());
        ASSERT_NE(theirs, nullptr) << "the engine has no message " << ours.full_name();
        for (int i = 0; i < ours.field_count(); ++i) {
            const gp::FieldDescriptor& field = *ours.field(i);
            SCOPED_TRACE(field.name());
            // Looked up by number, which identifies a field on the wire; a renamed field then
            // fails the name check instead of seeming absent.
            const gp::FieldDescriptor* other = theirs->FindFieldByNumber(field.number());
            ASSERT_NE(other, nullptr) << "no field number " << field.number();
            EXPECT_EQ(other->name(), field.name());
            EXPECT_EQ(other->type(), field.type()) << other->type_name() << " vs " << field.type_name();
            EXPECT_EQ(other->is_repeated(), field.is_repeated());
            // Compared by full name because the two descriptors belong to different pools and are
            // never the same object.
            if (field.message_type()) {
                EXPECT_EQ(other->message_type()->full_name(), field.message_type()->full_name());
            }
            if (field.enum_type()) {
                EXPECT_EQ(other->enum_type()->full_name(), field.enum_type()->full_name());
            }
            // The synthetic oneof that proto3 creates for an `optional` field isn't counted here,
            // only declared ones.
            const auto* oneof = field.real_containing_oneof();
            const auto* otherOneof = other->real_containing_oneof();
            EXPECT_EQ(oneof != nullptr, otherOneof != nullptr);
            if (oneof && otherOneof) {
                EXPECT_EQ(oneof->name(), otherOneof->name());
            }
        }
        for (int i = 0; i < ours.nested_type_count(); ++i)
            compareMessage(*ours.nested_type(i));
        for (int i = 0; i < ours.enum_type_count(); ++i)
            compareEnum(*ours.enum_type(i));
    }

    void compareEnum(const gp::EnumDescriptor& ours)
    {
        SCOPED_TRACE(ours.full_name());
        const gp::EnumDescriptor* theirs = packagedEnum(ours.full_name());
        ASSERT_NE(theirs, nullptr) << "the engine has no enum " << ours.full_name();
        for (int i = 0; i < ours.value_count(); ++i) {
            // Values are found by name and then compared by number, so a renumbered value is
            // reported as a mismatch. Extra engine values pass.
            const auto* other = theirs->FindValueByName(ours.value(i)->name());
            ASSERT_NE(other, nullptr) << ours.value(i)->name();
            EXPECT_EQ(other->number(), ours.value(i)->number()) << ours.value(i)->name();
        }
    }

    // Must be declared before `m_pool`, which points to it, so that it is destroyed after the
    // pool.
    gp::SimpleDescriptorDatabase m_database;
    std::unique_ptr<gp::DescriptorPool> m_pool;
};

TEST_F(PackagedSchema, EveryMessageFieldAndEnumValueWeUseMatchesTheEngine)
{
    // Any message of the schema would do here: its descriptor leads to the whole file, so new
    // declarations are covered without being listed.
    const gp::FileDescriptor* ours = livekit::proto::FfiRequest::descriptor()->file();
    // Keeps the test from passing on a nearly empty schema, where the loops would compare little
    // or nothing.
    ASSERT_GT(ours->message_type_count(), 50);
    for (int i = 0; i < ours->message_type_count(); ++i)
        compareMessage(*ours->message_type(i));
    for (int i = 0; i < ours->enum_type_count(); ++i)
        compareEnum(*ours->enum_type(i));
}

} // namespace

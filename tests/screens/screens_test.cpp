// The QML screens driven for real on the offscreen platform: the theme's field and button shapes,
// and the home screen drawn from the state object alone.
#include "app/screens/app_main.h"
#include "app/screens/voice_home_page.h"
#include "tests/support/flow.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <gtest/gtest.h>

using namespace tesselvoice;
using namespace tesselvoice::test;

namespace {

class Screens : public testing::Test {
protected:
    void SetUp() override
    {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        registerQmlTypes();
        window = std::make_unique<QQuickWindow>();
        window->resize(1280, 720);
        window->show();
        window->requestActivate();
        waitUntil([&] { return window->isActive(); }, 2s);
    }

    QQuickItem* load(const QByteArray& qml)
    {
        component = std::make_unique<QQmlComponent>(&engine);
        component->setData(qml, QUrl(QStringLiteral("qrc:/qt/qml/TesselVoice/test.qml")));
        auto* item = qobject_cast<QQuickItem*>(component->create());
        EXPECT_NE(item, nullptr) << component->errorString().toStdString();
        if (item) {
            item->setParentItem(window->contentItem());
            item->setSize(window->size());
            owned.reset(item);
        }
        return item;
    }

    template <class T = QQuickItem>
    T* find(const char* name) const
    {
        return owned ? owned->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }

    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQmlComponent> component;
    std::unique_ptr<QQuickItem> owned;
};

TEST_F(Screens, TextFieldOutlineFollowsFocus)
{
    QQuickItem* root = load(R"(
        import QtQuick
        import TesselVoice
        Item {
            TvTextField { objectName: "first"; label: "Orvane ID"; width: 300 }
            TvTextField { objectName: "second"; label: "Mã xác minh trong game"; y: 100; width: 300 }
        })");
    ASSERT_NE(root, nullptr);
    auto* first = find("first");
    auto* second = find("second");
    ASSERT_TRUE(first && second);
    auto box = [](QQuickItem* field) { return field->findChild<QObject*>(QStringLiteral("fieldBox")); };

    first->forceActiveFocus();
    ASSERT_TRUE(waitUntil([&] { return first->hasActiveFocus(); }));
    EXPECT_EQ(box(first)->property("radius").toDouble(), 14.0);
    QObject* focusedBorder = box(first)->property("border").value<QObject*>();
    QObject* plainBorder = box(second)->property("border").value<QObject*>();
    EXPECT_EQ(focusedBorder->property("width").toDouble(), 2.0);
    EXPECT_EQ(focusedBorder->property("color").value<QColor>(), QColor("#41E6B0"));
    EXPECT_EQ(plainBorder->property("width").toDouble(), 1.0);
    EXPECT_EQ(plainBorder->property("color").value<QColor>(), QColor("#263244"));
    EXPECT_EQ(box(second)->property("color").value<QColor>(), QColor("#111827"));

    second->forceActiveFocus();
    ASSERT_TRUE(waitUntil([&] { return second->hasActiveFocus(); }));
    EXPECT_EQ(focusedBorder->property("width").toDouble(), 1.0);
    EXPECT_EQ(plainBorder->property("width").toDouble(), 2.0);
}

TEST_F(Screens, FilledButtonsAreRoundedRectanglesWithoutABorder)
{
    QQuickItem* root = load(R"(
        import QtQuick
        import TesselVoice
        Item {
            TvButton { objectName: "filled"; text: "Kết nối microphone"; width: 300 }
            TvButton { objectName: "outlined"; text: "Rời phòng voice"; variant: TvButton.Outlined; y: 80; width: 300 }
        })");
    ASSERT_NE(root, nullptr);
    QObject* filled = find("filled")->property("background").value<QObject*>();
    QObject* outlined = find("outlined")->property("background").value<QObject*>();
    EXPECT_EQ(filled->property("radius").toDouble(), 16.0);
    EXPECT_EQ(filled->property("border").value<QObject*>()->property("width").toDouble(), 0.0);
    EXPECT_EQ(filled->property("color").value<QColor>(), QColor("#41E6B0"));
    EXPECT_EQ(outlined->property("border").value<QObject*>()->property("width").toDouble(), 1.0);
    // Material would capitalise the label; ours keeps the text as written.
    EXPECT_EQ(find("filled")->property("font").value<QFont>().capitalization(), QFont::MixedCase);
}

TEST_F(Screens, HomeScreenIsDrawnFromTheState)
{
    QQuickItem* root = load(R"(
        import QtQuick
        import TesselVoice
        VoiceChatApp {})");
    ASSERT_NE(root, nullptr);
    auto* page = find<VoiceHomePage>("voiceHomePage");
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->state() != nullptr; }));
    EXPECT_EQ(root->property("title").toString(), QStringLiteral("Tessel Voice"));

    EXPECT_EQ(find("heading")->property("text").toString(), QStringLiteral("Voice chat cho Grimwold"));
    EXPECT_EQ(find("subtitle")->property("text").toString(),
              QStringLiteral("Kết nối nhanh với đồng đội và tập trung hoàn toàn vào cuộc chơi."));
    EXPECT_EQ(find("cardTitle")->property("text").toString(), QStringLiteral("Sẵn sàng kết nối"));
    EXPECT_EQ(find("statusLine")->property("text").toString(), QStringLiteral("Chưa kết nối"));
    EXPECT_FALSE(find("playerCount")->isVisible());

    auto state = page->state();
    state->setState([](VoiceHomePageState::Fields& s) {
        s.statusText = QStringLiteral("Lỗi kết nối: Exception: Token server HTTP 503");
        s.playerCount = 7; // not shown while not connected
    });
    EXPECT_EQ(find("statusLine")->property("text").toString(),
              QStringLiteral("Lỗi kết nối: Exception: Token server HTTP 503"));
    EXPECT_FALSE(find("playerCount")->isVisible());
    EXPECT_TRUE(waitUntil([&] { return find("body")->hasActiveFocus(); }, 2s)) << "the body takes focus when first shown";
}

TEST_F(Screens, TearingThePageDownDisposesItsState)
{
    ASSERT_NE(load("import QtQuick\nimport TesselVoice\nVoiceChatApp {}"), nullptr);
    auto* page = find<VoiceHomePage>("voiceHomePage");
    ASSERT_TRUE(waitUntil([&] { return page->state() != nullptr; }));
    std::weak_ptr<VoiceHomePageState> weak = page->state();
    owned.reset();
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

} // namespace

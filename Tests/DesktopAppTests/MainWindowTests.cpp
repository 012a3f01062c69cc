// The window over the real client object (no library handle here, so nothing is paired): it loads
// without a QML warning, which is where a binding to a property the client object does not have, or
// of another type, shows; and it follows the client's events.
#include "ClientProbe.h"

#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Stands in for the notification bridge: the window only listens to this signal and calls reply.
class ReplyRequests : public QObject {
    Q_OBJECT

public:
    Q_INVOKABLE void reply(const QString& id, int index, const QString& text) {
        replies.append(id + QLatin1Char('/') + QString::number(index) + QLatin1Char('/') + text);
    }
    QStringList replies;

Q_SIGNALS:
    void replyWanted(const QString& id, int index, const QString& label);
};

class MainWindowOverClient : public testing::Test {
protected:
    void SetUp() override {
        client = std::make_unique<ClientProbe>(QStringLiteral("Desk"), data.path());
        engine = std::make_unique<QQmlApplicationEngine>();
        engine->setOutputWarningsToStandardError(true);
        QObject::connect(engine.get(), &QQmlEngine::warnings, [this](const QList<QQmlError>& list) {
            for (const QQmlError& error : list)
                warnings.append(error.toString());
        });
        QQmlContext* context = engine->rootContext();
        context->setContextProperty(QStringLiteral("velmora"), client.get());
        context->setContextProperty(QStringLiteral("notifier"), &notifier);
        context->setContextProperty(QStringLiteral("about"), static_cast<QObject*>(nullptr));
        context->setContextProperty(QStringLiteral("autostart"), static_cast<QObject*>(nullptr));
        context->setContextProperty(QStringLiteral("clipboardInBackground"), true);
        engine->load(QUrl(QStringLiteral("qrc:/Velmora/qml/Main.qml")));
        ASSERT_EQ(engine->rootObjects().size(), 1);
        window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        engine.reset();
        client.reset();
    }

    QTemporaryDir data;
    std::unique_ptr<ClientProbe> client;
    ReplyRequests notifier;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
    QStringList warnings;
};

TEST_F(MainWindowOverClient, LoadsHiddenAtItsSizeWithoutWarnings) {
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->width(), 880);
    EXPECT_EQ(window->height(), 600);
    EXPECT_EQ(window->minimumSize(), QSize(720, 480));
    EXPECT_EQ(window->title(), QStringLiteral("Velmora"));
    auto* sidebar = window->findChild<QQuickItem*>(QStringLiteral("sidebar"));
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(sidebar->property("count").toInt(), 9);
    auto* add = window->findChild<QQuickItem*>(QStringLiteral("addPhoneButton"));
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(add->isVisible());
    EXPECT_EQ(warnings, QStringList());
    // Every other page is made when it is first shown: each loads without a warning too.
    const QVariantList sections = window->property("sections").toList();
    ASSERT_EQ(sections.size(), 9);
    for (const QVariant& section : sections) {
        const QString key = section.toMap().value(QStringLiteral("key")).toString();
        window->setProperty("section", key);
        QCoreApplication::processEvents();
        EXPECT_EQ(warnings, QStringList()) << key.toStdString();
    }
    auto* pages = window->findChild<QQuickItem*>(QStringLiteral("pages"));
    ASSERT_NE(pages, nullptr);
    for (QQuickItem* page : pages->childItems())
        EXPECT_NE(page->property("item").value<QObject*>(), nullptr);
}

// This suite's bus has no keyring, so the library cannot start: the Overview says so and what to do,
// instead of a pairing view that could never pair.
TEST_F(MainWindowOverClient, WithoutAKeyringTheOverviewSaysWhatIsWrongAndWhatToDo) {
    ASSERT_FALSE(client->hasHandle());
    EXPECT_EQ(client->libraryState(), QStringLiteral("unavailable"));
    EXPECT_TRUE(client->waitForPhoneList(0)); // nothing to wait for
    window->show();
    auto* problem = window->findChild<QQuickItem*>(QStringLiteral("keyringProblem"));
    auto* text = window->findChild<QQuickItem*>(QStringLiteral("keyringProblemText"));
    auto* pairing = window->findChild<QQuickItem*>(QStringLiteral("pairingView"));
    ASSERT_NE(problem, nullptr);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(pairing, nullptr);
    EXPECT_TRUE(problem->isVisible());
    EXPECT_FALSE(pairing->isVisible());
    EXPECT_EQ(client->pairingState(), QString()); // no pairing was started
    EXPECT_TRUE(
        text->property("text").toString().contains(QStringLiteral("Start or unlock your desktop's keyring")));
    EXPECT_EQ(warnings, QStringList());
}

TEST_F(MainWindowOverClient, FollowsStatusEventsWithoutWarnings) {
    window->show();
    for (const char* status : {"connecting", "connected Pixel", "revoked", "idle"})
        client->event(VELMORA_EVENT_STATUS, QString::fromUtf8(status));
    client->event(VELMORA_EVENT_CONNECTION, QStringLiteral(R"({"state":"connected","link":"usb"})"));
    EXPECT_EQ(warnings, QStringList());
}

TEST_F(MainWindowOverClient, ReplyRequestOpensTheDialogAndSendsTheReply) {
    Q_EMIT notifier.replyWanted(QStringLiteral("n7"), 1, QStringLiteral("Reply to Ann"));
    EXPECT_TRUE(window->isVisible());
    auto* box = window->findChild<QObject*>(QStringLiteral("replyBox"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->property("visible").toBool());
    auto* field = window->findChild<QQuickItem*>(QStringLiteral("replyField"));
    ASSERT_NE(field, nullptr);
    field->setProperty("text", QStringLiteral("On my way"));
    QMetaObject::invokeMethod(box, "accept");
    EXPECT_EQ(notifier.replies, QStringList{QStringLiteral("n7/1/On my way")});
    EXPECT_EQ(warnings, QStringList());
}

} // namespace

#include "MainWindowTests.moc"

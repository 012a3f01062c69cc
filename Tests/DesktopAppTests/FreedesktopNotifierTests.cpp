// The desktop-notification bridge against a fake notification server on a private bus: what it
// sends, how it paces and merges its calls, and how the server's signals come back as phone ids.
#include "FakeNotificationServer.h"
#include "FreedesktopNotifier.h"
#include "PrivateBus.h"

#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// An empty reply makes a plain button. A filled one makes the action a reply action, and its text
// is what the tests expect back as placeholder or label: action(1, "Reply", "Message") leads to
// "replyWanted m1 1 Message" on a server without inline replies.
QVariantMap action(int index, const QString& title, const QString& reply = QString()) {
    return {
        {QStringLiteral("index"), index}, {QStringLiteral("title"), title}, {QStringLiteral("reply"), reply}};
}

// The body is derived from the title, so title "Ann" gives "body of Ann", and tests tell
// successive posts of one id apart by title alone. The icon and silent keys are left out; a test
// that needs them inserts them.
QVariantMap posted(const QString& id, const QString& title, const QVariantList& actions = {}) {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("app"), QStringLiteral("Chat")},
            {QStringLiteral("title"), title},
            {QStringLiteral("body"), QStringLiteral("body of ") + title},
            {QStringLiteral("actions"), actions}};
}

// The warnings the code under test writes to the Qt log.
std::vector<QString>* capturedWarnings = nullptr;
// Qt takes a plain function pointer as message handler, so the text reaches the test's vector
// through the global pointer. While this handler is installed, messages of other types are
// dropped, not printed.
void captureWarning(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg && capturedWarnings != nullptr) capturedWarnings->push_back(text);
}

// Server and notifier sit on separate connections to one private bus, so their traffic crosses a
// real bus. The notifier's signals end up as strings in events_. Tests rely on round trips and a
// marker click, not on sleeps, to know that something has, or has not, happened.
class FreedesktopNotifierTest : public testing::Test {
protected:
    // Both the skip and the assertion return from here and keep the test body from running.
    // TearDown still runs then, with both pointers null.
    void SetUp() override {
        if (!bus_.failure().isEmpty()) GTEST_SKIP() << "no private D-Bus: " << bus_.failure().toStdString();
        serverBus_ = bus_.connect();
        clientBus_ = bus_.connect();
        ASSERT_TRUE(serverBus_.isConnected() && clientBus_.isConnected());
        server_ = std::make_unique<FakeNotificationServer>(serverBus_);
    }

    // The notifier goes before the server, so it is no longer there to react when the server
    // leaves. It must also be gone before the fixture's members are destroyed: events_ is declared
    // after notifier_ and would die first, while the recording lambdas still point at it.
    void TearDown() override {
        notifier_.reset();
        server_.reset();
    }

    // The notifier, once its capabilities request has been answered (unless the test holds it).
    FreedesktopNotifier& start(const QStringList& capabilities = {}) {
        // Capabilities are set and the name is owned before the notifier exists, because the
        // notifier asks for them without being told to.
        server_->setCapabilities(capabilities);
        // The ASSERT macros need a function returning void; this one returns a reference, so the
        // failure is recorded and the code goes on.
        if (!server_->start()) ADD_FAILURE() << "the fake server could not own its name";
        notifier_ = std::make_unique<FreedesktopNotifier>(clientBus_);
        // Connected before the round trip below, which can already deliver signals.
        record(*notifier_);
        // The capabilities answer comes back before the answer to this later call.
        EXPECT_TRUE(syncWithServer(clientBus_));
        return *notifier_;
    }

    // Each signal becomes one string holding its arguments, so a single comparison of events_
    // checks kinds, values and order. For example actionChosen("m1", 3) is stored as "action m1
    // 3".
    void record(FreedesktopNotifier& notifier) {
        QObject::connect(&notifier, &FreedesktopNotifier::actionChosen, [this](const QString& id, int index) {
            events_.push_back(QStringLiteral("action %1 %2").arg(id).arg(index));
        });
        QObject::connect(&notifier, &FreedesktopNotifier::replied,
                         [this](const QString& id, int index, const QString& text) {
                             events_.push_back(
                                 QStringLiteral("replied %1 %2 %3").arg(id).arg(index).arg(text));
                         });
        QObject::connect(&notifier, &FreedesktopNotifier::replyWanted,
                         [this](const QString& id, int index, const QString& label) {
                             events_.push_back(
                                 QStringLiteral("replyWanted %1 %2 %3").arg(id).arg(index).arg(label));
                         });
        QObject::connect(&notifier, &FreedesktopNotifier::clicked,
                         [this](const QString& id) { events_.push_back(QStringLiteral("clicked ") + id); });
        QObject::connect(&notifier, &FreedesktopNotifier::dismissed,
                         [this](const QString& id) { events_.push_back(QStringLiteral("dismissed ") + id); });
    }

    // Waits until the server has recorded this many Notify calls.
    bool notified(qsizetype count) {
        // At least this many, so a surplus call does not turn into a timeout. Tests that care
        // about the exact number do a round trip afterwards and then compare the size.
        return waitUntil([&] { return server_->notifications().size() >= count; });
    }

    // Shows id and returns the server id it was given.
    uint shown(const QVariantMap& notification) {
        // The list keeps growing over a test, so the new call is recognised by its growth from
        // here.
        const qsizetype before = server_->notifications().size();
        notifier_->show(notification);
        // 0 stands for a timeout; the fake server's ids count from 1, so it cannot be mistaken for
        // a real one.
        if (!notified(before + 1)) return 0;
        // The reply is on its way back; the next round trip comes after it.
        EXPECT_TRUE(syncWithServer(clientBus_));
        // The last entry is the one just shown provided no other post is waiting to go out, so
        // call this with nothing held or paused.
        return server_->notifications().last().serverId;
    }

    // Everything the server sent before this has been handled by the notifier: the server clicks a
    // notification of its own and the test waits for that click to come back.
    void settle() {
        // The marker is posted once per server and reused. The first settle() therefore adds one
        // Notify to the server's list, which tests counting calls must allow for.
        if (markerServerId_ == 0)
            markerServerId_ = shown(posted(QStringLiteral("marker"), QStringLiteral("m")));
        const QString marker = QStringLiteral("clicked marker");
        // D-Bus keeps the order of messages from one sender, so when this click comes back, the
        // signals emitted before it have been handled too.
        server_->emitActionInvoked(markerServerId_, QStringLiteral("default"));
        // The assertion leaves settle() but not the calling test. The marker has to be the newest
        // event, so nothing the server sends may follow it until this returns.
        ASSERT_TRUE(waitUntil([&] { return !events_.empty() && events_.back() == marker; }));
        // The marker is taken off again, leaving just the test's own events for comparison.
        events_.pop_back();
    }

    // Declared first and so destroyed last: the connections, server and notifier built on this bus
    // are gone before it.
    PrivateBus bus_;
    // QDBusConnection has no default constructor; these are placeholders until SetUp assigns the
    // real connections.
    QDBusConnection serverBus_{QString()};
    QDBusConnection clientBus_{QString()};
    std::unique_ptr<FakeNotificationServer> server_;
    std::unique_ptr<FreedesktopNotifier> notifier_;
    std::vector<QString> events_;
    // 0 means the marker has not been shown on the current server yet.
    uint markerServerId_ = 0;
};

TEST_F(FreedesktopNotifierTest, PostsBeforeTheCapabilitiesAnswerAreSentAfterItNewestPerId) {
    // Has to come before start(), whose notifier sends the request at once. The round trip in
    // start() still completes, since just the capabilities answer is held.
    server_->setHoldCapabilities(true);
    start();
    ASSERT_EQ(server_->capabilityRequests(), 1);
    notifier_->show(posted(QStringLiteral("a"), QStringLiteral("first")));
    notifier_->show(posted(QStringLiteral("b"), QStringLiteral("other")));
    notifier_->show(posted(QStringLiteral("a"), QStringLiteral("second")));
    // A post without an id is dropped: four posts end as two calls, one for "a" and one for "b".
    notifier_->show(posted(QString(), QStringLiteral("no id")));
    // A Notify sent earlier on this connection would have reached the server by now, so the empty
    // list proves the posts were kept back.
    ASSERT_TRUE(syncWithServer(clientBus_));
    EXPECT_TRUE(server_->notifications().isEmpty());

    server_->answerCapabilities();
    ASSERT_TRUE(notified(2));
    ASSERT_TRUE(syncWithServer(clientBus_));
    ASSERT_EQ(server_->notifications().size(), 2);
    // "b" comes first although "a" was posted before it: posting "a" again moved it behind "b".
    EXPECT_EQ(server_->notifications()[0].summary, QStringLiteral("other"));
    EXPECT_EQ(server_->notifications()[1].summary, QStringLiteral("second"));
}

TEST_F(FreedesktopNotifierTest, NotifyCarriesTheNotificationAsTheServerExpectsIt) {
    start();
    QVariantMap loud = posted(QStringLiteral("a"), QStringLiteral("Ann"));
    // The space in the path checks the encoding: a local path is sent as a file URL with the space
    // as %20.
    loud.insert(QStringLiteral("icon"), QStringLiteral("/tmp/icons/chat app.png"));
    QVariantMap silent = posted(QStringLiteral("b"), QStringLiteral("Bob"));
    silent.insert(QStringLiteral("silent"), true);
    shown(loud);
    shown(silent);

    const auto& sent = server_->notifications();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].app, QStringLiteral("Chat"));
    EXPECT_EQ(sent[0].replacesId, 0u);
    EXPECT_EQ(sent[0].icon, QStringLiteral("file:///tmp/icons/chat%20app.png"));
    EXPECT_EQ(sent[0].summary, QStringLiteral("Ann"));
    EXPECT_EQ(sent[0].body, QStringLiteral("body of Ann"));
    EXPECT_EQ(sent[0].actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open")}));
    // In the notification specification -1 leaves the expiry time to the server.
    EXPECT_EQ(sent[0].expireTimeout, -1);
    EXPECT_EQ(sent[0].hints.value(QStringLiteral("urgency")).toInt(), 1);
    // The specification wants urgency as a byte. toInt() above would accept a wider integer as
    // well, so the type is checked separately.
    EXPECT_EQ(sent[0].hints.value(QStringLiteral("urgency")).metaType(), QMetaType::fromType<uchar>());
    EXPECT_FALSE(sent[0].hints.contains(QStringLiteral("suppress-sound")));

    // Without an icon of its own a notification falls back to the themed name "phone".
    EXPECT_EQ(sent[1].icon, QStringLiteral("phone"));
    EXPECT_EQ(sent[1].hints.value(QStringLiteral("urgency")).toInt(), 0);
    EXPECT_EQ(sent[1].hints.value(QStringLiteral("suppress-sound")), QVariant(true));
}

// Actions, inline replies and markup by the server's capabilities; then what the user does there,
// mapped back to the phone's id and action index.
TEST_F(FreedesktopNotifierTest, ActionsAndRepliesFollowTheServersCapabilities) {
    struct Case {
        QStringList capabilities;
        QStringList actions;
        QString body;
        bool inlineReply;
    };
    // Contains characters that are special in markup. They must arrive escaped where the server
    // announces body-markup, and untouched where it does not, or the user would read "&lt;".
    const QString markup = QStringLiteral("a < b & c");
    // A notification has room for one inline reply, so the first action with a reply text takes it
    // and the second stays an ordinary button, "a:2". Without the capability the first becomes
    // "a:1" as well. The number in a key is the phone's action index.
    const std::vector<Case> cases = {
        {{QStringLiteral("inline-reply"), QStringLiteral("body-markup")},
         {"default", "Open", "inline-reply", "Reply", "a:2", "Reply all", "a:3", "Mark read"},
         QStringLiteral("a &lt; b &amp; c"),
         true},
        {{QStringLiteral("body")},
         {"default", "Open", "a:1", "Reply", "a:2", "Reply all", "a:3", "Mark read"},
         markup,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capabilities.join(u',').toStdString());
        // Each case needs a notifier that asks for capabilities afresh, and the old server has to
        // go before a new one takes the same name on the same connection.
        TearDown();
        events_.clear();
        // The old marker id belonged to the previous server; keeping it would make settle() click
        // a notification the new one has not shown.
        markerServerId_ = 0;
        server_ = std::make_unique<FakeNotificationServer>(serverBus_);
        start(c.capabilities);
        QVariantMap message =
            posted(QStringLiteral("m1"), QStringLiteral("Ann"),
                   {action(1, QStringLiteral("Reply"), QStringLiteral("Message")),
                    action(2, QStringLiteral("Reply all"), QStringLiteral("Message everyone")),
                    action(3, QStringLiteral("Mark read"))});
        message.insert(QStringLiteral("body"), markup);
        const uint serverId = shown(message);
        // Refers into the server's list, so it is read before settle(), whose marker post can
        // append to that list.
        const auto& sent = server_->notifications().last();
        EXPECT_EQ(sent.actions, c.actions);
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(sent.hints.value(QStringLiteral("x-kde-reply-placeholder-text")).toString(),
                  c.inlineReply ? QStringLiteral("Message") : QString());
        EXPECT_EQ(sent.hints.contains(QStringLiteral("x-kde-reply-submit-button-text")), c.inlineReply);

        server_->emitActionInvoked(serverId, QStringLiteral("a:1"));
        server_->emitActionInvoked(serverId, QStringLiteral("a:2"));
        server_->emitActionInvoked(serverId, QStringLiteral("a:3"));
        server_->emitActionInvoked(serverId, QStringLiteral("a:x"));
        server_->emitActionInvoked(serverId, QStringLiteral("inline-reply"));
        server_->emitActionInvoked(serverId, QStringLiteral("default"));
        server_->emitReplied(serverId, QStringLiteral("on my way"));
        // An id no notification was given; it must add no event.
        server_->emitActionInvoked(serverId + 100, QStringLiteral("default"));
        settle();
        std::vector<QString> expected;
        // With an inline reply, "a:1" is no button of this notification: a plain action index.
        expected.push_back(c.inlineReply ? QStringLiteral("action m1 1")
                                         : QStringLiteral("replyWanted m1 1 Message"));
        expected.push_back(QStringLiteral("replyWanted m1 2 Message everyone"));
        expected.push_back(QStringLiteral("action m1 3"));
        expected.push_back(QStringLiteral("action m1 0"));
        expected.push_back(QStringLiteral("clicked m1"));
        // The reply signal carries no action index, so the notifier supplies 1, the action that
        // took the inline reply. Without that capability the signal yields nothing.
        if (c.inlineReply) expected.push_back(QStringLiteral("replied m1 1 on my way"));
        EXPECT_EQ(events_, expected);
    }
}

// Post 1 is held at the server, 2 waits behind it and 3 takes the place of 2, so three posts cost
// two calls.
TEST_F(FreedesktopNotifierTest, PostsWhileNotifyIsInFlightBecomeOneUpdateWithTheNewest) {
    start();
    server_->setAnswers({FakeNotificationServer::Answer::Hold});
    notifier_->show(posted(QStringLiteral("a"), QStringLiteral("1")));
    notifier_->show(posted(QStringLiteral("a"), QStringLiteral("2")));
    notifier_->show(posted(QStringLiteral("a"), QStringLiteral("3")));
    ASSERT_TRUE(notified(1));
    // Had 2 or 3 been sent already, this round trip would have brought them to the server; the
    // count of one shows they wait.
    ASSERT_TRUE(syncWithServer(clientBus_));
    ASSERT_EQ(server_->notifications().size(), 1);

    server_->answerHeld(FakeNotificationServer::Answer::Reply);
    ASSERT_TRUE(notified(2));
    ASSERT_TRUE(syncWithServer(clientBus_));
    const auto& sent = server_->notifications();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[1].summary, QStringLiteral("3"));
    // The update needs the first call's server id, which is why it cannot go out before that
    // answer.
    EXPECT_EQ(sent[1].replacesId, sent[0].serverId);
}

TEST_F(FreedesktopNotifierTest, RemovalWhileInFlightClosesOnceTheServerIdArrivesUnlessPostedAgain) {
    start();
    // Both passes share one server, so each uses its own id and counts from the totals at its
    // start.
    for (const bool postedAgain : {false, true}) {
        SCOPED_TRACE(postedAgain ? "posted again" : "removed");
        const QString id = postedAgain ? QStringLiteral("again") : QStringLiteral("gone");
        const qsizetype before = server_->notifications().size();
        const qsizetype closedBefore = server_->closed().size();
        server_->setAnswers({FakeNotificationServer::Answer::Hold});
        notifier_->show(posted(id, QStringLiteral("1")));
        ASSERT_TRUE(notified(before + 1));
        // No server id is known yet, so the close can be carried out only after the held answer
        // below delivers one.
        notifier_->close(id);
        if (postedAgain) notifier_->show(posted(id, QStringLiteral("2")));
        ASSERT_TRUE(syncWithServer(clientBus_));
        const uint serverId = server_->notifications().last().serverId;
        server_->answerHeld(FakeNotificationServer::Answer::Reply);
        if (postedAgain) {
            ASSERT_TRUE(notified(before + 2));
            ASSERT_TRUE(syncWithServer(clientBus_));
            // The newer post cancels the pending close and updates the same server notification
            // instead.
            EXPECT_EQ(server_->closed().size(), closedBefore);
            EXPECT_EQ(server_->notifications().last().replacesId, serverId);
        } else {
            ASSERT_TRUE(waitUntil([&] { return server_->closed().size() > closedBefore; }));
            EXPECT_EQ(server_->closed().last(), serverId);
            EXPECT_EQ(server_->notifications().size(), before + 1);
            // The mapping is gone with it: the server's late signals for that id are ignored.
            server_->emitClosed(serverId, 2);
            settle();
            EXPECT_TRUE(events_.empty());
        }
    }
}

TEST_F(FreedesktopNotifierTest, RefusalHoldsNotificationsForThePauseThenShowsTheNewestOfEach) {
    start();
    EXPECT_EQ(notifier_->holdInterval(), 1000);
    // The pause ends when the test says so, not after a time.
    notifier_->setHoldInterval(3600 * 1000);
    // Holding the call first makes sure a2 is already queued when the refusal comes; the refused
    // a1 must then give way to a2 rather than be retried.
    server_->setAnswers({FakeNotificationServer::Answer::Hold});
    notifier_->show(posted(QStringLiteral("a"), QStringLiteral("a1")));
    notifier_->show(posted(QStringLiteral("a"), QStringLiteral("a2"))); // queued behind the call
    ASSERT_TRUE(notified(1));
    server_->answerHeld(FakeNotificationServer::Answer::Refuse);
    ASSERT_TRUE(syncWithServer(clientBus_)); // the refusal has arrived: the pause runs

    notifier_->show(posted(QStringLiteral("b"), QStringLiteral("b1")));
    notifier_->show(posted(QStringLiteral("c"), QStringLiteral("c1")));
    notifier_->show(posted(QStringLiteral("b"), QStringLiteral("b2")));
    // Closing during the pause discards the waiting post, so "c" never reaches the server.
    notifier_->close(QStringLiteral("c"));
    ASSERT_TRUE(syncWithServer(clientBus_));
    ASSERT_EQ(server_->notifications().size(), 1);

    // Shortening the interval also ends the pause already running. The three calls are then a1, a2
    // and b2.
    notifier_->setHoldInterval(0);
    ASSERT_TRUE(notified(3));
    ASSERT_TRUE(syncWithServer(clientBus_));
    const auto& sent = server_->notifications();
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[1].summary, QStringLiteral("a2"));
    // The refused call brought no server id, so a2 goes out as a new notification.
    EXPECT_EQ(sent[1].replacesId, 0u);
    EXPECT_EQ(sent[2].summary, QStringLiteral("b2"));
}

TEST_F(FreedesktopNotifierTest, OnlyADismissalByTheUserWithoutAnActionReachesThePhone) {
    // The reason numbers are those of the specification: 1 expired, 2 dismissed by the user, 3
    // closed by a call, 4 undefined.
    struct Case {
        const char* name;
        const char* actionFirst; // nullptr: none
        uint reason;
        bool dismissed;
    };
    const std::vector<Case> cases = {
        {"dismissed", nullptr, 2, true},
        {"dismissed after an action", "a:3", 2, false},
        {"dismissed after a click", "default", 2, false},
        {"expired", nullptr, 1, false},
        {"closed by a call", nullptr, 3, false},
        {"undefined", nullptr, 4, false},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QString::fromUtf8(c.name);
        const uint serverId =
            shown(posted(id, QStringLiteral("t"), {action(3, QStringLiteral("Mark read"))}));
        if (c.actionFirst != nullptr) server_->emitActionInvoked(serverId, QString::fromUtf8(c.actionFirst));
        server_->emitClosed(serverId, c.reason);
        // Reason 2 is the one that would be reported, so a mapping left behind by the first signal
        // would show up as an extra event, for instance in the expired case.
        server_->emitClosed(serverId, 2); // the id is no longer known
        settle();
        const bool gotDismissed = !events_.empty() && events_.back() == QStringLiteral("dismissed ") + id;
        EXPECT_EQ(gotDismissed, c.dismissed);
        // Counting catches duplicates and stray events: "dismissed after an action" gives 1 + 0,
        // "dismissed" 0 + 1 and "expired" 0 + 0.
        EXPECT_EQ(events_.size(), (c.actionFirst != nullptr ? 1u : 0u) + (c.dismissed ? 1u : 0u));
        events_.clear();
    }
}

// Any process on the session bus can send a signal that looks like the server's; only the owner of
// the service name is listened to.
TEST_F(FreedesktopNotifierTest, SignalsFromAnyoneButTheServiceOwnerAreIgnored) {
    start({QStringLiteral("inline-reply")});
    const uint serverId = shown(posted(
        QStringLiteral("m1"), QStringLiteral("Ann"),
        {action(1, QStringLiteral("Reply"), QStringLiteral("Message")), action(2, QStringLiteral("Like"))}));
    ClosedSignalProbe probe(clientBus_);
    // A further connection to the same bus has a unique name of its own, which is how its signals
    // differ from the server's.
    QDBusConnection intruder = bus_.connect();
    FakeNotificationServer::emitRepliedFrom(intruder, serverId, QStringLiteral("forged"));
    FakeNotificationServer::emitActionInvokedFrom(intruder, serverId, QStringLiteral("a:2"));
    FakeNotificationServer::emitActionInvokedFrom(intruder, serverId, QStringLiteral("default"));
    // Sent last, so that hearing it means the others have come in. Were it obeyed, the mapping
    // would be lost and the real signals below would produce no events.
    FakeNotificationServer::emitClosedFrom(intruder, serverId, 2);
    // The probe hears the last forged signal; one more round trip lets every delivery queued with
    // it run.
    ASSERT_TRUE(waitUntil([&] { return probe.count() == 1; }));
    ASSERT_TRUE(syncWithServer(clientBus_));
    EXPECT_TRUE(events_.empty());

    server_->emitReplied(serverId, QStringLiteral("real"));
    server_->emitActionInvoked(serverId, QStringLiteral("a:2"));
    settle();
    EXPECT_EQ(events_,
              (std::vector<QString>{QStringLiteral("replied m1 1 real"), QStringLiteral("action m1 2")}));
}

TEST_F(FreedesktopNotifierTest, ServiceFailuresAreLoggedAndNotRetried) {
    std::vector<QString> warnings;
    capturedWarnings = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler(captureWarning);
    // Restoring in a destructor covers the early return of a failed assertion too. It is declared
    // after warnings and so runs before that vector dies; clearing the pointer matters because the
    // fixture's notifier lives on until TearDown.
    struct Restore {
        QtMessageHandler handler;
        ~Restore() {
            qInstallMessageHandler(handler);
            capturedWarnings = nullptr;
        }
    } restore{previous};

    // No server on the bus at all.
    {
        FreedesktopNotifier lonely(clientBus_);
        // Waiting for the first warning before posting fixes the order of the two. The second
        // shows that a post is still attempted after the capabilities request has failed.
        ASSERT_TRUE(waitUntil([&] { return warnings.size() == 1; }));
        lonely.show(posted(QStringLiteral("a"), QStringLiteral("1")));
        ASSERT_TRUE(waitUntil([&] { return warnings.size() == 2; }));
    }
    EXPECT_EQ(warnings[0],
              QStringLiteral(
                  "velmora: no desktop notification service: org.freedesktop.DBus.Error.ServiceUnknown"));
    EXPECT_EQ(warnings[1],
              QStringLiteral("velmora: notification not shown: org.freedesktop.DBus.Error.ServiceUnknown"));

    // A server that fails one call: the newer post queued behind it still goes out, as a new one.
    start();
    server_->setAnswers({FakeNotificationServer::Answer::Hold});
    notifier_->show(posted(QStringLiteral("a"), QStringLiteral("1")));
    notifier_->show(posted(QStringLiteral("a"), QStringLiteral("2")));
    ASSERT_TRUE(notified(1));
    server_->answerHeld(FakeNotificationServer::Answer::Fail);
    ASSERT_TRUE(notified(2));
    ASSERT_TRUE(syncWithServer(clientBus_));
    EXPECT_EQ(server_->notifications().size(), 2);
    EXPECT_EQ(server_->notifications()[1].summary, QStringLiteral("2"));
    // The failed call left no id to replace. Two calls in total, "1" and then "2", show that "1"
    // was not sent again.
    EXPECT_EQ(server_->notifications()[1].replacesId, 0u);
    // The two from the lonely notifier plus one for the failed call; the successful second post
    // adds none.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[2],
              QStringLiteral("velmora: notification not shown: org.freedesktop.DBus.Error.Failed"));
}

} // namespace

// The history model the Notifications page lists: updated in place by key (a row that stays is never
// removed and inserted again, so its delegate and what is typed in it survive), read only while shown
// and one read at a time, drafts kept per key. Qt's model tester checks every change it signals.

#include "NotificationHistoryModel.h"

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An entry as the library lists it.
QVariantMap entry(const QString& key, const QString& app = QStringLiteral("Chat"),
                  const QString& title = QStringLiteral("T")) {
    return {{QStringLiteral("key"), key},        {QStringLiteral("package"), QStringLiteral("com.") + app},
            {QStringLiteral("app"), app},        {QStringLiteral("title"), title},
            {QStringLiteral("text"), QString()}, {QStringLiteral("at"), 1700000000000.0}};
}

QVariantMap panel(const std::vector<QVariantMap>& entries) {
    QVariantList list;
    for (const auto& e : entries)
        list.append(e);
    return {{QStringLiteral("entries"), list}};
}

QStringList keys(const NotificationHistoryModel& model) {
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.data(model.index(row), NotificationHistoryModel::KeyRole).toString();
    return out;
}

struct Shown : testing::Test {
    NotificationHistoryModel model;
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QStringList reads;
    QVariantMap next;

    void SetUp() override {
        QObject::connect(&model, &NotificationHistoryModel::readWanted,
                         [this](const QString& search) { reads << search; });
    }
    // Answers the read asked for with `p`.
    void answer(const QVariantMap& p) {
        ASSERT_FALSE(reads.isEmpty());
        model.apply(reads.back(), p);
    }
};

TEST_F(Shown, NothingIsReadWhileHiddenAndOnceWhenShown) {
    for (int i = 0; i < 5; ++i)
        model.invalidate();
    model.setSearch(QStringLiteral("a"));
    EXPECT_TRUE(reads.isEmpty());
    model.setListShown(true);
    EXPECT_EQ(reads, QStringList{QStringLiteral("a")});
    // Changes while a read is under way ask for one more read, after it.
    model.invalidate();
    model.invalidate();
    EXPECT_EQ(reads.size(), 1);
    answer(panel({entry("k1")}));
    EXPECT_EQ(reads.size(), 2);
    answer(panel({entry("k1")}));
    EXPECT_EQ(reads.size(), 2);
    // The dialog's app list reads the whole history.
    model.setAppsShown(true);
    EXPECT_EQ(reads.back(), QString());
    answer(panel({entry("k1", "Mail"), entry("k2", "Chat"), entry("k3", "Mail", "older")}));
    EXPECT_EQ(model.apps().size(), 2);
    EXPECT_EQ(keys(model), QStringList{QStringLiteral("k1")}); // the page's search still holds
}

TEST_F(Shown, RowsThatStayAreKeptInPlaceAndNewOnesInserted) {
    model.setListShown(true);
    answer(panel({entry("b"), entry("c"), entry("d")}));
    const QPersistentModelIndex c(model.index(1));
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    struct Step {
        const char* name;
        std::vector<QVariantMap> entries;
        QStringList keys;
        int insertions;
        int removals;
    };
    const Step steps[] = {
        {"a new notification on top",
         {entry("a"), entry("b"), entry("c"), entry("d")},
         {"a", "b", "c", "d"},
         1,
         0},
        {"one removed", {entry("a"), entry("c"), entry("d")}, {"a", "c", "d"}, 1, 1},
        {"one updated to the top", {entry("d"), entry("a"), entry("c")}, {"d", "a", "c"}, 1, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        model.invalidate();
        answer(panel(step.entries));
        EXPECT_EQ(keys(model), step.keys);
        EXPECT_EQ(inserted.count(), step.insertions);
        EXPECT_EQ(removed.count(), step.removals);
        EXPECT_EQ(reset.count(), 0);
        ASSERT_TRUE(c.isValid()); // the row of "c" was never taken out
        EXPECT_EQ(c.data(NotificationHistoryModel::KeyRole).toString(), QStringLiteral("c"));
    }
}

TEST_F(Shown, AppRunsAreHeadedByTheirFirstRow) {
    model.setListShown(true);
    answer(panel({entry("1", "Chat"), entry("2", "Chat"), entry("3", "Mail"), entry("4", "Chat")}));
    std::vector<bool> heads;
    for (int row = 0; row < model.rowCount(); ++row)
        heads.push_back(model.data(model.index(row), NotificationHistoryModel::FirstOfAppRole).toBool());
    EXPECT_EQ(heads, (std::vector<bool>{true, false, true, true}));
    // A Mail row on top makes the Chat row below it head a run.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.invalidate();
    answer(panel({entry("0", "Mail"), entry("1", "Chat"), entry("2", "Chat"), entry("3", "Mail"),
                  entry("4", "Chat")}));
    EXPECT_TRUE(model.data(model.index(1), NotificationHistoryModel::FirstOfAppRole).toBool());
}

TEST_F(Shown, DraftsStayWithTheirKeyUntilSentOrGone) {
    model.setListShown(true);
    answer(panel({entry("k1"), entry("k2")}));
    model.setDraft(QStringLiteral("k2"), QStringLiteral("on my w"));
    model.invalidate();
    answer(panel({entry("k0"), entry("k1"), entry("k2")}));
    EXPECT_EQ(model.data(model.index(2), NotificationHistoryModel::DraftRole).toString(),
              QStringLiteral("on my w"));
    // Filtered out by a search, it is kept; gone from the whole history, it goes.
    model.setSearch(QStringLiteral("x"));
    answer(panel({}));
    EXPECT_EQ(model.draft(QStringLiteral("k2")), QStringLiteral("on my w"));
    model.setSearch(QString());
    answer(panel({entry("k0")}));
    EXPECT_EQ(model.draft(QStringLiteral("k2")), QString());
    model.setDraft(QStringLiteral("k0"), QStringLiteral("sent"));
    model.setDraft(QStringLiteral("k0"), QString());
    EXPECT_EQ(model.draft(QStringLiteral("k0")), QString());
}

TEST(NotificationHistoryModelParse, OnlyARealFalseHidesTheHistoryAndRowsNeedAKey) {
    EXPECT_TRUE(NotificationHistoryModel::parse({}).phoneHasAccess);
    EXPECT_TRUE(NotificationHistoryModel::parse({{QStringLiteral("phoneHasAccess"), 0}}).phoneHasAccess);
    EXPECT_FALSE(NotificationHistoryModel::parse({{QStringLiteral("phoneHasAccess"), false}}).phoneHasAccess);
    const auto parsed =
        NotificationHistoryModel::parse(panel({entry("a"), entry(""), entry("a"), entry("b")}));
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(parsed.entries[0].key, QStringLiteral("a"));
    EXPECT_EQ(parsed.entries[1].key, QStringLiteral("b"));
}

} // namespace

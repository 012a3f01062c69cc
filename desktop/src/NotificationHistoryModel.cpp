/*
 * Keeps a list of notification entries in step with repeated reads of the phone's history. The
 * setters and invalidate() note what is shown and what has changed, then call pump(), which emits
 * readWanted for at most one read at a time. The answer comes back through apply(), which hands
 * the entries to updateApps() and updateRows() and calls pump() again for whatever went stale
 * meanwhile. Staleness is a comparison of counters: change_ grows with each invalidate(), and
 * listFresh_ and appsFresh_ hold the value that their last read answered for.
 */
#include "NotificationHistoryModel.h"

#include <QSet>

#include <algorithm>
#include <utility>

namespace {

QString textOf(const QVariantMap& entry, const char* name) {
    const QVariant value = entry.value(QLatin1String(name));
    // A missing value gives a null string rather than an empty one; updateApps() tells the two
    // apart with isNull() when it picks a label.
    return value.isValid() && !value.isNull() ? value.toString() : QString();
}

} // namespace

NotificationHistoryModel::NotificationHistoryModel(QObject* parent) : QAbstractListModel(parent) {}

NotificationHistoryModel::Panel NotificationHistoryModel::parse(const QVariantMap& panel) {
    Panel out;
    const QVariant access = panel.value(QStringLiteral("phoneHasAccess"));
    // Only a real false hides the history behind the access hint.
    out.phoneHasAccess = !(access.typeId() == QMetaType::Bool && !access.toBool());
    const QVariantList entries = panel.value(QStringLiteral("entries")).toList();
    out.entries.reserve(static_cast<std::size_t>(entries.size()));
    QSet<QString> keys;
    for (const QVariant& item : entries) {
        const QVariantMap entry = item.toMap();
        Entry row;
        row.key = textOf(entry, "key");
        // The key is what a row is known by: an entry without one, or with one seen already, is left out.
        if (row.key.isEmpty() || keys.contains(row.key)) continue;
        keys.insert(row.key);
        row.package = textOf(entry, "package");
        row.app = textOf(entry, "app");
        row.title = textOf(entry, "title");
        row.text = textOf(entry, "text");
        const QVariant at = entry.value(QStringLiteral("at"));
        bool ok = false;
        const double when = at.toDouble(&ok);
        row.at = ok && at.typeId() != QMetaType::QString ? when : -1;
        row.redacted = entry.value(QStringLiteral("redacted")).toBool();
        row.canReply = entry.value(QStringLiteral("canReply")).toBool();
        out.entries.push_back(std::move(row));
    }
    return out;
}

int NotificationHistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// Runs go by app label, not package: apps A, A, B, A give true, false, true, true. The row must
// exist.
bool NotificationHistoryModel::firstOfApp(int row) const {
    return row == 0 ||
           rows_[static_cast<std::size_t>(row) - 1].app != rows_[static_cast<std::size_t>(row)].app;
}

QVariant NotificationHistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const Entry& entry = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case KeyRole:
        return entry.key;
    case PackageRole:
        return entry.package;
    case AppRole:
        return entry.app;
    case Qt::DisplayRole:
    case TitleRole:
        return entry.title;
    case TextRole:
        return entry.text;
    case AtRole:
        return entry.at;
    case RedactedRole:
        return entry.redacted;
    case CanReplyRole:
        return entry.canReply;
    case FirstOfAppRole:
        return firstOfApp(index.row());
    case DraftRole:
        return drafts_.value(entry.key);
    default:
        return {};
    }
}

QHash<int, QByteArray> NotificationHistoryModel::roleNames() const {
    return {{KeyRole, "key"},           {PackageRole, "package"},   {AppRole, "app"},
            {TitleRole, "title"},       {TextRole, "text"},         {AtRole, "at"},
            {RedactedRole, "redacted"}, {CanReplyRole, "canReply"}, {FirstOfAppRole, "firstOfApp"},
            {DraftRole, "draft"}};
}

void NotificationHistoryModel::setListShown(bool shown) {
    if (listShown_ == shown) return;
    listShown_ = shown;
    Q_EMIT listShownChanged();
    pump();
}

void NotificationHistoryModel::setAppsShown(bool shown) {
    if (appsShown_ == shown) return;
    appsShown_ = shown;
    Q_EMIT appsShownChanged();
    pump();
}

void NotificationHistoryModel::setSearch(const QString& search) {
    if (search_ == search) return;
    search_ = search;
    Q_EMIT searchChanged();
    pump();
}

void NotificationHistoryModel::invalidate() {
    ++change_;
    pump();
}

// Serves the list first and the app list second. With both shown and stale and the search "bob",
// it reads "bob", and apply() then comes back here for the whole history; with an empty search one
// read serves both.
void NotificationHistoryModel::pump() {
    if (reading_) return;
    QString wanted;
    if (listShown_ && (listFresh_ != change_ || listSearch_ != search_)) {
        wanted = search_;
    } else if (appsShown_ && appsFresh_ != change_) {
        wanted.clear();
    } else {
        return;
    }
    // Set before the signal, because a directly connected receiver may call apply() at once, and
    // apply() drops an answer while reading_ is false.
    reading_ = true;
    // If change_ goes from 5 to 6 during the read, the answer is marked fresh as of 5 and pump()
    // asks again.
    readingAt_ = change_;
    Q_EMIT readWanted(wanted);
}

void NotificationHistoryModel::readFailed() {
    // No pump() here: the content is still stale, so it would ask again at once and could loop on
    // a lasting failure.
    reading_ = false;
}

void NotificationHistoryModel::apply(const QString& search, const QVariantMap& panel) {
    apply(search, parse(panel));
}

void NotificationHistoryModel::apply(const QString& search, Panel panel) {
    if (!reading_) return; // an answer nobody asked for
    reading_ = false;
    if (panel.phoneHasAccess != phoneHasAccess_) {
        phoneHasAccess_ = panel.phoneHasAccess;
        Q_EMIT phoneHasAccessChanged();
    }
    // Only a read of the whole history may rebuild the apps or prune drafts, as a search result
    // can lack keys that the history still holds.
    if (search.isEmpty()) {
        updateApps(panel.entries);
        appsFresh_ = readingAt_;
        // A draft of a notification the history no longer holds has nothing to go to.
        QSet<QString> keys;
        for (const Entry& entry : panel.entries)
            keys.insert(entry.key);
        for (auto it = drafts_.begin(); it != drafts_.end();)
            it = keys.contains(it.key()) ? std::next(it) : drafts_.erase(it);
    }
    // The search may have changed during the read: an answer for "b" when search_ is now "bob"
    // leaves the rows alone, and pump() asks for "bob" if the list is shown.
    if (search == search_) {
        updateRows(std::move(panel.entries));
        listFresh_ = readingAt_;
        listSearch_ = search;
    }
    pump();
}

void NotificationHistoryModel::updateApps(const std::vector<Entry>& entries) {
    // One per package, labelled by its last entry, as the dialog lists them.
    QVariantList apps;
    QHash<QString, qsizetype> at;
    for (const Entry& entry : entries) {
        if (entry.package.isEmpty()) continue;
        const QVariantMap app{{QStringLiteral("package"), entry.package},
                              {QStringLiteral("app"), entry.app.isNull() ? entry.package : entry.app}};
        // A repeated package keeps its first position and takes the later label: p1 "Mail", p2
        // "Chat", p1 "Post" gives p1 "Post", p2 "Chat".
        if (const auto found = at.constFind(entry.package); found != at.cend()) {
            apps[*found] = app;
        } else {
            at.insert(entry.package, apps.size());
            apps.append(app);
        }
    }
    if (apps == apps_) return;
    apps_ = std::move(apps);
    Q_EMIT appsChanged();
}

// Turns rows_ into entries by removals, moves and inserts instead of a reset. Keys must be unique,
// as parse() ensures. From A, B, C to C, A, D: B is removed, C moves to the top, A stays and D is
// inserted.
void NotificationHistoryModel::updateRows(std::vector<Entry> entries) {
    const int before = rowCount();
    QHash<QString, bool> headedBefore;
    for (int row = 0; row < before; ++row)
        headedBefore.insert(rows_[static_cast<std::size_t>(row)].key, firstOfApp(row));
    // Rows whose key is gone, from the last up, so that the indexes above stay right.
    QSet<QString> wanted;
    for (const Entry& entry : entries)
        wanted.insert(entry.key);
    for (int row = rowCount() - 1; row >= 0;) {
        if (wanted.contains(rows_[static_cast<std::size_t>(row)].key)) {
            --row;
            continue;
        }
        // Neighbouring unwanted rows go in one removal: with 1, 2 and 4 unwanted, row 4 goes
        // first, then 1 and 2 together.
        int first = row;
        while (first > 0 && !wanted.contains(rows_[static_cast<std::size_t>(first) - 1].key))
            --first;
        beginRemoveRows({}, first, row);
        rows_.erase(rows_.begin() + first, rows_.begin() + row + 1);
        endRemoveRows();
        row = first - 1;
    }
    // Then, row by row, the entry that belongs there: kept, moved up from further down, or inserted.
    const QList<int> changedRoles{KeyRole,  PackageRole, AppRole,      TitleRole,
                                  TextRole, AtRole,      RedactedRole, CanReplyRole};
    for (int row = 0; row < static_cast<int>(entries.size()); ++row) {
        Entry& entry = entries[static_cast<std::size_t>(row)];
        if (row < rowCount() && rows_[static_cast<std::size_t>(row)].key == entry.key) {
            if (!(rows_[static_cast<std::size_t>(row)] == entry)) {
                rows_[static_cast<std::size_t>(row)] = std::move(entry);
                Q_EMIT dataChanged(index(row), index(row), changedRoles);
            }
            continue;
        }
        // The rows above are already final, so a match can only be further down, which keeps the
        // source below the destination as beginMoveRows needs here.
        const auto found = std::find_if(rows_.begin() + row, rows_.end(),
                                        [&](const Entry& kept) { return kept.key == entry.key; });
        if (found != rows_.end()) {
            const int from = static_cast<int>(found - rows_.begin());
            beginMoveRows({}, from, from, {}, row);
            Entry moved = std::move(*found);
            rows_.erase(found);
            rows_.insert(rows_.begin() + row, std::move(moved));
            endMoveRows();
            if (!(rows_[static_cast<std::size_t>(row)] == entry)) {
                rows_[static_cast<std::size_t>(row)] = std::move(entry);
                Q_EMIT dataChanged(index(row), index(row), changedRoles);
            }
            continue;
        }
        beginInsertRows({}, row, row);
        rows_.insert(rows_.begin() + row, std::move(entry));
        endInsertRows();
    }
    // Whether a row heads a run of one app depends on the row above it.
    for (int row = 0; row < rowCount(); ++row) {
        // Looked up by key, since positions have shifted. Inserted rows have no old value and need
        // no signal: the rows above them were final when they went in.
        const auto was = headedBefore.constFind(rows_[static_cast<std::size_t>(row)].key);
        if (was != headedBefore.cend() && *was != firstOfApp(row))
            Q_EMIT dataChanged(index(row), index(row), {FirstOfAppRole});
    }
    if (rowCount() != before) Q_EMIT countChanged();
}

void NotificationHistoryModel::setDraft(const QString& key, const QString& text) {
    if (key.isEmpty()) return;
    // Empty text removes the record, so drafts_ holds only replies with something in them.
    if (text.isEmpty())
        drafts_.remove(key);
    else
        drafts_.insert(key, text);
}

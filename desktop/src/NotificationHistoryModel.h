#pragma once

// The phone's notification history as the Notifications page and its app-settings dialog show it: a
// list model of the entries, newest first, updated in place and keyed by each notification's key, so
// that a view keeps its rows (and what is being typed in them) when a notification comes or goes.
//
// It reads nothing itself. While something shows it (`listShown`, `appsShown`) and what it holds is out
// of date (`invalidate()`, a new `search`), it asks for one read at a time with `readWanted(search)`;
// whoever answers (the client object, off the GUI thread) hands the result to `apply`. Hidden, it asks
// for nothing, however often the history changes. The entries the page shows are those of `search`;
// the dialog's app list (`apps`) comes from a read of the whole history.
//
// Drafts: a reply being typed is kept per key (`setDraft`, role "draft") and survives updates, new
// notifications and a row scrolled out of view; it goes when it is sent (set to empty) or when the
// whole history no longer holds its key.
//
// Threads: the GUI thread only. `parse` may run on any thread.

#include <QAbstractListModel>
#include <QHash>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <vector>

class NotificationHistoryModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool listShown READ listShown WRITE setListShown NOTIFY listShownChanged)
    Q_PROPERTY(bool appsShown READ appsShown WRITE setAppsShown NOTIFY appsShownChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(bool phoneHasAccess READ phoneHasAccess NOTIFY phoneHasAccessChanged)
    Q_PROPERTY(QVariantList apps READ apps NOTIFY appsChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    struct Entry {
        QString key;
        QString package;
        QString app;
        QString title;
        QString text;
        double at = -1; // milliseconds since the epoch; negative when the library sent none
        bool redacted = false;
        bool canReply = false;
        bool operator==(const Entry&) const = default;
    };
    struct Panel {
        // Absent from the library's answer reads as true (the page then shows no access hint).
        bool phoneHasAccess = true;
        std::vector<Entry> entries;
    };
    enum Role {
        KeyRole = Qt::UserRole + 1,
        PackageRole,
        AppRole,
        TitleRole,
        TextRole,
        AtRole,
        RedactedRole,
        CanReplyRole,
        FirstOfAppRole,
        DraftRole
    };

    explicit NotificationHistoryModel(QObject* parent = nullptr);

    // The library's panel object ("phoneHasAccess", "entries") as the model keeps it; any thread.
    static Panel parse(const QVariantMap& panel);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool listShown() const { return listShown_; }
    void setListShown(bool shown);
    bool appsShown() const { return appsShown_; }
    void setAppsShown(bool shown);
    QString search() const { return search_; }
    void setSearch(const QString& search);
    bool phoneHasAccess() const { return phoneHasAccess_; }
    QVariantList apps() const { return apps_; }

    // The history changed: read again when shown (now, or once shown again).
    Q_INVOKABLE void invalidate();
    // The answer to readWanted(search).
    Q_INVOKABLE void apply(const QString& search, const QVariantMap& panel);
    void apply(const QString& search, Panel panel);
    // An answer that never comes (no library): the next change asks again.
    void readFailed();

    Q_INVOKABLE QString draft(const QString& key) const { return drafts_.value(key); }
    Q_INVOKABLE void setDraft(const QString& key, const QString& text);

Q_SIGNALS:
    void listShownChanged();
    void appsShownChanged();
    void searchChanged();
    void phoneHasAccessChanged();
    void appsChanged();
    void countChanged();
    // Read the history for this search (empty: all of it) and hand the result to apply.
    void readWanted(const QString& search);

private:
    void pump();
    void updateRows(std::vector<Entry> entries);
    void updateApps(const std::vector<Entry>& entries);
    bool firstOfApp(int row) const;

    std::vector<Entry> rows_;
    QHash<QString, QString> drafts_;
    QVariantList apps_;
    QString search_;
    bool listShown_ = false;
    bool appsShown_ = false;
    bool phoneHasAccess_ = true;
    // What is out of date, as of which change; a read answers for the change it was asked at.
    quint64 change_ = 1;
    quint64 listFresh_ = 0;
    QString listSearch_;
    quint64 appsFresh_ = 0;
    bool reading_ = false;
    quint64 readingAt_ = 0;
};

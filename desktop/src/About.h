#pragma once

#include <QObject>

// The "about" context property: what the About page needs beyond plain texts.
class About : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Qt's standard "About Qt" box (no parent window, empty title).
    Q_INVOKABLE void showQtLicence();
};

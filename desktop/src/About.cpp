#include "About.h"

#include <QMessageBox>

void About::showQtLicence() {
    QMessageBox::aboutQt(nullptr, QString());
}

// The clipboard helpers shared by the data-control bridge and Qt's clipboard.
#include "WaylandClipboard.h"

#include <QMimeData>

#include <gtest/gtest.h>

#include <memory>

namespace {

// One marker anywhere in the list conceals the content. It must be a whole format name or stand
// complete between double quotes inside one: value="Clipboard Viewer" is cut short and does not
// count, nor does a marker with a "2" appended.
TEST(ClipboardFormats, ConcealedMarkersExactlyOrQuoted) {
    struct Case {
        QStringList formats;
        bool concealed;
    };
    const Case cases[] = {
        {{"text/plain", "x-kde-passwordManagerHint"}, true},
        {{"ExcludeClipboardContentFromMonitorProcessing"}, true},
        {{"Clipboard Viewer Ignore", "text/plain"}, true},
        {{"application/x-qt-windows-mime;value=\"Clipboard Viewer Ignore\""}, true},
        {{"application/x-qt-windows-mime;value=\"ExcludeClipboardContentFromMonitorProcessing\""}, true},
        {{"\"x-kde-passwordManagerHint\""}, true},
        // Case, partial names and unquoted mentions do not count.
        {{"x-kde-passwordmanagerhint"}, false},
        {{"x-kde-passwordManagerHint2"}, false},
        {{"application/x-qt-windows-mime;value=Clipboard Viewer Ignore"}, false},
        {{"value=\"Clipboard Viewer\""}, false},
        {{"text/plain", "UTF8_STRING"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isConcealed(c.formats), c.concealed) << c.formats.join(" | ").toStdString();
    }
}

TEST(ClipboardFormats, PhoneTextCarriesThePasswordHintOnlyWhenSensitive) {
    for (const bool sensitive : {false, true}) {
        // The caller owns the returned data. The non-ASCII letters show that the text survives
        // unchanged.
        const std::unique_ptr<QMimeData> data(phoneTextData(QStringLiteral("grüße"), sensitive));
        EXPECT_EQ(data->text(), QStringLiteral("grüße"));
        EXPECT_EQ(data->hasFormat("x-kde-passwordManagerHint"), sensitive);
        if (sensitive) {
            EXPECT_EQ(data->data("x-kde-passwordManagerHint"), "secret");
        }
        // Ties both helpers together: what phoneTextData marks as sensitive, isConcealed has to
        // recognise, and plain phone text must not look concealed.
        EXPECT_EQ(isConcealed(data->formats()), sensitive);
    }
}

} // namespace

#pragma once

#include <QImage>
#include <QString>

// The picture the virtual camera shows while it has no phone frames: 1920 x 1080 RGBA, the
// application icon above one line of text. Draws into an image only, so any thread may call it.
QImage cameraPlaceholder(const QString& text);

import QtQuick
import QtMultimedia

// A video output for the client's pictures, in a file of its own so that the multimedia module, and
// the media framework it starts (tens of plugins), load only when a picture can first be shown, not
// with the window.
VideoOutput {
    // Stretched to the item (the camera preview sizes the item to the picture itself), or fitted
    // inside it with the picture's own shape.
    property bool stretch: false

    fillMode: stretch ? VideoOutput.Stretch : VideoOutput.PreserveAspectFit
}

#pragma once

#include <string>

namespace velmora {

/// A text that the phone's clipboard delivered, with the phone's sensitivity mark (a password, for
/// example).
struct PhoneText {
    std::string text;
    bool sensitive = false;
    friend bool operator==(const PhoneText&, const PhoneText&) = default;
};

} // namespace velmora

// The virtual microphone a handle creates: the PipeWire node "velmora_microphone".

#include "VelmoraCAPI/CAPIDevices.h"
#include "VelmoraPipeWire/PipeWireMicrophone.h"

#include <utility>

namespace velmora {
namespace {

// Forwards each MicrophoneOutput call to one shared PipeWireMicrophone and holds nothing besides
// that pointer, so the device lives at least as long as this wrapper.
class PipeWireOutput final : public MicrophoneOutput {
public:
    explicit PipeWireOutput(std::shared_ptr<PipeWireMicrophone> device) : device_(std::move(device)) {}
    std::shared_ptr<MicOutput> output() override { return device_->output(); }
    AsyncStream<bool> readingUpdates() override { return device_->readingUpdates(); }
    void close() override { device_->close(); }

private:
    std::shared_ptr<PipeWireMicrophone> device_;
};

} // namespace

std::shared_ptr<MicrophoneOutput> pipeWireMicrophone() {
    auto device = PipeWireMicrophone::create("velmora_microphone", "Velmora Microphone");
    // A failed creation is passed on as a null pointer, so a wrapper's methods can use device_
    // without a check.
    if (!device) return nullptr;
    return std::make_shared<PipeWireOutput>(std::move(device));
}

} // namespace velmora

/*
 * Plays a second clipboard owner over the wlr data-control protocol. Construction connects, finds
 * the seat and the manager, and hooks the Wayland socket into Qt's event loop, through which later
 * events arrive. An offer then becomes the selection, and each paste request brings a file
 * descriptor that is written and closed at once or kept until release. Requests are answered from
 * the data of the latest offer, and offers from other clients are tracked only to be destroyed.
 */
#include "DataControlOfferer.h"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <cstring>
#include <unistd.h>

// Each early return leaves `ok_` false and the members not yet reached null, which the destructor
// copes with.
DataControlOfferer::DataControlOfferer() {
    display_ = wl_display_connect(nullptr);
    if (display_ == nullptr) {
        return;
    }
    registry_ = wl_display_get_registry(display_);
    // libwayland keeps the pointer to a listener rather than a copy, so the listeners here are
    // static.
    static constexpr wl_registry_listener registryListener{&DataControlOfferer::onGlobal,
                                                           [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry_, &registryListener, this);
    // onGlobal runs inside this roundtrip and fills `seat_` and `manager_`; the device below
    // cannot be requested before both are known.
    if (wl_display_roundtrip(display_) < 0 || seat_ == nullptr || manager_ == nullptr) {
        return;
    }
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    static constexpr zwlr_data_control_device_v1_listener deviceListener{
        &DataControlOfferer::onDataOffer, &DataControlOfferer::onSelection,
        [](void*, zwlr_data_control_device_v1*) {}, &DataControlOfferer::onSelection};
    zwlr_data_control_device_v1_add_listener(device_, &deviceListener, this);
    if (wl_display_roundtrip(display_) < 0) {
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(wl_display_get_fd(display_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        // After a connection error the socket can stay readable, and the notifier would fire
        // without end, so it is switched off.
        if (wl_display_dispatch(display_) < 0) {
            notifier_->setEnabled(false);
        }
        // Sends what the callbacks queued, such as destroy requests.
        wl_display_flush(display_);
    });
    ok_ = true;
}

// The notifier goes first, while its descriptor is still open, and the display last, since the
// other objects live on its connection. Closing the held descriptors lets waiting readers see the
// end of the data.
DataControlOfferer::~DataControlOfferer() {
    notifier_.reset();
    for (int fd : held_) {
        ::close(fd);
    }
    for (zwlr_data_control_offer_v1* offer : offers_) {
        zwlr_data_control_offer_v1_destroy(offer);
    }
    if (source_ != nullptr) {
        zwlr_data_control_source_v1_destroy(source_);
    }
    if (device_ != nullptr) {
        zwlr_data_control_device_v1_destroy(device_);
    }
    if (manager_ != nullptr) {
        zwlr_data_control_manager_v1_destroy(manager_);
    }
    if (seat_ != nullptr) {
        wl_seat_destroy(seat_);
    }
    if (registry_ != nullptr) {
        wl_registry_destroy(registry_);
    }
    if (display_ != nullptr) {
        wl_display_disconnect(display_);
    }
}

void DataControlOfferer::onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                                  uint32_t) {
    auto* self = static_cast<DataControlOfferer*>(data);
    // The first seat announced is used; later ones are ignored.
    if (self->seat_ == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
        self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (self->manager_ == nullptr &&
               std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
}

// Needs ok() to be true, as the manager and the device are used unchecked.
void DataControlOfferer::offer(const QList<QByteArray>& formats, const QByteArray& data, bool hold) {
    if (source_ != nullptr) {
        zwlr_data_control_source_v1_destroy(source_);
    }
    source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
    static constexpr zwlr_data_control_source_v1_listener sourceListener{&DataControlOfferer::onSend,
                                                                         &DataControlOfferer::onCancelled};
    zwlr_data_control_source_v1_add_listener(source_, &sourceListener, this);
    // The protocol wants all formats announced before the source becomes the selection.
    for (const QByteArray& format : formats) {
        zwlr_data_control_source_v1_offer(source_, format.constData());
    }
    zwlr_data_control_device_v1_set_selection(device_, source_);
    // Setting the data after the request is early enough: send events are delivered only by a
    // later dispatch on this thread.
    data_ = data;
    hold_ = hold;
    wl_display_flush(display_);
}

void DataControlOfferer::release() {
    // The list is emptied before serving, so each descriptor is written and closed once. The
    // readers get the current `data_`, even if they asked during an earlier offer.
    for (int fd : std::exchange(held_, {})) {
        serve(fd);
    }
}

void DataControlOfferer::serve(int fd) {
    qsizetype written = 0;
    // A pipe may take only part of the data per write, so the loop continues from what was
    // written. Empty data skips it, and the reader sees just the close.
    while (written < data_.size()) {
        const ssize_t n = ::write(fd, data_.constData() + written, size_t(data_.size() - written));
        if (n <= 0) {
            break; // the reader gave up (SIGPIPE is ignored by the bridge's creation)
        }
        written += n;
    }
    ::close(fd);
}

void DataControlOfferer::onSend(void* data, zwlr_data_control_source_v1*, const char* mime, int32_t fd) {
    auto* self = static_cast<DataControlOfferer*>(data);
    // Copied, because the string belongs to the event and does not outlive the callback.
    self->requested_.append(QByteArray(mime));
    if (self->hold_) {
        self->held_.push_back(fd);
    } else {
        self->serve(fd);
    }
}

void DataControlOfferer::onCancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<DataControlOfferer*>(data);
    zwlr_data_control_source_v1_destroy(source);
    // Cleared so that neither the next offer() nor the destructor destroys the same source again.
    if (source == self->source_) {
        self->source_ = nullptr;
    }
}

void DataControlOfferer::onDataOffer(void* data, zwlr_data_control_device_v1*,
                                     zwlr_data_control_offer_v1* offer) {
    static_cast<DataControlOfferer*>(data)->offers_.push_back(offer);
}

void DataControlOfferer::onSelection(void* data, zwlr_data_control_device_v1*,
                                     zwlr_data_control_offer_v1* offer) {
    // Only the current offer is kept; this client never reads.
    auto* self = static_cast<DataControlOfferer*>(data);
    // A null offer means an empty selection; it matches no entry, so all of them are destroyed and
    // removed.
    std::erase_if(self->offers_, [offer](zwlr_data_control_offer_v1* o) {
        if (o == offer) {
            return false;
        }
        zwlr_data_control_offer_v1_destroy(o);
        return true;
    });
}

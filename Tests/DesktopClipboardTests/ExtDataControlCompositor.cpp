/*
 * Runs a Wayland server on its own thread that relays one clipboard selection between data-control
 * clients. A client creates a source, names its formats and sets it on a device; every registered
 * device then receives a fresh offer listing those formats. A receive request on an offer is
 * forwarded to the source's client, which writes straight into the reader's file descriptor, so no
 * clipboard data is held here. Protocol handlers share State without a lock: they run on the
 * server thread, and on the destroying thread only after the join.
 */
#include "ExtDataControlCompositor.h"

#include "ext-data-control-v1-server-protocol.h"

#include <wayland-server.h>

#include <QByteArray>
#include <QList>

#include <thread>
#include <unistd.h>
#include <vector>

struct ExtDataControlCompositor::State {
    wl_display* display = nullptr;
    QString socket;
    std::thread thread;
    std::vector<wl_resource*> devices;
    wl_resource* selection = nullptr; // the source that is the selection
    bool closing = false;             // clients are being destroyed: nothing more is sent
    quint64 generation = 0;           // which selection an offer belongs to
};

namespace {

using State = ExtDataControlCompositor::State;

// Owned by its source resource and freed in that resource's destroy callback. Formats keep the
// order in which the client offered them.
struct Source {
    State* state;
    QList<QByteArray> formats;
};

// Remembers the generation it was made under, so an offer that outlives its selection can be
// recognised.
struct Offer {
    State* state;
    quint64 generation;
};

void destroyResource(wl_client*, wl_resource* resource) {
    wl_resource_destroy(resource);
}

// Tells one device what the selection is now; a null selection is announced as an empty clipboard.
void sendSelection(State* state, wl_resource* device) {
    if (state->selection == nullptr) {
        ext_data_control_device_v1_send_selection(device, nullptr);
        return;
    }
    // Id 0 makes libwayland pick a server-side id, as the client did not request this object.
    wl_resource* offer =
        wl_resource_create(wl_resource_get_client(device), &ext_data_control_offer_v1_interface, 1, 0);
    static const struct ext_data_control_offer_v1_interface offerImplementation {
        [](wl_client*, wl_resource* resource, const char* mime, int32_t fd) {
            auto* o = static_cast<Offer*>(wl_resource_get_user_data(resource));
            // A stale offer gets no data: if the offer was made at generation 1 and a new source
            // raised it to 2, the descriptor is only closed and the reader sees end of file.
            if (o->state->selection != nullptr && o->generation == o->state->generation) {
                ext_data_control_source_v1_send_send(o->state->selection, mime, fd);
            }
            ::close(fd);
        },
            &destroyResource
    };
    wl_resource_set_implementation(
        offer, &offerImplementation, new Offer{state, state->generation},
        [](wl_resource* resource) { delete static_cast<Offer*>(wl_resource_get_user_data(resource)); });
    // The order matters: the client must learn of the offer object before its formats arrive, and
    // selection comes last, once the list is complete.
    ext_data_control_device_v1_send_data_offer(device, offer);
    for (const QByteArray& format :
         static_cast<Source*>(wl_resource_get_user_data(state->selection))->formats) {
        ext_data_control_offer_v1_send_offer(offer, format.constData());
    }
    ext_data_control_device_v1_send_selection(device, offer);
}

// Every device is told, including those of the client that set the source, so a client also sees
// its own copies come back.
void setSelection(State* state, wl_resource* source) {
    if (state->closing) {
        return;
    }
    // Setting the same source again does not cancel it, but still starts a new generation and
    // sends new offers.
    if (state->selection != nullptr && state->selection != source) {
        ext_data_control_source_v1_send_cancelled(state->selection);
    }
    state->selection = source;
    ++state->generation;
    for (wl_resource* device : state->devices) {
        sendSelection(state, device);
    }
}

void createSource(wl_client* client, wl_resource* manager, uint32_t id) {
    auto* state = static_cast<State*>(wl_resource_get_user_data(manager));
    wl_resource* source = wl_resource_create(client, &ext_data_control_source_v1_interface, 1, id);
    static const struct ext_data_control_source_v1_interface sourceImplementation {
        [](wl_client*, wl_resource* resource, const char* mime) {
            static_cast<Source*>(wl_resource_get_user_data(resource))->formats.append(QByteArray(mime));
        },
            &destroyResource
    };
    wl_resource_set_implementation(source, &sourceImplementation, new Source{state, {}},
                                   [](wl_resource* resource) {
                                       auto* s = static_cast<Source*>(wl_resource_get_user_data(resource));
                                       if (s->state->selection == resource) {
                                           // Cleared first, so that setSelection does not send
                                           // cancelled to the resource being destroyed.
                                           s->state->selection = nullptr;
                                           setSelection(s->state, nullptr);
                                       }
                                       delete s;
                                   });
}

void getDevice(wl_client* client, wl_resource* manager, uint32_t id, wl_resource*) {
    auto* state = static_cast<State*>(wl_resource_get_user_data(manager));
    wl_resource* device = wl_resource_create(client, &ext_data_control_device_v1_interface, 1, id);
    static const struct ext_data_control_device_v1_interface deviceImplementation {
        // A null source is allowed and empties the clipboard.
        [](wl_client*, wl_resource* resource, wl_resource* source) {
            setSelection(static_cast<State*>(wl_resource_get_user_data(resource)), source);
        },
            &destroyResource, [](wl_client*, wl_resource*, wl_resource*) {}
    };
    wl_resource_set_implementation(device, &deviceImplementation, state, [](wl_resource* resource) {
        auto* s = static_cast<State*>(wl_resource_get_user_data(resource));
        // Removed here, or the next setSelection would send to a destroyed device.
        std::erase(s->devices, resource);
    });
    state->devices.push_back(device);
    sendSelection(state, device);
}

} // namespace

ExtDataControlCompositor::ExtDataControlCompositor(const QString& runtimeDir)
    : state_(std::make_unique<State>()) {
    // Must precede the socket call, which creates the socket in this directory. The variable stays
    // set for the whole process, so clients in it look there too.
    qputenv("XDG_RUNTIME_DIR", runtimeDir.toUtf8());
    state_->display = wl_display_create();
    const char* socket = wl_display_add_socket_auto(state_->display);
    if (socket == nullptr) {
        return;
    }
    state_->socket = QString::fromUtf8(socket);
    // A seat the clients can name; none of its requests is ever used here.
    wl_global_create(state_->display, &wl_seat_interface, 1, nullptr,
                     [](wl_client* client, void*, uint32_t version, uint32_t id) {
                         wl_resource_create(client, &wl_seat_interface, int(version), id);
                     });
    wl_global_create(state_->display, &ext_data_control_manager_v1_interface, 1, state_.get(),
                     [](wl_client* client, void* data, uint32_t version, uint32_t id) {
                         wl_resource* manager = wl_resource_create(
                             client, &ext_data_control_manager_v1_interface, int(version), id);
                         static const struct ext_data_control_manager_v1_interface managerImplementation {
                             &createSource, &getDevice, &destroyResource
                         };
                         wl_resource_set_implementation(manager, &managerImplementation, data, nullptr);
                     });
    // Started last, once the socket and both globals exist. After a socket failure there is no
    // thread, hence the joinable check in the destructor.
    state_->thread = std::thread([display = state_->display] { wl_display_run(display); });
}

ExtDataControlCompositor::~ExtDataControlCompositor() {
    if (state_->thread.joinable()) {
        wl_display_terminate(state_->display);
        state_->thread.join();
    }
    // Destroying a client that owns the selection calls setSelection, which would otherwise send
    // offers to devices in the middle of teardown.
    state_->closing = true;
    wl_display_destroy_clients(state_->display);
    wl_display_destroy(state_->display);
}

QString ExtDataControlCompositor::socketName() const {
    // Written only before the thread starts, so it can be read from the test's thread.
    return state_->socket;
}

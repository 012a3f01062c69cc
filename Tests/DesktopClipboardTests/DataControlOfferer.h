#pragma once

#include <QByteArray>
#include <QList>
#include <QSocketNotifier>

#include <memory>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_source_v1;
struct zwlr_data_control_offer_v1;

// Another clipboard client for the tests, on its own Wayland connection: it offers any list of
// formats (which wl-copy cannot), records which format each reader asked for, and can hold a
// reader's descriptor open to keep a transfer running. Driven by the test thread's event loop;
// it writes on that thread, blocking, so the reader under test must be on another one.
class DataControlOfferer {
public:
    DataControlOfferer();
    ~DataControlOfferer();
    DataControlOfferer(const DataControlOfferer&) = delete;
    DataControlOfferer& operator=(const DataControlOfferer&) = delete;

    bool ok() const { return ok_; }

    // Makes a new source with these formats the selection; every format serves `data`. With hold,
    // requests are answered only by release().
    void offer(const QList<QByteArray>& formats, const QByteArray& data, bool hold = false);
    void release();

    // The formats readers asked for, in order.
    const QList<QByteArray>& requested() const { return requested_; }

private:
    static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                         uint32_t version);
    static void onSend(void* data, zwlr_data_control_source_v1* source, const char* mime, int32_t fd);
    static void onCancelled(void* data, zwlr_data_control_source_v1* source);
    static void onDataOffer(void* data, zwlr_data_control_device_v1* device,
                            zwlr_data_control_offer_v1* offer);
    static void onSelection(void* data, zwlr_data_control_device_v1* device,
                            zwlr_data_control_offer_v1* offer);
    void serve(int fd);

    bool ok_ = false;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    zwlr_data_control_source_v1* source_ = nullptr;
    std::vector<zwlr_data_control_offer_v1*> offers_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QByteArray data_;
    bool hold_ = false;
    std::vector<int> held_;
    QList<QByteArray> requested_;
};

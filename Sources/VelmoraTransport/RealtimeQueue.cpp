#include "VelmoraTransport/RealtimeQueue.h"

#include "VelmoraCore/Failure.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

int RealtimeQueue::raiseCallingThread() {
    // On Linux the nice value belongs to the thread named by its own id.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), interactiveNice) == 0) return 0;
    return errno;
}

RealtimeQueue::RealtimeQueue(const std::string& label, RedactingLogger log)
    : state_(std::make_shared<State>()) {
    // The thread keeps the context alive, so that it can outlive this object when the last owner
    // lets go on the queue itself.
    thread_ = std::thread([state = state_, log = std::move(log)] {
        if (const int refused = raiseCallingThread())
            log.info("queue.priority_refused", LogField::id("errno", refused));
        for (;;) {
            try {
                state->context.run();
                return;
            } catch (...) {
                // Work that throws loses only itself; the queue keeps serving the rest.
                logUnhandled(log, "queue.work_failed");
            }
        }
    });
    pthread_setname_np(thread_.native_handle(), label.substr(0, 15).c_str());
}

RealtimeQueue::~RealtimeQueue() {
    auto state = state_;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Joining ourselves would never end: the thread finishes the work it is running and stops.
        // Nothing may be queued holding the state here: stopped, the context would keep that work,
        // the work the state, and neither would ever be freed (nor the context's descriptors).
        state->guard.reset();
        state->context.stop();
        thread_.detach();
    } else {
        asio::post(state->context, [state] { state->guard.reset(); });
        thread_.join();
    }
}

} // namespace velmora

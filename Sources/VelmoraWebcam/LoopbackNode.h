#pragma once

// The device seam of the virtual webcam: one opened node of a video loopback device, as
// `WebcamDevice` uses it. The real node makes the V4L2 requests of V4L2Requests.h and polls the
// descriptor; tests give the webcam a node of their own, since the loopback module cannot be loaded
// everywhere.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velmora {

/// What one wait on a node ended with. More than one may be set; `woken` wins.
struct LoopbackWait {
    /// The node has an event pending (a change of the reader count, usually).
    bool event = false;
    /// The wake descriptor became readable: the owner is closing.
    bool woken = false;
    /// The node reports an error or a hang-up (its module unloaded, the device removed), or the wait
    /// itself failed: nothing more will come from it.
    bool gone = false;
    /// With `gone`: the system error number when the wait failed, else 0.
    int error = 0;
};

/// One opened loopback node. The requests return 0 or the negated system error number. The webcam
/// calls `wait` and `nextReaders` on its reader thread and the others on whichever thread holds its
/// lock, so an implementation must accept calls from two threads at once. Each call blocks for at
/// most one system call, except `wait`.
class LoopbackNode {
public:
    virtual ~LoopbackNode() = default;

    /// Sets the output format to YUYV 4:2:2 at `width` × `height`.
    virtual int setYUYV(int width, int height) = 0;
    virtual int streamOn() = 0;
    virtual int streamOff() = 0;
    /// Subscribes to the event that reports the number of readers.
    virtual int subscribeReaders() = 0;
    /// Takes one pending event: 1 with `readers` set for a reader-count event, 0 when none is pending
    /// (or it was of another kind), or the negated error number.
    virtual int nextReaders(unsigned& readers) = 0;
    /// Writes one picture. Fire and forget: a failed or short write is dropped.
    virtual void write(std::span<const std::uint8_t> picture) = 0;
    /// Waits until the node has an event, `wakeFd` is readable, the node is gone, or `timeout` has
    /// passed (none: no limit). A signal ends the wait early with nothing set.
    virtual LoopbackWait wait(int wakeFd, std::optional<std::chrono::milliseconds> timeout) = 0;
};

/// The real node over a device descriptor, which it owns and closes.
class V4L2LoopbackNode final : public LoopbackNode {
public:
    /// Opens `path` read-write, non-blocking and close-on-exec. Nothing, with `error` set to the
    /// system error number, when it cannot be opened. Blocks for one open call.
    static std::unique_ptr<V4L2LoopbackNode> open(const std::string& path, int& error);

    /// Takes ownership of `fd`.
    explicit V4L2LoopbackNode(int fd) : fd_(fd) {}
    ~V4L2LoopbackNode() override;
    V4L2LoopbackNode(const V4L2LoopbackNode&) = delete;
    V4L2LoopbackNode& operator=(const V4L2LoopbackNode&) = delete;

    int setYUYV(int width, int height) override;
    int streamOn() override;
    int streamOff() override;
    int subscribeReaders() override;
    int nextReaders(unsigned& readers) override;
    void write(std::span<const std::uint8_t> picture) override;
    LoopbackWait wait(int wakeFd, std::optional<std::chrono::milliseconds> timeout) override;

private:
    int fd_;
};

} // namespace velmora
